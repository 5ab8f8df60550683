/*
 * Carries room events from pushing threads to the stream's owner through one locked queue. Pushing
 * and ending change the queue under the mutex and then wake waiters, which recheck the queue and
 * the end flag themselves. Events queued before the end are handed out first.
 */
#include "platform/livekit/event_queue.hpp"

namespace kelmo::platform::livekit {

void EventStream::impl::push(RoomEvent event) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    queue.push_back(std::move(event));
  }
  changed.notify_all();
}

void EventStream::impl::end() {
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
}

// Without a room behind it the stream starts ended, so next() returns at once instead of waiting
// for ever.
EventStream::EventStream() : m_impl(std::make_shared<impl>()) { m_impl->ended = true; }
EventStream::EventStream(std::shared_ptr<impl> m) : m_impl(std::move(m)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<RoomEvent> EventStream::next() {
  // A moved-from stream has no shared state and counts as ended.
  if (!m_impl) return std::nullopt;
  std::unique_lock lock(m_impl->mutex);
  m_impl->changed.wait(lock, [&] { return !m_impl->queue.empty() || m_impl->ended; });
  if (m_impl->queue.empty()) return std::nullopt;
  RoomEvent event = std::move(m_impl->queue.front());
  m_impl->queue.pop_front();
  return event;
}

EventStream::Poll EventStream::next_for(std::chrono::milliseconds timeout) {
  if (!m_impl) return Poll{};
  std::unique_lock lock(m_impl->mutex);
  const bool ready = m_impl->changed.wait_for(
      lock, timeout, [&] { return !m_impl->queue.empty() || m_impl->ended; });
  if (!ready) return Poll{Poll::Status::Timeout, std::nullopt};
  // Ready with an empty queue can only mean ended, as the wait's condition shows.
  if (m_impl->queue.empty()) return Poll{Poll::Status::Ended, std::nullopt};
  RoomEvent event = std::move(m_impl->queue.front());
  m_impl->queue.pop_front();
  return Poll{Poll::Status::Event, std::move(event)};
}

}  // namespace kelmo::platform::livekit
