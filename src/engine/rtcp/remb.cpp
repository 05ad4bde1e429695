#include "engine/rtcp/remb.h"

#include <algorithm>

namespace vorn::engine::rtcp {

namespace {

constexpr uint32_t REMB_IDENTIFIER = 0x52454D42;  // "REMB"
constexpr uint64_t MAX_MANTISSA = (1u << 18) - 1;

}  // namespace

std::optional<Remb> Remb::parse(const CommonHeader& header) {
  if (header.packet_type != PAYLOAD_FEEDBACK || header.count != FMT) return std::nullopt;
  const ByteView body = header.body;
  if (body.size() < 16 || load_be32(body, 8) != REMB_IDENTIFIER) return std::nullopt;
  const size_t ssrc_count = body[12];
  const uint8_t exponent = body[13] >> 2;
  const uint64_t mantissa = load_be32(body, 12) & MAX_MANTISSA;
  if (body.size() < 16 + 4 * ssrc_count) return std::nullopt;
  if (mantissa != 0 && exponent > 0 && (mantissa >> (64 - exponent)) != 0) return std::nullopt;
  Remb remb;
  remb.sender_ssrc = load_be32(body, 0);
  remb.bitrate_bps = mantissa << exponent;
  remb.ssrcs.reserve(ssrc_count);
  for (size_t i = 0; i < ssrc_count; ++i) remb.ssrcs.push_back(load_be32(body, 16 + 4 * i));
  return remb;
}

void Remb::serialize(Bytes& out) const {
  const size_t count = std::min<size_t>(ssrcs.size(), 255);
  uint32_t exponent = 0;
  while ((bitrate_bps >> exponent) > MAX_MANTISSA) ++exponent;
  const auto mantissa = static_cast<uint32_t>(bitrate_bps >> exponent);
  const size_t start = begin_packet(out, FMT, PAYLOAD_FEEDBACK);
  append_be32(out, sender_ssrc);
  append_be32(out, 0);
  append_be32(out, REMB_IDENTIFIER);
  append_be32(out, (static_cast<uint32_t>(count) << 24) | (exponent << 18) | mantissa);
  for (size_t i = 0; i < count; ++i) append_be32(out, ssrcs[i]);
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
