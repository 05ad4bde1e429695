/*
 * Checks that a datagram is framed as STUN and notes where its integrity and fingerprint
 * attributes start. It verifies neither value; it looks at structure alone.
 */
#include "engine/core/stun_frame.h"

namespace vorn::engine {

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr size_t padded(size_t length) { return (length + 3u) & ~size_t{3}; }

}  // namespace

std::optional<StunFrame> parse_stun_frame(ByteView datagram) {
  if (datagram.size() < STUN_HEADER_SIZE) return std::nullopt;
  if ((datagram[0] & 0xC0) != 0) return std::nullopt;
  const size_t length = load_be16(datagram, 2);
  if (length % 4 != 0 || length != datagram.size() - STUN_HEADER_SIZE) return std::nullopt;
  if (load_be32(datagram, 4) != STUN_MAGIC_COOKIE) return std::nullopt;
  // Offsets are kept in 16 bits. The receive buffer holds 2000 bytes, so this refuses nothing real.
  if (datagram.size() > 0xFFFF) return std::nullopt;

  StunFrame frame;
  size_t at = STUN_HEADER_SIZE;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return std::nullopt;
    const uint16_t type = load_be16(datagram, at);
    const size_t value_length = load_be16(datagram, at + 2);
    // The check above guarantees 4 bytes from `at` on, so this subtraction cannot wrap.
    if (padded(value_length) > datagram.size() - at - 4) return std::nullopt;
    // Runs before the type is looked at, so it refuses whatever follows a FINGERPRINT, a second
    // one included.
    if (frame.fingerprint_offset != 0) return std::nullopt;
    if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (frame.integrity_offset != 0 || value_length != STUN_INTEGRITY_SIZE) return std::nullopt;
      frame.integrity_offset = static_cast<uint16_t>(at);
    } else if (type == STUN_ATTR_FINGERPRINT) {
      if (value_length != 4) return std::nullopt;
      frame.fingerprint_offset = static_cast<uint16_t>(at);
    }
    // A 6-byte value at offset 20 puts the next attribute at 32.
    at += 4 + padded(value_length);
  }
  return frame;
}

}  // namespace vorn::engine
