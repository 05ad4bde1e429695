#pragma once
// Full intra request, payload-specific feedback (PT 206) with FMT 4 (RFC 5104 §4.3.1). The
// media source SSRC of the header is unused (zero); each entry names a source.
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=4   |    PT=206     |          length               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source (0)                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                              SSRC                             |  one or more
//   | Seq nr.       |    Reserved                                   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

struct Fir {
  static constexpr uint8_t FMT = 4;
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;

  // None unless PSFB FMT 4 with at least one whole 8-byte entry; a partial entry at the end is
  // ignored.
  static std::optional<Fir> parse(const CommonHeader& header);
  void serialize(Bytes& out) const;
  friend bool operator==(const Fir&, const Fir&) = default;
};

}  // namespace vorn::engine::rtcp
