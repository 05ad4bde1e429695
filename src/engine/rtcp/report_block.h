#pragma once
// One reception report block of a sender or receiver report (RFC 3550 §6.4.1).
//
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 SSRC_1 (SSRC of first source)                 |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | fraction lost |       cumulative number of packets lost       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           extended highest sequence number received           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                      interarrival jitter                      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         last SR (LSR)                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                   delay since last SR (DLSR)                  |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/core/bytes.h"

namespace vorn::engine::rtcp {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire, clamped there
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;                  // in RTP timestamp units
  uint32_t last_sender_report = 0;      // middle 32 bits of the NTP time of the last SR
  uint32_t delay_since_last_sender_report = 0;  // in 1/65536 s
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

inline constexpr size_t REPORT_BLOCK_SIZE = 24;

// The block at the start of `at24`; none when it holds fewer than 24 bytes.
std::optional<ReportBlock> parse_report_block(ByteView at24);
// Appends 24 bytes; cumulative_lost is clamped to the 24-bit signed range.
void append_report_block(Bytes& out, const ReportBlock& block);

}  // namespace vorn::engine::rtcp
