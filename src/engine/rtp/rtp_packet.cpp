#include "engine/rtp/rtp_packet.h"

namespace vorn::engine::rtp {

namespace {

constexpr size_t FIXED_HEADER_SIZE = 12;

}  // namespace

std::optional<RtpPacketView> RtpPacketView::parse(ByteView packet) {
  if (packet.size() < FIXED_HEADER_SIZE || (packet[0] >> 6) != 2) return std::nullopt;
  const bool has_padding = (packet[0] & 0x20) != 0;
  const bool has_extension = (packet[0] & 0x10) != 0;

  RtpPacketView view;
  view.csrc_count = packet[0] & 0x0F;
  view.marker = (packet[1] & 0x80) != 0;
  view.payload_type = packet[1] & 0x7F;
  view.sequence = load_be16(packet, 2);
  view.timestamp = load_be32(packet, 4);
  view.ssrc = load_be32(packet, 8);

  size_t offset = FIXED_HEADER_SIZE + 4 * size_t{view.csrc_count};
  if (has_extension) {
    // RFC 3550 §5.3.1: profile and length in words, then that many words of extension data.
    if (packet.size() < offset + 4) return std::nullopt;
    view.extension_profile = load_be16(packet, offset);
    const size_t words = load_be16(packet, offset + 2);
    if (packet.size() - (offset + 4) < 4 * words) return std::nullopt;
    view.extension_data = packet.subspan(offset + 4, 4 * words);
    offset += 4 + 4 * words;
  }
  if (packet.size() < offset) return std::nullopt;

  size_t payload_size = packet.size() - offset;
  if (has_padding) {
    // The last byte counts the padding bytes, itself included (RFC 3550 §5.1).
    const size_t padding = packet.back();
    if (padding == 0 || padding > payload_size) return std::nullopt;
    payload_size -= padding;
  }
  view.header_size = offset;
  view.payload = packet.subspan(offset, payload_size);
  return view;
}

// RFC 8285 §4.2 (one-byte) and §4.3 (two-byte) elements. Zero bytes between elements are
// padding; in the one-byte form id 15 is reserved and ends the walk.
//
//   one-byte:  0 1 2 3 4 5 6 7        two-byte:  0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7
//             +-+-+-+-+-+-+-+-+                 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//             |  ID   |  len  | data (len+1)    |       ID      |     length    | data (length)
//             +-+-+-+-+-+-+-+-+                 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
std::optional<ByteView> RtpPacketView::extension(uint8_t id) const {
  if (id == 0) return std::nullopt;
  const ByteView data = extension_data;
  if (extension_profile == ONE_BYTE_PROFILE) {
    if (id > 14) return std::nullopt;
    size_t at = 0;
    while (at < data.size()) {
      const uint8_t first = data[at];
      if (first == 0) {
        ++at;
        continue;
      }
      const uint8_t element_id = first >> 4;
      if (element_id == 15) return std::nullopt;
      const size_t length = size_t{first & 0x0Fu} + 1;
      if (data.size() - (at + 1) < length) return std::nullopt;
      if (element_id == id) return data.subspan(at + 1, length);
      at += 1 + length;
    }
    return std::nullopt;
  }
  if ((extension_profile & 0xFFF0) == TWO_BYTE_PROFILE) {
    size_t at = 0;
    while (at < data.size()) {
      const uint8_t element_id = data[at];
      if (element_id == 0) {
        ++at;
        continue;
      }
      if (data.size() - at < 2) return std::nullopt;
      const size_t length = data[at + 1];
      if (data.size() - (at + 2) < length) return std::nullopt;
      if (element_id == id) return data.subspan(at + 2, length);
      at += 2 + length;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::engine::rtp
