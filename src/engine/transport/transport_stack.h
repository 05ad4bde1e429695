#pragma once
// The transport of one connection: ICE, then DTLS over the selected pair, then SRTP keys and
// SCTP over DTLS. Built lazily from the negotiated values (NegotiatedTransport) once a
// description exchange has settled the roles; driven only through the connection's calls.
//
// Media goes beside SRTP: the connection's media session (engine/media/) takes every decrypted
// RTP and RTCP packet, and the packets it sends are protected here as they are polled, so that
// written samples are packetized only as fast as the caller drains the output.
#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/datagram.h"
#include "engine/dtls/dtls_transport.h"
#include "engine/ice/ice_agent.h"
#include "engine/media/media_session.h"
#include "engine/sctp/sctp_association.h"
#include "engine/srtp/srtp_context.h"
#include "engine/transport/negotiated_transport.h"
#include "engine/types.h"

namespace vorn::engine::transport {

class TransportStack {
 public:
  TransportStack(const NegotiatedTransport& negotiated, RandomSource& random);
  ~TransportStack();

  // Takes over what a newly applied description changed: remote credentials and candidates,
  // the fingerprint, the data channel.
  void update(const NegotiatedTransport& negotiated);
  // The connection's media session, which outlives the stack; none: media are dropped.
  void attach_media(media::MediaSession* media) { media_ = media; }

  bool accepts(const Receive& input) const;
  const ice::IceAgent& ice() const { return ice_; }
  std::expected<void, EngineError> handle_receive(const Receive& input);
  std::expected<void, EngineError> handle_timeout(Instant now);
  // The time a sample written to the media arrived: the program drives a connection only when
  // it has work, so this may be later than anything fed, and the packets it yields are stamped
  // (abs-send-time, report deadlines) no earlier.
  void handle_sample_time(Instant now) { latest_time_seen_ = std::max(latest_time_seen_, now); }

  std::optional<SendDatagram> poll_transmit();
  std::optional<EngineEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  // True once the peer ended DTLS with close_notify, or once the connection gave up coming up.
  bool is_closed() const { return closed_; }

  // A connection that is not up this long after its first tick is given up, so that a browser
  // that never arrives does not keep its client for ever. Browsers give up ICE sooner.
  static constexpr Duration CONNECT_TIMEOUT = std::chrono::seconds(30);

  std::expected<void, EngineError> send_text(uint16_t channel, std::string_view text);
  std::expected<void, EngineError> send_binary(uint16_t channel, ByteView data);
  std::expected<uint16_t, EngineError> open_channel(std::string_view label);
  bool channel_is_open(uint16_t channel) const;

 private:
  std::expected<void, EngineError> pump(Instant now);
  std::expected<void, EngineError> on_dtls_connected(Instant now, const dtls::DtlsConnected& keys);
  std::expected<void, EngineError> start_sctp(Instant now);
  void handle_srtp(const Receive& input);
  std::optional<SendDatagram> poll_media_transmit();

  NegotiatedTransport negotiated_;
  ice::IceAgent ice_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::unique_ptr<sctp::SctpAssociation> sctp_;
  std::optional<srtp::SrtpContext> srtp_in_;
  std::optional<srtp::SrtpContext> srtp_out_;
  std::deque<EngineEvent> events_;
  std::deque<SendDatagram> transmits_;
  // Where DTLS goes before a pair is selected: the source of the latest DTLS datagram.
  std::optional<SocketAddr> dtls_peer_;
  bool dtls_started_ = false;
  bool ice_connected_ = false;
  bool established_ = false;
  bool closed_ = false;
  Instant latest_time_seen_{};  // the latest time fed; sends between feeds are pumped with it
  std::optional<Instant> first_tick_;
  Bytes scratch_;  // decrypted SRTP, reused for every packet
  media::MediaSession* media_ = nullptr;
  Bytes media_out_;  // an unprotected packet of the media session, reused
};

}  // namespace vorn::engine::transport
