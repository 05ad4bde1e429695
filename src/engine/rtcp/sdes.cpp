#include "engine/rtcp/sdes.h"

#include <algorithm>

namespace vorn::engine::rtcp {

std::optional<Sdes> Sdes::parse(const CommonHeader& header) {
  if (header.packet_type != SOURCE_DESCRIPTION) return std::nullopt;
  const ByteView body = header.body;
  Sdes sdes;
  size_t at = 0;
  for (size_t i = 0; i < header.count; ++i) {
    if (body.size() - at < 4) return std::nullopt;
    Chunk chunk;
    chunk.ssrc = load_be32(body, at);
    at += 4;
    while (true) {
      if (at >= body.size()) return std::nullopt;
      const uint8_t type = body[at];
      if (type == 0) {
        // The end item; zero bytes fill up to the next word (the body starts on one).
        at = (at + 4) & ~size_t{3};
        if (at > body.size()) return std::nullopt;
        break;
      }
      if (body.size() - at < 2) return std::nullopt;
      const size_t length = body[at + 1];
      if (body.size() - (at + 2) < length) return std::nullopt;
      if (type == SDES_CNAME) chunk.cname.assign(reinterpret_cast<const char*>(body.data() + at + 2), length);
      at += 2 + length;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

void Sdes::serialize(Bytes& out) const {
  const size_t count = std::min(chunks.size(), MAX_COUNT);
  const size_t start = begin_packet(out, static_cast<uint8_t>(count), SOURCE_DESCRIPTION);
  for (size_t i = 0; i < count; ++i) {
    const Chunk& chunk = chunks[i];
    const size_t chunk_start = out.size();
    append_be32(out, chunk.ssrc);
    if (!chunk.cname.empty()) {
      const size_t length = std::min<size_t>(chunk.cname.size(), 255);
      out.push_back(SDES_CNAME);
      out.push_back(static_cast<uint8_t>(length));
      out.insert(out.end(), chunk.cname.begin(), chunk.cname.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // At least one zero byte ends the item list, then zeros to the next word.
    out.push_back(0);
    while ((out.size() - chunk_start) % 4 != 0) out.push_back(0);
  }
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
