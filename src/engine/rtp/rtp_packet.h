#pragma once
// RTP packets (RFC 3550 §5.1) with RFC 8285 header extensions, as views over a borrowed buffer.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           timestamp                           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           synchronization source (SSRC) identifier            |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |            contributing source (CSRC) identifiers             |
//   |                             ....                              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |      profile (0xBEDE or 0x100X)  |           length           |
//   |                        header extension                       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/bytes.h"

namespace vorn::engine::rtp {

inline constexpr uint16_t ONE_BYTE_PROFILE = 0xBEDE;
// Two-byte elements: 0x100 in the upper 12 bits, application bits in the low 4 (RFC 8285 §4.3).
inline constexpr uint16_t TWO_BYTE_PROFILE = 0x1000;

struct RtpPacketView {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  uint16_t extension_profile = 0;  // 0 when the X bit is clear
  ByteView extension_data;         // the extension's words, after profile and length
  ByteView payload;                // padding removed
  size_t header_size = 0;          // offset of the payload

  // None when not version 2, shorter than its header, CSRCs and extension say, or when the
  // padding count is zero or exceeds the payload.
  static std::optional<RtpPacketView> parse(ByteView packet);

  // The value of extension element `id` (RFC 8285): one-byte form (profile 0xBEDE, ids 1..14)
  // or two-byte form (profile 0x100X, ids 1..255). None when absent or when the elements are
  // malformed before it.
  std::optional<ByteView> extension(uint8_t id) const;
};

}  // namespace vorn::engine::rtp
