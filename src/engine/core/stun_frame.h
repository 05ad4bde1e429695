#pragma once
// The framing of a STUN message, as far as telling one from any other datagram needs it: the
// RFC 8489 §5 header checks and the walk over the attributes (§14). Classification runs it once
// per received datagram and keeps the result beside the bytes, so the STUN layer builds its view
// (engine/stun/stun_message.h) without walking the message again.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/core/bytes.h"

namespace vorn::engine {

inline constexpr size_t STUN_HEADER_SIZE = 20;
inline constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
inline constexpr uint16_t STUN_ATTR_MESSAGE_INTEGRITY = 0x0008;
inline constexpr uint16_t STUN_ATTR_FINGERPRINT = 0x8028;
inline constexpr size_t STUN_INTEGRITY_SIZE = 20;  // HMAC-SHA1

// Where the two attributes that cover the message start; 0 when absent (an attribute never
// starts at 0).
struct StunFrame {
  uint16_t integrity_offset = 0;
  uint16_t fingerprint_offset = 0;
};

//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0|     STUN Message Type     |         Message Length        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Magic Cookie                          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Transaction ID (96 bits)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Type                  |            Length             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                Value (variable, padded to 4) ....
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Refused: fewer than 20 bytes, first two bits not 0, message length not a multiple of 4 or
// not the datagram's length less 20, wrong cookie, an attribute (with padding) running past
// the end, a second MESSAGE-INTEGRITY or FINGERPRINT, or a FINGERPRINT that is not last.
std::optional<StunFrame> parse_stun_frame(ByteView datagram);

}  // namespace vorn::engine
