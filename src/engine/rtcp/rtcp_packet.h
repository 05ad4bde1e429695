#pragma once
// Compound RTCP packets (RFC 3550 §6.1) and reduced-size ones (RFC 5506 §3): one or more RTCP
// packets back to back, each with its common header.
#include <variant>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/bye.h"
#include "engine/rtcp/fir.h"
#include "engine/rtcp/nack.h"
#include "engine/rtcp/pli.h"
#include "engine/rtcp/receiver_report.h"
#include "engine/rtcp/remb.h"
#include "engine/rtcp/sdes.h"
#include "engine/rtcp/sender_report.h"
#include "engine/rtcp/transport_feedback.h"

namespace vorn::engine::rtcp {

using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Remb, TransportFeedback>;

// Every packet of a compound or reduced-size (RFC 5506) RTCP packet, in order. Unknown packet types and feedback
// formats are skipped by their length; a known packet whose body does not parse is skipped too; parsing stops at the
// first packet whose common header or length is malformed (the packets before it are kept).
std::vector<RtcpPacket> parse_compound(ByteView bytes);

}  // namespace vorn::engine::rtcp
