/*
 * Sorts a received datagram by its leading bytes and renders the engine's input as one line for
 * logs or tests. The result of parse_datagram points into the caller's buffer, which must outlive
 * it. A STUN datagram that fails the frame check still comes back as Stun, with an empty frame.
 */
#include "engine/core/datagram.h"

#include <chrono>

namespace vorn::engine {

std::string_view to_string(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::Stun: return "Stun";
    case DatagramKind::Dtls: return "Dtls";
    case DatagramKind::Rtp: return "Rtp";
    case DatagramKind::Rtcp: return "Rtcp";
  }
  return "Unknown";
}

std::optional<DatagramContents> parse_datagram(ByteView datagram) {
  if (datagram.empty()) return std::nullopt;
  const uint8_t first = datagram[0];
  if (first <= 1) {
    if (datagram.size() < STUN_HEADER_SIZE) return std::nullopt;
    return DatagramContents{DatagramKind::Stun, datagram, parse_stun_frame(datagram)};
  }
  if (first >= 20 && first <= 63) return DatagramContents{DatagramKind::Dtls, datagram, std::nullopt};
  if (first >= 128 && first <= 191) {
    // Has to precede the read of the second byte.
    if (datagram.size() < 3) return std::nullopt;
    const uint8_t second = datagram[1];
    // A sender report has 200 here and is RTCP. Payload type 111 shows as 111, or as 239 with the
    // marker bit, and both are RTP.
    const bool rtcp = (second >= 64 && second <= 95) || (second >= 192 && second <= 223);
    return DatagramContents{rtcp ? DatagramKind::Rtcp : DatagramKind::Rtp, datagram, std::nullopt};
  }
  return std::nullopt;
}

std::string debug_string(const Receive& input) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(input.time.time_since_epoch()).count();
  std::string out = "Receive { time: ";
  out += std::to_string(nanos);
  out += "ns, proto: Udp, source: ";
  out += input.source.to_string();
  out += ", destination: ";
  out += input.destination.to_string();
  out += ", contents: ";
  out += to_string(input.contents.kind);
  out += "(";
  out += std::to_string(input.contents.bytes.size());
  out += " bytes) }";
  return out;
}

}  // namespace vorn::engine
