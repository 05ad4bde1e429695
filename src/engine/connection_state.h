#pragma once
// What one EngineConnection knows. Negotiation (engine/negotiation/) settles `transport` and
// `negotiation` when a description is applied, on copies that the connection commits only when
// the whole description was accepted, so a refused description leaves the connection as it
// was. The transport stack (engine_connection_transport.cpp) reads `transport` and may write
// only `events`, `alive` and its own members.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "engine/core/address.h"
#include "engine/core/time.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "engine/negotiation/negotiation_state.h"
#include "engine/transport/negotiated_transport.h"
#include "engine/types.h"

namespace vorn::engine {

namespace transport {
class TransportStack;  // engine/transport/transport_stack.h
}
namespace media {
class MediaSession;  // engine/media/media_session.h
}

struct ConnectionState {
  ConnectionState();
  ~ConnectionState();
  EngineConfig config;
  transport::NegotiatedTransport transport;
  negotiation::Negotiation negotiation;
  std::deque<EngineEvent> events;  // handed out by next_output, oldest first
  bool alive = true;
  // The time of the latest feed_timeout, or of a later datagram; the idle wake-up counts from it.
  std::optional<Instant> latest_time_seen;
  // RTP and RTCP of all media; configured from every completed exchange, fed by the stack,
  // which keeps a pointer to it (declared first, so it is destroyed last).
  std::unique_ptr<media::MediaSession> media;
  // ICE, DTLS, SRTP and SCTP; built once an exchange has settled the roles.
  std::unique_ptr<transport::TransportStack> stack;
};

}  // namespace vorn::engine
