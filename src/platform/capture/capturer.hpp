#pragma once
// Desktop capturers for screens and windows. One capturer shows one kind of source; the back-end
// is chosen at run time: the xdg-desktop-portal ScreenCast interface with PipeWire under Wayland,
// X11 (RandR monitors, MIT-SHM, Composite, XFixes) on a connection of the capturer's own
// otherwise.
//
// A capturer belongs to one thread (the one that created it); its methods are called from there
// only. The frame callback runs during capture_frame() on that thread, or on a thread of the
// back-end's own; it must not call back into the capturer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmo::platform::capture {

enum class Kind { Screen, Window };

struct CaptureOptions {
  // Draw the mouse pointer into the frames.
  bool draw_cursor = false;
};

// One entry of a capturer's source list.
struct Source {
  uint64_t id = 0;    // stable for the life of the source
  std::string title;  // UTF-8, untrimmed; may be empty
  // What it shows is chosen by the user in the desktop's own dialog when a capture starts (the
  // Wayland portal): starting one for a still picture would put that dialog in front of them.
  bool chosen_in_dialog = false;
};

// One captured picture: rows top to bottom, four bytes per pixel in the order blue, green, red,
// alpha. The bytes are valid only during the callback.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // bytes per row
  const uint8_t* data = nullptr;
  size_t size = 0;  // bytes at data
};

// What one pump gives: a frame, or an error. A temporary error (a minimised window, a stream not
// yet flowing) may clear by itself; a permanent one (the window was destroyed, the user cancelled
// the portal's dialog, the compositor ended the stream) never does.
struct CaptureResult {
  enum class Status { Success, ErrorTemporary, ErrorPermanent };
  Status status = Status::ErrorTemporary;
  Frame frame;          // meaningful with Success only
  std::string message;  // readable detail of an error, for diagnostics
};

using FrameCallback = std::function<void(const CaptureResult&)>;

class Capturer {
 public:
  virtual ~Capturer() = default;  // stops the capture; the callback is not called afterwards

  // The sources this capturer can show, in its own order. Never opens a dialog.
  virtual std::vector<Source> sources() = 0;
  // Chooses the source to capture; false when no such source exists (any more).
  virtual bool select_source(uint64_t id) = 0;
  // Begins capturing the selected source. Frames and errors reach the callback from the pumps
  // that follow.
  virtual void start(FrameCallback callback) = 0;
  // Asks for one frame: the callback is called with a frame or an error (under Wayland possibly
  // later, from the stream's thread).
  virtual void capture_frame() = 0;
};

// A capturer of the kind for this desktop, or null when the desktop offers none (no X server
// reachable, no portal, no such extension).
std::unique_ptr<Capturer> create_capturer(Kind kind, const CaptureOptions& options);

}  // namespace kelmo::platform::capture
