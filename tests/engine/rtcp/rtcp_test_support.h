#pragma once
// Helpers for the RTCP message tests: parse one whole packet, serialize one, and cut or pad a
// packet while rewriting its length field so that only the message parser can object.
#include <optional>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp::test {

template <typename Message>
std::optional<Message> parse_one(ByteView bytes) {
  const auto header = parse_common_header(bytes);
  if (!header || header->packet_size != bytes.size()) return std::nullopt;
  return Message::parse(*header);
}

template <typename Message>
Bytes serialized(const Message& message) {
  Bytes out;
  message.serialize(out);
  return out;
}

// The first `size` bytes (a multiple of 4) with the length field saying so, without padding.
inline Bytes with_size(Bytes packet, size_t size) {
  packet.resize(size, 0);
  packet[0] &= 0xDF;
  store_be16(packet, 2, static_cast<uint16_t>(size / 4 - 1));
  return packet;
}

}  // namespace vorn::engine::rtcp::test
