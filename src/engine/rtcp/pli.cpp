#include "engine/rtcp/pli.h"

namespace vorn::engine::rtcp {

std::optional<Pli> Pli::parse(const CommonHeader& header) {
  if (header.packet_type != PAYLOAD_FEEDBACK || header.count != FMT || header.body.size() < 8) return std::nullopt;
  return Pli{load_be32(header.body, 0), load_be32(header.body, 4)};
}

void Pli::serialize(Bytes& out) const {
  const size_t start = begin_packet(out, FMT, PAYLOAD_FEEDBACK);
  append_be32(out, sender_ssrc);
  append_be32(out, media_ssrc);
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
