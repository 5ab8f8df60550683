#pragma once
// The picker's entries: the screens and windows the desktop capturers see, with display titles
// and, when asked, small JPEG thumbnails made from one captured frame each.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capturer.hpp"
#include "platform/ipc/command_registry.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "screen/source_id.hpp"

namespace kelmo_lib::screen {

struct CaptureSource {
  std::string id;  // source id text
  SourceKind kind = SourceKind::Screen;
  std::string title;
  std::optional<std::string> thumb;  // "data:image/jpeg;base64,…"

  bool operator==(const CaptureSource&) const = default;
};

// {"id":…,"kind":…,"title":…,"thumb":… or null}, in that order.
kelmo::platform::json::Value write_capture_source(const CaptureSource& source);

// Empty, or only white space in the Unicode sense. Pure.
bool is_blank(std::string_view text);

// The title the picker shows for the n-th (1-based) entry of a kind's list of `count` entries;
// none for a window that is not listed. Pure.
std::optional<std::string> display_title(SourceKind kind, std::string_view title, size_t n,
                                         size_t count);

// A thumbnail as the frame callback hands it over: three bytes per pixel (red, green, blue), rows
// top to bottom without padding.
struct ThumbnailImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

inline constexpr uint32_t kThumbnailMaxWidth = 320;

// Nearest-neighbour sample of a BGRA frame at most kThumbnailMaxWidth wide; pixels beyond the
// frame's bytes come out black. None for a frame without area. Pure.
std::optional<ThumbnailImage> sample_thumbnail(const kelmo::platform::capture::Frame& frame);

// Hands the first image from the frame callback to the lister. Any thread.
class ThumbnailChannel {
 public:
  // Keeps the image unless one is already waiting or the receiving end is gone.
  void send(ThumbnailImage image);
  // The image, waiting at most `timeout` for one.
  std::optional<ThumbnailImage> receive_for(std::chrono::milliseconds timeout);
  // The receiving end is gone: later images are discarded.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ThumbnailImage> image_;  // guarded by mutex_
  bool receiver_gone_ = false;           // guarded by mutex_
};

// The frame callback of a thumbnail capture: errors are ignored, a frame is sampled and sent.
void on_thumbnail_frame(ThumbnailChannel& sender,
                        const kelmo::platform::capture::CaptureResult& result);

// The picture encoded as JPEG at quality 70 in a data URL; none when the image does not hold
// width × height pixels or encoding fails. Pure.
std::optional<std::string> thumbnail_data_url(const ThumbnailImage& image);

inline constexpr std::chrono::milliseconds kThumbnailDeadline{700};
inline constexpr std::chrono::milliseconds kThumbnailWait{60};

// Captures the source until a frame arrives or kThumbnailDeadline has passed. Blocks.
std::optional<std::string> make_thumbnail(const CapturerFactory& create_capturer, SourceKind kind,
                                          uint64_t native_id);

// Screens first, then windows, each in its capturer's order. Blocks (about 0.76 s per source at
// most with thumbnails); never fails.
std::vector<CaptureSource> list_sources(bool thumbs, const CapturerFactory& create_capturer =
                                                         kelmo::platform::capture::create_capturer);

// The command: the listing on the blocking pool, answered as a JSON array. From a task.
kelmo::platform::runtime::Task<kelmo::platform::ipc::Answer> screen_sources(
    kelmo::platform::runtime::Runtime& runtime, bool thumbs,
    CapturerFactory create_capturer = kelmo::platform::capture::create_capturer);

}  // namespace kelmo_lib::screen
