/*
 * Fans each pushed frame out to the registered sinks, synchronously on the pushing thread. One
 * mutex guards the sink list, the id counter and the last size, and it stays locked during the
 * callbacks, so a sink that called back into add_sink, remove_sink or last_frame_size would
 * deadlock. A SinkHandle holds a weak reference and an id, so it neither keeps the source alive
 * nor minds outliving it.
 */
#include "platform/media/video_source.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelmo::platform::media {

struct VideoSource::impl {
  // Set in create() before the source is shared and not written again, so both are read without
  // the lock.
  VideoResolution nominal;
  bool screencast = false;

  // Held while frames are delivered, so that removing a sink waits for a delivery in progress.
  mutable std::mutex mutex;
  std::vector<std::pair<uint64_t, Sink>> sinks;
  // Starts at 1 because 0 marks a handle that owns no sink.
  uint64_t next_id = 1;
  std::optional<VideoResolution> last_size;
};

VideoSource::VideoSource(std::unique_ptr<impl> m) : m_impl(std::move(m)) {}
VideoSource::~VideoSource() = default;

std::shared_ptr<VideoSource> VideoSource::create(VideoResolution nominal, bool is_screencast) {
  auto m = std::make_unique<impl>();
  m->nominal = nominal;
  m->screencast = is_screencast;
  auto source = std::make_shared<VideoSource>(std::move(m));
  // Handles are made from this pointer, so it must be set before add_sink. It is weak because a
  // strong one would keep the source alive forever.
  source->self_ = source;
  return source;
}

VideoResolution VideoSource::nominal_resolution() const { return m_impl->nominal; }

bool VideoSource::is_screencast() const { return m_impl->screencast; }

std::optional<VideoResolution> VideoSource::last_frame_size() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->last_size;
}

void VideoSource::push_frame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  // Copies the shared pointer, not the pixels.
  VideoFrame upright = frame;
  if (frame.rotation != VideoRotation::k0) {
    // Turned before the lock is taken, so the pixel work holds up no other thread. If it fails,
    // the frame is dropped and last_size stays as it was.
    auto turned = frame.buffer->rotate(frame.rotation);
    if (!turned) return;
    upright.buffer = std::move(turned);
    upright.rotation = VideoRotation::k0;
  }
  std::lock_guard lock(m_impl->mutex);
  m_impl->last_size = VideoResolution{static_cast<uint32_t>(upright.buffer->width()),
                                      static_cast<uint32_t>(upright.buffer->height())};
  for (auto& [id, sink] : m_impl->sinks) sink(upright);
}

VideoSource::SinkHandle VideoSource::add_sink(Sink sink) {
  std::lock_guard lock(m_impl->mutex);
  const uint64_t id = m_impl->next_id++;
  m_impl->sinks.emplace_back(id, std::move(sink));
  return SinkHandle(self_, id);
}

void VideoSource::remove_sink(uint64_t id) {
  std::lock_guard lock(m_impl->mutex);
  std::erase_if(m_impl->sinks, [id](const auto& entry) { return entry.first == id; });
}

VideoSource::SinkHandle::SinkHandle(std::weak_ptr<VideoSource> source, uint64_t id)
    : source_(std::move(source)), id_(id) {}

// Zeroing the other id keeps the moved-from handle's destructor from detaching the sink.
VideoSource::SinkHandle::SinkHandle(SinkHandle&& other) noexcept
    : source_(std::move(other.source_)), id_(std::exchange(other.id_, 0)) {}

VideoSource::SinkHandle& VideoSource::SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    // The sink held so far is detached first; otherwise it would stay registered with no handle to
    // remove it.
    reset();
    source_ = std::move(other.source_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

VideoSource::SinkHandle::~SinkHandle() { reset(); }

void VideoSource::SinkHandle::reset() {
  if (id_ == 0) return;
  if (auto source = source_.lock()) source->remove_sink(id_);
  source_.reset();
  id_ = 0;
}

}  // namespace kelmo::platform::media
