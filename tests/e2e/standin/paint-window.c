// A top-level X window of one colour for screen-capture tests, driven line by line on stdin.
//   paint-window [--title T] [--colour RRGGBB] [--geometry WxH+X+Y] [--override] [--stamp]
// Prints "window ID" (decimal) once the window manager manages it (at once with --override, which
// keeps the window manager out), then "ok" after each command has reached the server; without
// commands (stdin at its end) the window stays until the X server goes:
//   colour RRGGBB | resize W H | move X Y | raise | minimise | restore | title T | quit
// --stamp paints moving stripes and, every 2 ms, the wall-clock time stamp that the LiveKit test
// peer reads back from decoded frames (tests/peers/livekit-sfu/stamp.mjs) into the top-left
// 1024×16.
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_connection_t* conn;
static xcb_screen_t* screen;
static xcb_window_t window;
static xcb_gcontext_t gc;
static uint32_t colour = 0x808080;
// The size to create the window with; afterwards it follows the ConfigureNotify events read in
// main.
static uint16_t width = 320, height = 240;

// Costs a round trip to the server. The 0 (only_if_exists) has the server create an unknown name;
// a failed request gives XCB_ATOM_NONE.
static xcb_atom_t atom(const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

// The server handles a connection's requests in order, so the reply to this cheap query shows that
// everything sent before it has been processed.
static void sync_server(void) {
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL));
}

static void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h) {
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
  xcb_rectangle_t r = {x, y, w, h};
  xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
}

static void paint(void) { fill(colour, 0, 0, width, height); }

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Draws 64 cells of 16×16, white for 1: the marker 1010, 48 bits of time with the highest first, 8
// check bits and the marker 0101. 4 + 48 + 8 + 4 cells fill 1024 pixels.
static void paint_stamp(void) {
  int64_t stamp = now_ms();
  int bits[64];
  bits[0] = 1, bits[1] = 0, bits[2] = 1, bits[3] = 0;
  uint8_t check = 0;
  for (int i = 0; i < 6; ++i) {
    // Takes the low 48 bits from the top byte down: i = 0 shifts by 40, i = 5 by 0. A stamp of
    // 0x0102 gives the bytes 0, 0, 0, 0, 1, 2 and, by XOR, the check byte 3.
    uint8_t byte = (uint8_t)(stamp >> (8 * (5 - i)));
    check ^= byte;
    for (int j = 0; j < 8; ++j) bits[4 + i * 8 + j] = (byte >> (7 - j)) & 1;
  }
  for (int j = 0; j < 8; ++j) bits[52 + j] = (check >> (7 - j)) & 1;
  bits[60] = 0, bits[61] = 1, bits[62] = 0, bits[63] = 1;
  for (int b = 0; b < 64; ++b) fill(bits[b] ? 0xFFFFFF : 0x000000, (int16_t)(b * 16), 0, 16, 16);
}

// Diagonal stripes with fine ramps, drifting right by 6 pixels a frame below the stamp rows: a
// picture with detail everywhere, which the motion keeps fresh for an encoder. Drawn once into a
// pixmap two periods wide; each frame is one copy inside the server.
static xcb_pixmap_t stripes;

// Needs the window and gc to exist. The picture repeats after width pixels, so a window-wide copy
// from any column of the first period is whole.
static void make_stripes(void) {
  stripes = xcb_generate_id(conn);
  xcb_create_pixmap(conn, screen->root_depth, stripes, window, (uint16_t)(width * 2), height);
  // Sent in strips of 16 rows to keep the buffer and each request small: at width 320 a full strip
  // is 640 × 16 × 4 = 40,960 bytes.
  const int rows = 16;
  uint32_t* strip = malloc((size_t)width * 2 * rows * 4);
  for (int y0 = 0; y0 < height; y0 += rows) {
    // The last strip may be shorter: at height 250 the one from row 240 has 10 rows.
    int n = y0 + rows <= height ? rows : height - y0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < width * 2; ++x) {
        // The position within the period, shifted one pixel every two rows to make the slant.
        // Adding width keeps it from going negative: at width 320, x = 3 in row 10 gives (3 + 320
        // - 5) % 320 = 318.
        int p = (x + width - (y0 + y) / 2 % width) % width;
        // Bands 40 pixels wide alternate between 70 and 190, with a ramp of 0 to 32 on top, so
        // luma peaks at 222 and fits a byte. Green and blue can pass 255 and wrap through the
        // mask: p = 0 gives red 70, green 70 and blue 325 & 255 = 69.
        uint32_t luma = (uint32_t)(((p / 40) % 2 ? 190 : 70) + (p % 97) / 3);
        uint32_t red = luma, green = (luma + (uint32_t)(p * 64 / width)) & 0xff;
        uint32_t blue = (luma + 255 - (uint32_t)(p * 96 / width)) & 0xff;
        strip[(size_t)y * width * 2 + x] = red << 16 | green << 8 | blue;
      }
    }
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, stripes, gc, (uint16_t)(width * 2), (uint16_t)n,
                  0, (int16_t)y0, 0, screen->root_depth, (uint32_t)((size_t)width * 2 * n * 4),
                  (const uint8_t*)strip);
  }
  free(strip);
}

static void paint_motion(int64_t frame) {
  // Stepping the source left moves the picture right. The result stays within 1 to width, so the
  // copy never runs past the two periods. At width 320, frames 0, 1, 53 and 54 start at 320, 314,
  // 2 and 316; the jump at the wrap is invisible because column 316 equals column -4.
  int16_t from = (int16_t)(width - (frame * 6) % width);
  xcb_copy_area(conn, stripes, window, gc, from, 16, 0, 16, width, (uint16_t)(height - 16));
}

// Sent to the root window with the substructure masks, which is how a window manager receives such
// requests; the unused data words stay 0.
static void ask_window_manager(const char* type, uint32_t value) {
  xcb_client_message_event_t e;
  memset(&e, 0, sizeof e);
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = atom(type);
  e.data.data32[0] = value;
  xcb_send_event(conn, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 (const char*)&e);
}

// Sets both the UTF-8 name and the older WM_NAME, for readers that know just one of them.
static void set_title(const char* title) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
                      atom("UTF8_STRING"), 8, (uint32_t)strlen(title), title);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      (uint32_t)strlen(title), title);
}

// True once the window is both in the window manager's client list and viewable. Without a window
// manager the list may be missing; the format test then leaves found at 0.
static int managed(void) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      conn,
      xcb_get_property(conn, 0, screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
      NULL);
  int found = 0;
  if (r && r->format == 32) {
    uint32_t* ids = xcb_get_property_value(r);
    int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n; ++i) found |= ids[i] == window;
  }
  free(r);
  xcb_get_window_attributes_reply_t* a =
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), NULL);
  int viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  free(a);
  return found && viewable;
}

// A starting openbox drops map requests: map again until the window is managed.
static int map_until_managed(void) {
  // Each attempt polls 25 times, 20 ms apart, so about half a second; 40 attempts give up after
  // some 20 seconds.
  for (int attempt = 0; attempt < 40; ++attempt) {
    xcb_map_window(conn, window);
    xcb_flush(conn);
    for (int i = 0; i < 25; ++i) {
      if (managed()) return 1;
      usleep(20000);
    }
    // Mapping a window that is already mapped does nothing, so it is unmapped first to make the
    // next attempt a new request.
    xcb_unmap_window(conn, window);
  }
  return 0;
}

static void command(char* line) {
  // Stays empty for a blank line, which then ends up as an unknown command.
  char word[32] = "";
  sscanf(line, "%31s", word);
  const char* rest = line + strlen(word);
  while (*rest == ' ') ++rest;
  if (!strcmp(word, "colour")) {
    colour = (uint32_t)strtoul(rest, NULL, 16);
    // Gives the server the new colour for areas it clears itself; what is already on screen
    // changes only with the paint below.
    xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &colour);
    paint();
  } else if (!strcmp(word, "resize")) {
    unsigned w = 0, h = 0;
    sscanf(rest, "%u %u", &w, &h);
    uint32_t v[] = {w, h};
    xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  } else if (!strcmp(word, "move")) {
    int x = 0, y = 0;
    sscanf(rest, "%d %d", &x, &y);
    // Negative positions go over as two's complement: -5 becomes 0xFFFFFFFB.
    uint32_t v[] = {(uint32_t)x, (uint32_t)y};
    xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  } else if (!strcmp(word, "raise")) {
    ask_window_manager("_NET_ACTIVE_WINDOW", 2);
  } else if (!strcmp(word, "minimise")) {
    ask_window_manager("WM_CHANGE_STATE", 3);  // IconicState
  } else if (!strcmp(word, "restore")) {
    // Mapping takes the window out of the iconic state; the message then asks for it to be
    // activated.
    xcb_map_window(conn, window);
    ask_window_manager("_NET_ACTIVE_WINDOW", 2);
  } else if (!strcmp(word, "title")) {
    set_title(rest);
  } else if (!strcmp(word, "quit")) {
    xcb_destroy_window(conn, window);
    // Waits until the server has handled the destruction, as exit would not flush the request.
    sync_server();
    exit(0);
  } else {
    fprintf(stderr, "paint-window: unknown command %s\n", word);
  }
  // An unknown command is answered with "ok" too, so a driver that waits after each line is not
  // left hanging; quit exits above without one.
  sync_server();
  printf("ok\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  const char* title = NULL;
  int x = 0, y = 0, override = 0, stamp = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--title") && i + 1 < argc) {
      title = argv[++i];
    } else if (!strcmp(argv[i], "--colour") && i + 1 < argc) {
      colour = (uint32_t)strtoul(argv[++i], NULL, 16);
    } else if (!strcmp(argv[i], "--geometry") && i + 1 < argc) {
      unsigned w, h;
      // All four numbers are required: "640x480+-5+20" gives x = -5 and y = 20.
      if (sscanf(argv[++i], "%ux%u+%d+%d", &w, &h, &x, &y) != 4) return 2;
      width = (uint16_t)w, height = (uint16_t)h;
    } else if (!strcmp(argv[i], "--override")) {
      override = 1;
    } else if (!strcmp(argv[i], "--stamp")) {
      stamp = 1;
    } else {
      fprintf(stderr, "paint-window: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(conn)) {
    fprintf(stderr, "paint-window: cannot open the display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  window = xcb_generate_id(conn);
  // The values must follow the order of the mask bits below: background, override-redirect,
  // events. Exposure drives repainting, structure events report size changes.
  uint32_t values[] = {colour, override ? 1u : 0u,
                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, (int16_t)x, (int16_t)y, width,
                    height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (title) set_title(title);
  // A user-given position and size: openbox places the window there.
  uint32_t hints[18] = {1 | 2, (uint32_t)x, (uint32_t)y, width, height};
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, window, XCB_GC_FOREGROUND, &colour);
  // With override-redirect the window manager does not list the window, so waiting for managed
  // would fail.
  if (override) {
    xcb_map_window(conn, window);
    sync_server();
  } else if (!map_until_managed()) {
    fprintf(stderr, "paint-window: the window manager never managed the window\n");
    return 1;
  }
  paint();
  if (stamp) make_stripes();
  // The window is painted before its id is printed, so a reader may capture it at once.
  sync_server();
  printf("window %u\n", window);
  fflush(stdout);

  char line[512];
  size_t used = 0;
  int64_t frame = 0, next_motion = now_ms();
  struct pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
  for (;;) {
    if (stamp) {
      if (now_ms() >= next_motion) {
        paint_motion(frame++);
        // Advances from the due time, not from now, so the average stays at one frame per 33 ms;
        // after a stall, each pass draws one overdue frame.
        next_motion += 33;
      }
      paint_stamp();
      xcb_flush(conn);
    }
    // With --stamp it wakes every 2 ms to refresh the time; otherwise it sleeps until there is
    // input or an event.
    if (poll(fds, 2, stamp ? 2 : -1) < 0) return 1;
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(conn))) {
      // Drops the top bit, which marks events sent by another client, so that a window manager's
      // synthetic ConfigureNotify counts as well.
      uint8_t type = e->response_type & 0x7f;
      if (type == XCB_EXPOSE) paint();
      if (type == XCB_CONFIGURE_NOTIFY) {
        xcb_configure_notify_event_t* c = (xcb_configure_notify_event_t*)e;
        width = c->width, height = c->height;
      }
      free(e);
    }
    if (xcb_connection_has_error(conn)) return 1;
    // A hang-up also leads to read, which then returns 0 at the end of input. After that the
    // descriptor is -1, which poll ignores.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(0, line + used, sizeof line - 1 - used);
      if (n <= 0) {
        // No more commands (stdin closed or never given): the window stays until X goes.
        fds[0].fd = -1;
        continue;
      }
      used += (size_t)n;
      line[used] = 0;
      char* end;
      // One read may bring several commands or part of one; an unfinished line stays in the buffer
      // for the next read.
      while ((end = strchr(line, '\n'))) {
        *end = 0;
        command(line);
        size_t taken = (size_t)(end + 1 - line);
        // The extra byte moves the terminator too: after "raise\nmo", used is 8 and taken is 6, so
        // 3 bytes move and used becomes 2.
        memmove(line, end + 1, used - taken + 1);
        used -= taken;
      }
      // A full buffer without a newline is discarded, since read would otherwise have no room
      // left.
      if (used == sizeof line - 1) used = 0;
    }
  }
}
