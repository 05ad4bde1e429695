#pragma once
// Source description, RTCP packet type 202 (RFC 3550 §6.5). Only CNAME items are kept.
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    SC   |  PT=SDES=202  |             length            |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                          SSRC/CSRC_1                          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |    type (1)   |     length    |  text ...  (items, then one or more
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  zero bytes up to the next word)
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                          SSRC/CSRC_2 ...                      |
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

inline constexpr uint8_t SDES_CNAME = 1;

struct Sdes {
  struct Chunk {
    uint32_t ssrc = 0;
    std::string cname;  // empty when the chunk has no CNAME item
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  std::vector<Chunk> chunks;

  // None unless every one of the SC chunks is complete and ends with its zero byte(s). Items
  // other than CNAME are skipped; of several CNAMEs the last wins.
  static std::optional<Sdes> parse(const CommonHeader& header);
  // Appends the packet: at most 31 chunks, CNAMEs cut at 255 bytes; an empty CNAME is left out.
  void serialize(Bytes& out) const;
  friend bool operator==(const Sdes&, const Sdes&) = default;
};

}  // namespace vorn::engine::rtcp
