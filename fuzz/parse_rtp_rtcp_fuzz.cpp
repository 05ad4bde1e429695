// Every SRTP-decrypted datagram goes to the RTP or RTCP parser: whatever the bytes, parsing and
// extension lookup must stay within them. Whatever RTCP parses must write back to bytes that
// parse to the same message (NACK: the same set of lost numbers, as its packing may differ;
// transport-wide feedback: also the same statuses once packed afresh), and a feedback builder
// fed any arrivals must write a packet that parses, within its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/rtcp/rtcp_packet.h"
#include "engine/rtp/rtp_packet.h"

namespace {

using namespace vorn::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

// Parsing keeps no more than the packet holds, whatever status count it claims; the statuses
// read out, packed afresh, read back the same and need no more delta bytes.
void check_statuses(const rtcp::TransportFeedback& feedback, size_t input_size) {
  check(feedback.chunks.size() * 2 + feedback.deltas.size() <= input_size);
  const std::vector<rtcp::TransportFeedback::Packet> packets(feedback.packets().begin(), feedback.packets().end());
  check(packets.size() == feedback.status_count);
  const auto packed = rtcp::TransportFeedback::reporting(feedback.sender_ssrc, feedback.media_ssrc, feedback.base_sequence,
                                                         feedback.reference_time, feedback.feedback_count, packets);
  check(std::equal(packed.packets().begin(), packed.packets().end(), packets.begin(), packets.end()));
  check(packed.deltas.size() <= feedback.deltas.size());
  Bytes bytes;
  packed.serialize(bytes);
  const auto reparsed = rtcp::parse_compound(bytes);
  check(reparsed.size() == 1 && std::holds_alternative<rtcp::TransportFeedback>(reparsed[0]));
  check(std::get<rtcp::TransportFeedback>(reparsed[0]) == packed);
}

void round_trip(const rtcp::RtcpPacket& packet, size_t input_size) {
  std::visit(
      [input_size](const auto& message) {
        using Message = std::decay_t<decltype(message)>;
        Bytes bytes;
        message.serialize(bytes);
        const auto reparsed = rtcp::parse_compound(bytes);
        check(reparsed.size() == 1 && std::holds_alternative<Message>(reparsed[0]));
        const auto& again = std::get<Message>(reparsed[0]);
        if constexpr (std::is_same_v<Message, rtcp::Nack>) {
          check(std::set<uint16_t>(message.lost.begin(), message.lost.end()) ==
                std::set<uint16_t>(again.lost.begin(), again.lost.end()));
        } else if constexpr (std::is_same_v<Message, rtcp::TransportFeedback>) {
          check(again == message);
          check_statuses(message, input_size);
        } else {
          check(again == message);
        }
      },
      packet);
}

// Three bytes per arrival: a sequence step (sometimes a long gap) and a signed time step.
void build_feedback(ByteView data) {
  rtcp::TransportFeedbackBuilder builder(1, 2, 3);
  int64_t sequence = 0xFFF0;
  int64_t time_us = 1'000'000;
  for (size_t at = 0; at + 3 <= data.size(); at += 3) {
    sequence += data[at] >= 250 ? int64_t{data[at]} * 100 : 1 + data[at] % 4;
    time_us += int64_t{static_cast<int16_t>(load_be16(data, at + 1))} * 10;
    if (!builder.add_received(sequence, time_us)) break;
  }
  Bytes bytes;
  builder.serialize(bytes);
  if (builder.empty()) return check(bytes.empty());
  check(bytes.size() <= rtcp::TransportFeedbackBuilder::MAX_PACKET_SIZE);
  const auto packets = rtcp::parse_compound(bytes);
  check(packets.size() == 1 && std::holds_alternative<rtcp::TransportFeedback>(packets[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  if (const auto rtp_packet = rtp::RtpPacketView::parse(input)) {
    check(rtp_packet->header_size + rtp_packet->payload.size() <= size);
    for (int id = 0; id < 256; ++id) {
      if (const auto value = rtp_packet->extension(static_cast<uint8_t>(id))) {
        check(value->data() >= data && value->data() + value->size() <= data + size);
      }
    }
  }
  for (const auto& packet : rtcp::parse_compound(input)) round_trip(packet, size);
  build_feedback(input);
  return 0;
}
