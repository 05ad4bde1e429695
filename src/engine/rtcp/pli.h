#pragma once
// Picture loss indication, payload-specific feedback (PT 206) with FMT 1 (RFC 4585 §6.3.1).
// No feedback control information follows the two SSRCs.
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=1   |    PT=206     |          length=2             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#include <cstdint>
#include <optional>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

struct Pli {
  static constexpr uint8_t FMT = 1;
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  // None unless PSFB FMT 1 with both SSRCs; anything after them is ignored.
  static std::optional<Pli> parse(const CommonHeader& header);
  void serialize(Bytes& out) const;
  friend bool operator==(const Pli&, const Pli&) = default;
};

}  // namespace vorn::engine::rtcp
