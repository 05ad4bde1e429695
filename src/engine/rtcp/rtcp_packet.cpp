#include "engine/rtcp/rtcp_packet.h"

namespace vorn::engine::rtcp {

namespace {

template <typename Message>
void parse_into(std::vector<RtcpPacket>& packets, const CommonHeader& header) {
  if (auto message = Message::parse(header)) packets.emplace_back(std::move(*message));
}

}  // namespace

std::vector<RtcpPacket> parse_compound(ByteView bytes) {
  std::vector<RtcpPacket> packets;
  while (!bytes.empty()) {
    const auto header = parse_common_header(bytes);
    if (!header) break;
    switch (header->packet_type) {
      case SENDER_REPORT: parse_into<SenderReport>(packets, *header); break;
      case RECEIVER_REPORT: parse_into<ReceiverReport>(packets, *header); break;
      case SOURCE_DESCRIPTION: parse_into<Sdes>(packets, *header); break;
      case GOODBYE: parse_into<Bye>(packets, *header); break;
      case RTP_FEEDBACK:
        if (header->count == Nack::FMT) parse_into<Nack>(packets, *header);
        else if (header->count == TransportFeedback::FMT) parse_into<TransportFeedback>(packets, *header);
        break;
      case PAYLOAD_FEEDBACK:
        if (header->count == Pli::FMT) parse_into<Pli>(packets, *header);
        else if (header->count == Fir::FMT) parse_into<Fir>(packets, *header);
        else if (header->count == Remb::FMT) parse_into<Remb>(packets, *header);
        break;
      default: break;
    }
    bytes = bytes.subspan(header->packet_size);
  }
  return packets;
}

}  // namespace vorn::engine::rtcp
