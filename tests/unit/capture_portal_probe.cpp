// Drives the Wayland capturer against a real portal: runs shares one after another in this one
// process (so the kept restore token applies), answers the portal's dialog with input from a
// compositor remote-desktop session during the first share, and prints what came back.
//
//   capture_portal_probe [--kind screen|window] [--cursor yes,no,...] [--before INPUT]
//                        [--keys INPUT] [--shares N] [--colour R,G,B] [--pointer X,Y]
//                        [--watch-ms N] [--timeout-ms N]
//   capture_portal_probe --snapshot FILE.ppm
// INPUT is a list of keys ("Escape"), pointer moves ("at:X,Y"), "click" and pauses ("wait:MS"),
// separated by "+" or blanks; --before is sent before the first share.

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capturer.hpp"
#include "platform/capture/portal_stream.hpp"

namespace {

using namespace kelmo::platform::capture;
using Clock = std::chrono::steady_clock;

const std::map<std::string, guint32> kKeysyms = {
    {"Return", 0xff0d}, {"Tab", 0xff09},  {"Escape", 0xff1b}, {"space", 0x20},
    {"Down", 0xff54},   {"Up", 0xff52},   {"Right", 0xff53},  {"Left", 0xff51},
    {"Shift", 0xffe1},  {"Home", 0xff50}, {"End", 0xff57},
};

// A remote-desktop session of the compositor: keyboard input as if typed by the user.
class RemoteKeyboard {
 public:
  bool open() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return fail("session bus", error);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
        "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail("RemoteDesktop.CreateSession", error);
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_ = path;
    g_variant_unref(reply);
    return call("Start", nullptr);
  }

  bool press(const std::string& name) {
    std::fprintf(stderr, "probe: input %s\n", name.c_str());
    // "wait:MS" pauses between keys, for a dialog that changes under them.
    if (name.rfind("wait:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(name.substr(5))));
      return true;
    }
    // "at:X,Y" moves the pointer there (from the top-left corner), "click" presses the left button.
    if (name.rfind("at:", 0) == 0) {
      const auto comma = name.find(',');
      const double x = std::stod(name.substr(3, comma - 3)), y = std::stod(name.substr(comma + 1));
      const bool ok =
          call("NotifyPointerMotionRelative", g_variant_new("(dd)", -10000.0, -10000.0)) &&
          call("NotifyPointerMotionRelative", g_variant_new("(dd)", x, y));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return ok;
    }
    if (name == "click") {
      const gint32 left = 0x110;  // BTN_LEFT
      const bool ok = call("NotifyPointerButton", g_variant_new("(ib)", left, TRUE)) &&
                      call("NotifyPointerButton", g_variant_new("(ib)", left, FALSE));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return ok;
    }
    auto it = kKeysyms.find(name);
    if (it == kKeysyms.end()) {
      std::fprintf(stderr, "probe: unknown key %s\n", name.c_str());
      return false;
    }
    const bool ok = call("NotifyKeyboardKeysym", g_variant_new("(ub)", it->second, TRUE)) &&
                    call("NotifyKeyboardKeysym", g_variant_new("(ub)", it->second, FALSE));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return ok;
  }

  void type(const std::string& keys) {
    std::string spaced = keys;  // "+" separates too, for callers that cannot quote
    for (char& c : spaced)
      if (c == '+') c = ' ';
    std::istringstream in(spaced);
    for (std::string k; in >> k;) press(k);
  }

  ~RemoteKeyboard() {
    if (!session_.empty()) call("Stop", nullptr);
    if (bus_) g_object_unref(bus_);
  }

 private:
  bool call(const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", method, params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(method, error);
    g_variant_unref(reply);
    return true;
  }
  static bool fail(const char* what, GError* error) {
    std::fprintf(stderr, "probe: %s: %s\n", what, error ? error->message : "failed");
    if (error) g_error_free(error);
    return false;
  }
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

struct Probe {
  Kind kind = Kind::Screen;
  std::vector<bool> cursor;   // per share: draw the pointer (default no)
  int pointer[2] = {-1, -1};  // where the pointer rests, to look for it in the frame
  std::string keys;           // typed during the first share only
  int timeout_ms = 20000;
  int watch_ms = 0;  // after the first frame, keep pumping this long, for an ending
  int colour[3] = {-1, -1, -1};
};

// Pixels within a small distance of `colour`: how much of the frame shows the test window.
size_t matching(const Frame& f, const int (&colour)[3]) {
  if (colour[0] < 0) return 0;
  size_t n = 0;
  for (int32_t y = 0; y < f.height; ++y)
    for (int32_t x = 0; x < f.width; ++x) {
      const uint8_t* p = f.data + size_t(y) * f.stride + size_t(x) * 4;
      if (std::abs(p[2] - colour[0]) <= 8 && std::abs(p[1] - colour[1]) <= 8 &&
          std::abs(p[0] - colour[2]) <= 8)
        ++n;
    }
  return n;
}

// One share; prints "sources N", then "frame W H R G B MATCHING POINTER" (R G B at the centre,
// MATCHING pixels of --colour, POINTER dark or light pixels under --pointer) or
// "error KIND MESSAGE", "temporary-first yes|no", with --watch-ms "ended MESSAGE" or "streaming",
// and "closed MS".
// Pixels near black or white in the 12 × 18 box under the pointer's tip: the drawn arrow.
size_t pointer_pixels(const Frame& f, const int (&at)[2]) {
  if (at[0] < 0) return 0;
  size_t n = 0;
  for (int32_t y = at[1]; y < std::min(at[1] + 18, f.height); ++y)
    for (int32_t x = at[0]; x < std::min(at[0] + 12, f.width); ++x) {
      const uint8_t* p = f.data + size_t(y) * f.stride + size_t(x) * 4;
      const int sum = p[0] + p[1] + p[2];
      if (sum < 60 || sum > 700) ++n;
    }
  return n;
}

void share(const Probe& probe, size_t index, const std::string& keys) {
  CaptureOptions options;
  options.draw_cursor = index < probe.cursor.size() && probe.cursor[index];
  auto capturer = create_capturer(probe.kind, options);
  if (!capturer) {
    std::printf("error none no capturer for this kind\n");
    return;
  }
  const auto sources = capturer->sources();
  std::printf("sources %zu\n", sources.size());
  if (!sources.empty() && !capturer->select_source(sources.front().id)) {
    std::printf("error select the listed source was refused\n");
    return;
  }

  std::string line, ending;
  bool temporary_first = false;
  capturer->start([&](const CaptureResult& r) {
    if (r.status == CaptureResult::Status::ErrorPermanent) {
      if (line.empty())
        line = "error permanent " + r.message;
      else if (ending.empty())
        ending = "ended " + r.message;
    } else if (r.status == CaptureResult::Status::ErrorTemporary) {
      if (line.empty()) temporary_first = true;
    } else if (line.empty()) {
      const Frame& f = r.frame;
      const size_t o = size_t(f.height / 2) * f.stride + size_t(f.width / 2) * 4;
      std::ostringstream s;
      s << "frame " << f.width << ' ' << f.height;
      if (o + 3 < f.size)
        s << ' ' << int(f.data[o + 2]) << ' ' << int(f.data[o + 1]) << ' ' << int(f.data[o]);
      s << ' ' << matching(f, probe.colour) << ' ' << pointer_pixels(f, probe.pointer);
      line = s.str();
    }
  });

  std::thread typist;
  if (!keys.empty()) {
    typist = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the dialog appears
      RemoteKeyboard keyboard;
      if (keyboard.open()) keyboard.type(keys);
    });
  }
  auto pump_until = [&](Clock::time_point deadline, const std::string& done) {
    while (done.empty() && Clock::now() < deadline) {
      capturer->capture_frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  };
  const auto began = Clock::now();
  pump_until(began + std::chrono::milliseconds(probe.timeout_ms), line);
  std::fprintf(
      stderr, "probe: first answer after %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  std::printf("%s\n", line.empty() ? "error timeout no frame" : line.c_str());
  std::printf("temporary-first %s\n", temporary_first ? "yes" : "no");
  std::fflush(stdout);
  if (probe.watch_ms > 0 && line.rfind("frame", 0) == 0) {
    pump_until(Clock::now() + std::chrono::milliseconds(probe.watch_ms), ending);
    std::printf("%s\n", ending.empty() ? "streaming" : ending.c_str());
  }
  if (typist.joinable()) typist.join();
  const auto before = Clock::now();
  capturer.reset();
  std::printf(
      "closed %lld\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count()));
  std::fflush(stdout);
}

GVariant* call_sync(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                    GVariant* params, const char* type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.ScreenCast", path, iface, method,
                                            params, type ? G_VARIANT_TYPE(type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) std::fprintf(stderr, "probe: %s: %s\n", method, error->message);
  return r;
}

// The compositor's own view of its monitor, straight from its screen-cast interface (no portal,
// no dialog): what the test compares the portal's frames with, and a way to see the dialog.
int snapshot(const std::string& file) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* r = call_sync(bus, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                          "CreateSession", g_variant_new_parsed("(@a{sv} {},)"), "(o)");
  if (!r) return 1;
  std::string session = g_variant_get_string(g_variant_get_child_value(r, 0), nullptr);
  r = call_sync(bus, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                g_variant_new_parsed("('', @a{sv} {'cursor-mode': <uint32 1>})"), "(o)");
  if (!r) return 1;
  std::string stream_path = g_variant_get_string(g_variant_get_child_value(r, 0), nullptr);
  std::atomic<guint32> node{0};
  g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
      stream_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
         gpointer data) { g_variant_get(p, "(u)", static_cast<guint32*>(data)); },
      &node, nullptr);
  if (!call_sync(bus, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr,
                 nullptr))
    return 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!node && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  if (!node) return 1;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0",
                std::getenv("XDG_RUNTIME_DIR"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::mutex m;
  std::vector<uint8_t> pixels;
  int32_t w = 0, h = 0;
  kelmo::platform::capture::portal::StreamEvents events;
  events.frame = [&](std::vector<uint8_t>& p, int32_t fw, int32_t fh) {
    std::lock_guard l(m);
    pixels = p;
    w = fw;
    h = fh;
  };
  auto stream = kelmo::platform::capture::portal::Stream::connect(fd, node, events);
  if (!stream) return 1;
  while (Clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard l(m);
    if (!pixels.empty()) break;
  }
  stream->reset();
  if (pixels.empty()) return 1;
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << w << ' ' << h << "\n255\n";
  for (size_t i = 0; i + 3 < pixels.size(); i += 4)
    out << pixels[i + 2] << pixels[i + 1] << pixels[i];
  std::printf("snapshot %d %d\n", w, h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  std::string before;
  int shares = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kind")
      probe.kind = next() == "window" ? Kind::Window : Kind::Screen;
    else if (a == "--cursor") {
      std::istringstream in(next());
      for (std::string v; std::getline(in, v, ',');) probe.cursor.push_back(v == "yes");
    } else if (a == "--pointer") {
      if (std::sscanf(next().c_str(), "%d,%d", &probe.pointer[0], &probe.pointer[1]) != 2) return 2;
    } else if (a == "--keys")
      probe.keys = next();
    else if (a == "--before")
      before = next();
    else if (a == "--shares")
      shares = std::stoi(next());
    else if (a == "--timeout-ms")
      probe.timeout_ms = std::stoi(next());
    else if (a == "--watch-ms")
      probe.watch_ms = std::stoi(next());
    else if (a == "--colour") {
      const std::string c = next();
      if (std::sscanf(c.c_str(), "%d,%d,%d", &probe.colour[0], &probe.colour[1],
                      &probe.colour[2]) != 3)
        return 2;
    } else if (a == "--snapshot")
      return snapshot(next());
    else {
      std::fprintf(stderr, "probe: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!before.empty()) {
    RemoteKeyboard keyboard;
    if (!keyboard.open()) return 1;
    keyboard.type(before);
  }
  for (int n = 0; n < shares; ++n) share(probe, size_t(n), n == 0 ? probe.keys : "");
  return 0;
}
