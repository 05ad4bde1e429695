#pragma once
// Goodbye, RTCP packet type 203 (RFC 3550 §6.6). The optional reason is checked and dropped.
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    SC   |   PT=BYE=203  |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           SSRC/CSRC                           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   :                              ...                              :
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |     length    |               reason for leaving            ... (opt)
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

struct Bye {
  std::vector<uint32_t> ssrcs;

  // None unless the body holds SC SSRCs and, when more follows, a reason that fits.
  static std::optional<Bye> parse(const CommonHeader& header);
  // Appends the packet, without a reason; at most 31 SSRCs.
  void serialize(Bytes& out) const;
  friend bool operator==(const Bye&, const Bye&) = default;
};

}  // namespace vorn::engine::rtcp
