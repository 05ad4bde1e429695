#pragma once
// Classification of one received UDP datagram (RFC 7983 demultiplexing, with STUN narrowed to
// first bytes 0 and 1, RTP told from RTCP as in RFC 5761), and the engine's input value built
// from it. Everything here borrows the receive buffer: no copy, no heap allocation. A STUN
// datagram whose frame checks pass keeps that frame, from which the STUN layer makes its view
// (stun::StunMessageView::from_frame) without walking the attributes again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/address.h"
#include "engine/core/bytes.h"
#include "engine/core/stun_frame.h"
#include "engine/core/time.h"
#include "engine/core/transport_types.h"  // Transport

namespace vorn::engine {

enum class DatagramKind : uint8_t { Stun, Dtls, Rtp, Rtcp };

std::string_view to_string(DatagramKind kind);

struct DatagramContents {
  DatagramKind kind = DatagramKind::Stun;
  ByteView bytes;  // the whole datagram
  // Kind Stun only: the frame when it passed parse_stun_frame. STUN without one is no STUN
  // message; a connection takes it only from a known source, and drops it.
  std::optional<StunFrame> stun_frame;
};

// By the first byte:
//
//   0..1     STUN, at least 20 bytes (the RFC 8489 header); with its frame when the rest
//            passes parse_stun_frame
//   20..63   DTLS
//   128..191 RTCP when the second byte is 64..95 or 192..223 (payload types 192..223 with
//            either marker bit), else RTP; at least 3 bytes
//
// Everything else, the empty datagram included, is refused.
std::optional<DatagramContents> parse_datagram(ByteView datagram);

// One received datagram as the program hands it to the engine.
struct Receive {
  Instant time;
  Transport proto = Transport::Udp;
  SocketAddr source;
  // The media socket's local address as the system reports it: with a wildcard bind this is
  // the unspecified address; the ICE agent maps it to its host candidate.
  SocketAddr destination;
  DatagramContents contents;
};

// E.g. "Receive { time: 1234567890ns, proto: Udp, source: 1.2.3.4:5, destination: 0.0.0.0:3478,
// contents: Stun(108 bytes) }".
std::string debug_string(const Receive& input);

}  // namespace vorn::engine
