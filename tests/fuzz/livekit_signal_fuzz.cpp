// The room client's handling of a sequence of signalling messages from the server: join response,
// offers and answers, trickles, track confirmations, pongs, leaves, reconnect responses, updates.
// Input: frames, each a 2-byte big-endian length and that many bytes of an encoded SignalResponse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/livekit/signal_replay.hpp"

namespace {

constexpr std::size_t kMaxFrames = 64;

std::vector<std::string> frames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 2 <= size && out.size() < kMaxFrames) {
    std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    out.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo::platform::livekit;
  const SignalReplay replay = replay_signal_frames(frames(data, size));
  const bool refused = replay.joined && !*replay.joined;
  kelmo_fuzz::check(!replay.connected || (replay.joined && *replay.joined),
                    "connected without a successful join");
  if (refused) kelmo_fuzz::check(!replay.joined->error().empty(), "a failed join without a reason");
  // A room ends with exactly one disconnect event; a failed join leaves nothing behind.
  kelmo_fuzz::check(replay.events.size() == (refused ? 0u : 1u), "wrong number of room events");
  return 0;
}
