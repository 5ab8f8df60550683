#pragma once
// The native video source: the place where captured pictures enter the media pipeline. Anything
// that encodes them (a published track's encoder) attaches itself as a sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/media/i420_buffer.hpp"

namespace kelmo::platform::media {

// One picture with its capture time.
struct VideoFrame {
  std::shared_ptr<const I420Buffer> buffer;
  // Microseconds on the producer's monotonic clock; only differences between frames matter.
  int64_t timestamp_us = 0;
  VideoRotation rotation = VideoRotation::k0;
};

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const VideoResolution&, const VideoResolution&) = default;
};

class VideoSource {
 public:
  // A source whose pictures are nominally width × height (a hint for the encoder and the room;
  // frames of any size are accepted). A screencast source is encoded for sharp, mostly still
  // content and keeps its resolution under load.
  static std::shared_ptr<VideoSource> create(VideoResolution nominal, bool is_screencast);

  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Any thread.
  VideoResolution nominal_resolution() const;
  // Any thread.
  bool is_screencast() const;
  // Any thread. Size of the last frame pushed (after rotation), none before the first.
  std::optional<VideoResolution> last_frame_size() const;

  // Any thread. Hands the frame, turned upright, to every attached sink on the calling thread;
  // with no sink attached it is dropped. A frame without a buffer is ignored.
  void push_frame(const VideoFrame& frame);

  // Receives upright frames on the thread that pushes them; must not block and must not call
  // back into the source.
  using Sink = std::function<void(const VideoFrame&)>;

  // Detaches its sink when destroyed or reset; once that returns, the sink is not called again.
  // One thread at a time per handle; it must not be destroyed from inside its own sink.
  class SinkHandle {
   public:
    SinkHandle() = default;
    SinkHandle(SinkHandle&&) noexcept;
    SinkHandle& operator=(SinkHandle&&) noexcept;
    ~SinkHandle();
    void reset();

   private:
    friend class VideoSource;
    SinkHandle(std::weak_ptr<VideoSource> source, uint64_t id);
    std::weak_ptr<VideoSource> source_;
    uint64_t id_ = 0;
  };

  // Any thread.
  [[nodiscard]] SinkHandle add_sink(Sink sink);

  struct impl;
  explicit VideoSource(std::unique_ptr<impl> m);

 private:
  void remove_sink(uint64_t id);
  std::unique_ptr<impl> m_impl;
  std::weak_ptr<VideoSource> self_;
};

}  // namespace kelmo::platform::media
