#pragma once
// Receiver report, RTCP packet type 201 (RFC 3550 §6.4.2).
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    RC   |   PT=RR=201   |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     SSRC of packet sender                     |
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

struct ReceiverReport {
  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> reports;

  // None unless the header is an RR whose body holds the SSRC and RC blocks.
  static std::optional<ReceiverReport> parse(const CommonHeader& header);
  // Appends the packet; at most 31 report blocks fit one packet, the rest are left out.
  void serialize(Bytes& out) const;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

}  // namespace vorn::engine::rtcp
