// Drives the Wayland capturer against a real portal: runs shares one after another in this one
// process (so the kept restore token applies), answers the portal's dialog with input from a
// compositor remote-desktop session during the first share, and prints what came back.
//
//   capture_portal_probe [--kind screen|window] [--cursor yes,no,...] [--before INPUT]
//                        [--keys INPUT] [--shares N] [--colour R,G,B] [--pointer X,Y]
//                        [--watch-ms N] [--timeout-ms N]
// INPUT is a list of keys ("Escape"), pointer moves ("at:X,Y"), "click" and pauses ("wait:MS"),
// separated by "+" or blanks; --before is sent before the first share.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_portal_input.hpp"
#include "platform/capture/capturer.hpp"

namespace {

using namespace kelmo::platform::capture;
using Clock = std::chrono::steady_clock;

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
    typist = std::thread([&] { kelmo::testing::type_later(keys, 2500); });  // the dialog appears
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
    } else {
      std::fprintf(stderr, "probe: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!before.empty()) {
    kelmo::testing::RemoteInput input;
    if (!input.open()) return 1;
    input.type(before);
  }
  for (int n = 0; n < shares; ++n) share(probe, size_t(n), n == 0 ? probe.keys : "");
  return 0;
}
