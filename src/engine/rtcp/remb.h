#pragma once
// Receiver estimated maximum bitrate: application-layer feedback, PSFB (PT 206) FMT 15 with the
// identifier "REMB" (draft-alvestrand-rmcat-remb-03 §2.2).
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=15  |   PT=206      |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source (0)                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Unique identifier 'R' 'E' 'M' 'B'                            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Num SSRC     | BR Exp    |  BR Mantissa (18 bits)            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |   SSRC feedback ...                                           |
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

struct Remb {
  static constexpr uint8_t FMT = 15;
  uint32_t sender_ssrc = 0;
  uint64_t bitrate_bps = 0;
  std::vector<uint32_t> ssrcs;

  // None unless PSFB FMT 15 with the "REMB" identifier, Num SSRC SSRCs present, and a bitrate
  // (mantissa << exponent) that fits 64 bits.
  static std::optional<Remb> parse(const CommonHeader& header);
  // The bitrate is rounded down to what an 18-bit mantissa holds; at most 255 SSRCs.
  void serialize(Bytes& out) const;
  friend bool operator==(const Remb&, const Remb&) = default;
};

}  // namespace vorn::engine::rtcp
