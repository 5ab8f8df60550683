#pragma once
// The PipeWire stream of a started screen cast, on a PipeWire thread loop of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kelmo::platform::capture::portal {

struct StreamEvents {
  // Both run on the stream's thread. `frame` gets tightly packed BGRA rows and may swap the
  // vector's contents away; `ended` comes at most once, when the stream fails or is ended.
  std::function<void(std::vector<uint8_t>& pixels, int32_t width, int32_t height)> frame;
  std::function<void(const std::string& why)> ended;
};

class Stream {
 public:
  // Connects to the PipeWire remote `fd` (taken over, closed in every case) and to its `node`.
  // Any thread.
  static Expected<std::unique_ptr<Stream>> connect(int fd, uint32_t node, StreamEvents events);
  ~Stream();  // disconnects and stops the thread; no event follows. Any thread but the stream's.

  struct impl;

 private:
  explicit Stream(std::unique_ptr<impl> m);
  std::unique_ptr<impl> m_impl;
};

}  // namespace kelmo::platform::capture::portal
