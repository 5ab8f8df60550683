/*
 * Rebuilds a VP9 RTP packet with one or two bytes inserted right after the picture id. The RTP
 * header is walked first to find the descriptor, then the picture id is read, and the output is
 * assembled in wire order from copied ranges and the new bytes.
 */
#include "platform/media/vp9_payload.hpp"

namespace kelmo::platform::media {

namespace {

constexpr uint8_t kPictureIdPresent = 0x80;  // I
constexpr uint8_t kLayerIndices = 0x20;      // L
constexpr uint8_t kFlexibleMode = 0x10;      // F
constexpr uint8_t kLongPictureId = 0x80;     // M, first picture id byte

// Offset of the RTP payload and its end (padding excluded), or none for a malformed packet.
std::optional<std::pair<size_t, size_t>> payload_span(std::span<const uint8_t> p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  // The fixed header is 12 bytes, plus 4 for each CSRC counted in the low four bits.
  size_t offset = 12 + 4u * (p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension
    if (p.size() < offset + 4) return std::nullopt;
    // The length field counts 32-bit words after the 4-byte extension header: a value of 2 skips 4
    // + 8 = 12 bytes.
    offset += 4 + 4u * ((static_cast<size_t>(p[offset + 2]) << 8) | p[offset + 3]);
  }
  size_t end = p.size();
  if (p[0] & 0x20) {  // padding: the last byte counts it
    const size_t padding = p.back();
    if (padding == 0 || padding > end - offset) return std::nullopt;
    end -= padding;
  }
  if (offset >= end) return std::nullopt;
  return std::pair{offset, end};
}

}  // namespace

std::optional<std::vector<uint8_t>> add_vp9_layer_indices(std::span<const uint8_t> rtp_packet) {
  const auto span = payload_span(rtp_packet);
  if (!span) return std::nullopt;
  const auto [offset, end] = *span;
  const uint8_t descriptor = rtp_packet[offset];
  if ((descriptor & kLayerIndices) || !(descriptor & kPictureIdPresent)) return std::nullopt;

  size_t after_picture_id = offset + 2;
  if (after_picture_id > end) return std::nullopt;
  uint16_t picture_id = rtp_packet[offset + 1] & 0x7f;
  if (rtp_packet[offset + 1] & kLongPictureId) {
    if (offset + 3 > end) return std::nullopt;
    // The long form has 15 bits, high part first: 0x81 0x2C gives (1 << 8) | 0x2C = 300, whose low
    // byte 44 becomes TL0PICIDX.
    picture_id = static_cast<uint16_t>((picture_id << 8) | rtp_packet[offset + 2]);
    after_picture_id = offset + 3;
  }

  const bool flexible = descriptor & kFlexibleMode;
  std::vector<uint8_t> out;
  out.reserve(rtp_packet.size() + kVp9LayerIndexBytes);
  out.insert(out.end(), rtp_packet.begin(), rtp_packet.begin() + offset);
  out.push_back(descriptor | kLayerIndices);
  out.insert(out.end(), rtp_packet.begin() + offset + 1, rtp_packet.begin() + after_picture_id);
  out.push_back(0x00);  // TID 0, U 0, SID 0, D 0
  // Flexible mode has no TL0PICIDX field, so a byte added there would be read as the next part of
  // the descriptor.
  if (!flexible) out.push_back(static_cast<uint8_t>(picture_id & 0xff));
  // Copies up to the packet's real end, so padding and its count byte stay last.
  out.insert(out.end(), rtp_packet.begin() + after_picture_id, rtp_packet.end());
  return out;
}

}  // namespace kelmo::platform::media
