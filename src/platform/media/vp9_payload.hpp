#pragma once
// VP9 RTP payload descriptor (RFC 9628) fix-up for single-layer streams.
//
// GStreamer's packetiser writes non-flexible descriptors without layer indices. libwebrtc (and so
// every browser behind a LiveKit SFU) wants TL0PICIDX in non-flexible mode and drops frames
// without it, so each packet gets the layer index byte (temporal and spatial layer 0) and, in
// non-flexible mode, TL0PICIDX. In a single-layer stream every picture is a base-layer picture,
// so TL0PICIDX is the low byte of the picture id.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelmo::platform::media {

// Bytes the fix-up adds to a packet at most; the packetiser's MTU must leave room for them.
inline constexpr unsigned kVp9LayerIndexBytes = 2;

// The packet with layer indices added, or none when it needs no change (it has them already) or
// cannot take them (not a well-formed RTP packet, or no picture id to derive TL0PICIDX from).
std::optional<std::vector<uint8_t>> add_vp9_layer_indices(std::span<const uint8_t> rtp_packet);

}  // namespace kelmo::platform::media
