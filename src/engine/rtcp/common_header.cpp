#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

std::optional<CommonHeader> parse_common_header(ByteView bytes) {
  if (bytes.size() < COMMON_HEADER_SIZE || (bytes[0] >> 6) != 2) return std::nullopt;
  const size_t packet_size = (size_t{load_be16(bytes, 2)} + 1) * 4;
  if (packet_size > bytes.size()) return std::nullopt;
  CommonHeader header;
  header.count = bytes[0] & 0x1F;
  header.packet_type = bytes[1];
  header.packet_size = packet_size;
  size_t body_size = packet_size - COMMON_HEADER_SIZE;
  if ((bytes[0] & 0x20) != 0) {
    // The last byte of the packet counts the padding, itself included (RFC 3550 §6.4.1).
    const size_t padding = bytes[packet_size - 1];
    if (padding == 0 || padding > body_size) return std::nullopt;
    body_size -= padding;
  }
  header.body = bytes.subspan(COMMON_HEADER_SIZE, body_size);
  return header;
}

size_t begin_packet(Bytes& out, uint8_t count, uint8_t packet_type) {
  const size_t start = out.size();
  out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(packet_type);
  append_be16(out, 0);
  return start;
}

void end_packet(Bytes& out, size_t start, bool padding_bit) {
  const size_t padding = (4 - (out.size() - start) % 4) % 4;
  if (padding > 0 && padding_bit) {
    out.insert(out.end(), padding - 1, 0);
    out.push_back(static_cast<uint8_t>(padding));
    out[start] |= 0x20;
  } else {
    out.insert(out.end(), padding, 0);
  }
  store_be16(out, start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

}  // namespace vorn::engine::rtcp
