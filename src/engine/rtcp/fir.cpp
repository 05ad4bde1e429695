#include "engine/rtcp/fir.h"

namespace vorn::engine::rtcp {

std::optional<Fir> Fir::parse(const CommonHeader& header) {
  if (header.packet_type != PAYLOAD_FEEDBACK || header.count != FMT) return std::nullopt;
  const ByteView body = header.body;
  if (body.size() < 16) return std::nullopt;
  Fir fir;
  fir.sender_ssrc = load_be32(body, 0);
  for (size_t at = 8; at + 8 <= body.size(); at += 8) {
    fir.entries.push_back({load_be32(body, at), body[at + 4]});
  }
  return fir;
}

void Fir::serialize(Bytes& out) const {
  const size_t start = begin_packet(out, FMT, PAYLOAD_FEEDBACK);
  append_be32(out, sender_ssrc);
  append_be32(out, 0);
  for (const Entry& entry : entries) {
    append_be32(out, entry.ssrc);
    append_be32(out, uint32_t{entry.sequence} << 24);
  }
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
