#pragma once
// Writes RTP headers (RFC 3550 §5.1) with RFC 8285 header extensions into a caller's buffer, so
// the send path allocates nothing per packet.
#include <cstdint>
#include <span>

#include "engine/core/bytes.h"

namespace vorn::engine::rtp {

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

struct HeaderExtension {
  uint8_t id = 0;
  ByteView value;
};

// The size write_rtp_header will produce: 12 bytes, plus the extension block padded to whole
// words when there are extensions.
size_t rtp_header_size(std::span<const HeaderExtension> extensions);

// Writes the fixed header and the extensions (no CSRCs, no padding): the one-byte form when
// every id is 1..14 and every value 1..16 bytes long, else the two-byte form. Returns the
// header size (the payload goes right after it), or 0 when `out` is too small or an element
// cannot be written in either form (id 0 or 15 in one-byte, value over 255 bytes).
size_t write_rtp_header(std::span<uint8_t> out, const RtpHeader& header,
                        std::span<const HeaderExtension> extensions);

}  // namespace vorn::engine::rtp
