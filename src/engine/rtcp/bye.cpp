#include "engine/rtcp/bye.h"

#include <algorithm>

namespace vorn::engine::rtcp {

std::optional<Bye> Bye::parse(const CommonHeader& header) {
  if (header.packet_type != GOODBYE) return std::nullopt;
  const ByteView body = header.body;
  const size_t ssrcs_size = 4 * size_t{header.count};
  if (body.size() < ssrcs_size) return std::nullopt;
  if (body.size() > ssrcs_size && body.size() - ssrcs_size - 1 < body[ssrcs_size]) return std::nullopt;
  Bye bye;
  bye.ssrcs.reserve(header.count);
  for (size_t i = 0; i < header.count; ++i) bye.ssrcs.push_back(load_be32(body, 4 * i));
  return bye;
}

void Bye::serialize(Bytes& out) const {
  const size_t count = std::min(ssrcs.size(), MAX_COUNT);
  const size_t start = begin_packet(out, static_cast<uint8_t>(count), GOODBYE);
  for (size_t i = 0; i < count; ++i) append_be32(out, ssrcs[i]);
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
