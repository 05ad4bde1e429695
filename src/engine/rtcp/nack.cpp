#include "engine/rtcp/nack.h"

namespace vorn::engine::rtcp {

std::optional<Nack> Nack::parse(const CommonHeader& header) {
  if (header.packet_type != RTP_FEEDBACK || header.count != FMT) return std::nullopt;
  const ByteView body = header.body;
  if (body.size() < 8) return std::nullopt;
  Nack nack;
  nack.sender_ssrc = load_be32(body, 0);
  nack.media_ssrc = load_be32(body, 4);
  for (size_t at = 8; at + 4 <= body.size(); at += 4) {
    const uint16_t pid = load_be16(body, at);
    const uint16_t blp = load_be16(body, at + 2);
    nack.lost.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if ((blp >> bit) & 1) nack.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

void Nack::serialize(Bytes& out) const {
  const size_t start = begin_packet(out, FMT, RTP_FEEDBACK);
  append_be32(out, sender_ssrc);
  append_be32(out, media_ssrc);
  size_t i = 0;
  while (i < lost.size()) {
    const uint16_t pid = lost[i++];
    uint16_t blp = 0;
    while (i < lost.size()) {
      // Unsigned 16-bit distance, so a run across 0xFFFF -> 0 stays in one item.
      const uint16_t distance = static_cast<uint16_t>(lost[i] - pid);
      if (distance > 16) break;
      if (distance > 0) blp = static_cast<uint16_t>(blp | (1u << (distance - 1)));
      ++i;
    }
    append_be16(out, pid);
    append_be16(out, blp);
  }
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
