#include "engine/rtcp/sender_report.h"

#include <algorithm>

namespace vorn::engine::rtcp {

namespace {

constexpr size_t SENDER_INFO_SIZE = 24;  // SSRC, NTP time, RTP timestamp, two counts

}  // namespace

std::optional<SenderReport> SenderReport::parse(const CommonHeader& header) {
  const ByteView body = header.body;
  if (header.packet_type != SENDER_REPORT) return std::nullopt;
  if (body.size() < SENDER_INFO_SIZE + header.count * REPORT_BLOCK_SIZE) return std::nullopt;
  SenderReport report;
  report.sender_ssrc = load_be32(body, 0);
  report.ntp_time = load_be64(body, 4);
  report.rtp_timestamp = load_be32(body, 12);
  report.packet_count = load_be32(body, 16);
  report.octet_count = load_be32(body, 20);
  report.reports.reserve(header.count);
  for (size_t i = 0; i < header.count; ++i) {
    report.reports.push_back(*parse_report_block(body.subspan(SENDER_INFO_SIZE + i * REPORT_BLOCK_SIZE)));
  }
  return report;
}

void SenderReport::serialize(Bytes& out) const {
  const size_t blocks = std::min(reports.size(), MAX_COUNT);
  const size_t start = begin_packet(out, static_cast<uint8_t>(blocks), SENDER_REPORT);
  append_be32(out, sender_ssrc);
  append_be32(out, static_cast<uint32_t>(ntp_time >> 32));
  append_be32(out, static_cast<uint32_t>(ntp_time));
  append_be32(out, rtp_timestamp);
  append_be32(out, packet_count);
  append_be32(out, octet_count);
  for (size_t i = 0; i < blocks; ++i) append_report_block(out, reports[i]);
  end_packet(out, start);
}

}  // namespace vorn::engine::rtcp
