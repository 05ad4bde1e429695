#include "engine/rtcp/receiver_report.h"

#include <algorithm>

namespace vorn::engine::rtcp {

std::optional<ReceiverReport> ReceiverReport::parse(const CommonHeader& header) {
  const ByteView body = header.body;
  if (header.packet_type != RECEIVER_REPORT) return std::nullopt;
  if (body.size() < 4 + header.count * REPORT_BLOCK_SIZE) return std::nullopt;
  ReceiverReport report;
  report.sender_ssrc = load_be32(body, 0);
  report.reports.reserve(header.count);
  for (size_t i = 0; i < header.count; ++i) {
    report.reports.push_back(*parse_report_block(body.subspan(4 + i * REPORT_BLOCK_SIZE)));
  }
  return report;
}

void ReceiverReport::serialize(Bytes& out) const {
  const size_t blocks = std::min(reports.size(), MAX_COUNT);
  const size_t start = begin_packet(out, static_cast<uint8_t>(blocks), RECEIVER_REPORT);
  append_be32(out, sender_ssrc);
  for (size_t i = 0; i < blocks; ++i) append_report_block(out, reports[i]);
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
