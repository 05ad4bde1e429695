#include "engine/rtcp/report_block.h"

#include <algorithm>

namespace vorn::engine::rtcp {

namespace {

constexpr int32_t MAX_CUMULATIVE_LOST = 0x7FFFFF;
constexpr int32_t MIN_CUMULATIVE_LOST = -0x800000;

}  // namespace

std::optional<ReportBlock> parse_report_block(ByteView at24) {
  if (at24.size() < REPORT_BLOCK_SIZE) return std::nullopt;
  ReportBlock block;
  block.ssrc = load_be32(at24, 0);
  block.fraction_lost = at24[4];
  const uint32_t lost = load_be32(at24, 4) & 0xFFFFFF;
  // Sign-extend the 24-bit field: a sender may count duplicates beyond the losses.
  block.cumulative_lost = (lost & 0x800000) != 0 ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  block.extended_highest_sequence = load_be32(at24, 8);
  block.jitter = load_be32(at24, 12);
  block.last_sender_report = load_be32(at24, 16);
  block.delay_since_last_sender_report = load_be32(at24, 20);
  return block;
}

void append_report_block(Bytes& out, const ReportBlock& block) {
  append_be32(out, block.ssrc);
  const int32_t lost = std::clamp(block.cumulative_lost, MIN_CUMULATIVE_LOST, MAX_CUMULATIVE_LOST);
  append_be32(out, (uint32_t{block.fraction_lost} << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
  append_be32(out, block.extended_highest_sequence);
  append_be32(out, block.jitter);
  append_be32(out, block.last_sender_report);
  append_be32(out, block.delay_since_last_sender_report);
}

}  // namespace vorn::engine::rtcp
