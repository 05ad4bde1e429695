#pragma once
// Sender report, RTCP packet type 200 (RFC 3550 §6.4.1).
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    RC   |   PT=SR=200   |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         SSRC of sender                        |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |              NTP timestamp, most significant word             |
//   |             NTP timestamp, least significant word             |
//   |                         RTP timestamp                         |
//   |                     sender's packet count                     |
//   |                      sender's octet count                     |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 report blocks, 24 bytes each                  |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                  profile-specific extensions                  |
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"
#include "engine/rtcp/report_block.h"

namespace vorn::engine::rtcp {

struct SenderReport {
  uint32_t sender_ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;

  // None unless the header is an SR whose body holds the sender info and RC blocks; bytes after
  // the blocks (profile extensions) are ignored.
  static std::optional<SenderReport> parse(const CommonHeader& header);
  // Appends the packet; at most 31 report blocks fit one packet, the rest are left out.
  void serialize(Bytes& out) const;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

}  // namespace vorn::engine::rtcp
