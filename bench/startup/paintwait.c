// Starts a command and reports how long it takes until the Kelmo start page is on screen.
//   paintwait [-t TIMEOUT_MS] [-i POLL_US] -- COMMAND [ARGS...]
// The clock starts immediately before fork+exec. Paint is detected from outside: the largest
// viewable top-level window on $DISPLAY is found, and a square around its centre is grabbed from
// the root window with XGetImage until enough pixels carry the logo's violet-to-blue gradient.
// The spinner's arc (#7b6cff) is excluded by its green channel, the dark page background by its
// brightness. On success one line goes to stdout:
//   painted MS PID POLLS MEAN_POLL_PERIOD_US
// then the process waits for SIGTERM/SIGINT/SIGHUP, ends the command's process group and every
// process that reparented to it (it is a child subreaper, so double-forked helpers land here),
// and exits 0. On timeout or early exit of the command it prints "failed REASON" and exits 1.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRegion = 240, kMinLogoPixels = 1200 };

static volatile sig_atomic_t g_stop = 0;
static void on_signal(int sig) { (void)sig; g_stop = 1; }

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_x_errors(Display* d, XErrorEvent* e) { (void)d; (void)e; return 0; }

// Centre of the largest viewable child of the root, in root coordinates; 0 when none is mapped.
static int find_window_centre(Display* d, Window root, int* cx, int* cy) {
  Window r, parent, *kids = NULL;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return 0;
  long best = 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.class != InputOutput)
      continue;
    long area = (long)a.width * a.height;
    if (area > best && a.width >= 100 && a.height >= 100) {
      best = area;
      *cx = a.x + a.width / 2;
      *cy = a.y + a.height / 2;
    }
  }
  if (kids) XFree(kids);
  return best > 0;
}

static int is_logo_pixel(unsigned long p) {
  // Xvfb's 24-bit visual: 0x00RRGGBB.
  unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return b >= 235 && g >= 115 && g <= 150 && r >= 70 && r <= 150;
}

static int count_logo_pixels(Display* d, Window root, int sw, int sh, int cx, int cy) {
  int x = cx - kRegion / 2, y = cy - kRegion / 2, w = kRegion, h = kRegion;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x + w > sw) w = sw - x;
  if (y + h > sh) h = sh - y;
  if (w <= 0 || h <= 0) return 0;
  XImage* img = XGetImage(d, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!img) return 0;
  int count = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      if (is_logo_pixel(XGetPixel(img, i, j))) ++count;
  XDestroyImage(img);
  return count;
}

static void reap_all(pid_t child) {
  kill(-child, SIGTERM);
  double deadline = now_ms() + 3000;
  for (;;) {
    pid_t p = waitpid(-1, NULL, WNOHANG);
    if (p < 0 && errno == ECHILD) return;  // nothing left, including reparented orphans
    if (p > 0) continue;
    if (now_ms() > deadline) {
      kill(-child, SIGKILL);
      // Orphans that left the group: the subreaper's remaining children.
      char path[64];
      snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
      FILE* f = fopen(path, "r");
      if (f) {
        int pid;
        while (fscanf(f, "%d", &pid) == 1) kill(pid, SIGKILL);
        fclose(f);
      }
      deadline = now_ms() + 1e9;
    }
    usleep(10000);
  }
}

int main(int argc, char** argv) {
  int timeout_ms = 30000, poll_us = 1000, opt;
  while ((opt = getopt(argc, argv, "+t:i:")) != -1) {
    if (opt == 't') timeout_ms = atoi(optarg);
    else if (opt == 'i') poll_us = atoi(optarg);
    else return 2;
  }
  if (optind < argc && strcmp(argv[optind], "--") == 0) ++optind;
  if (optind >= argc) {
    fprintf(stderr, "usage: paintwait [-t TIMEOUT_MS] [-i POLL_US] -- COMMAND [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paintwait: cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);  // windows may vanish between query and grab
  Window root = DefaultRootWindow(d);
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  setvbuf(stdout, NULL, _IOLBF, 0);
  double t0 = now_ms();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 2;
  }
  if (child == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
    close(ConnectionNumber(d));
    execvp(argv[optind], argv + optind);
    _exit(127);
  }
  setpgid(child, child);

  long polls = 0;
  double painted = -1;
  const char* why = "timeout";
  while (!g_stop) {
    double t = now_ms();
    if (t - t0 > timeout_ms) break;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      why = "command exited";
      break;
    }
    int cx = 0, cy = 0;
    ++polls;
    if (find_window_centre(d, root, &cx, &cy) &&
        count_logo_pixels(d, root, sw, sh, cx, cy) >= kMinLogoPixels) {
      painted = now_ms() - t0;
      break;
    }
    if (poll_us > 0) usleep((useconds_t)poll_us);
  }
  if (painted < 0) {
    printf("failed %s\n", g_stop ? "interrupted" : why);
    reap_all(child);
    return 1;
  }
  printf("painted %.2f %d %ld %.0f\n", painted, (int)child, polls, painted * 1e3 / (double)polls);
  while (!g_stop) pause();
  reap_all(child);
  XCloseDisplay(d);
  return 0;
}
