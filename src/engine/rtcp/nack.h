#pragma once
// Generic NACK, transport-layer feedback (PT 205) with FMT 1 (RFC 4585 §6.2.1).
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=1   |    PT=205     |          length               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |            PID                |             BLP               |  one or more
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Bit i of BLP (least significant first) reports PID + i + 1 lost, modulo 2^16.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

struct Nack {
  static constexpr uint8_t FMT = 1;
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost;

  // `lost` in the order of the items, each item's PID then its BLP bits from the lowest.
  static std::optional<Nack> parse(const CommonHeader& header);
  // Packs `lost` (expected in increasing wrap-aware order, as a receiver finds gaps) into
  // PID+BLP items: a number within 16 after the current PID joins its BLP, any other one
  // starts a new item. Repeats of the PID are dropped.
  void serialize(Bytes& out) const;
  friend bool operator==(const Nack&, const Nack&) = default;
};

}  // namespace vorn::engine::rtcp
