/*
 * Runs ICE, DTLS, SRTP and SCTP as one state machine without sockets or a clock of its own:
 * callers feed datagrams, times and sends, then drain the poll methods. Non-media datagrams, ticks
 * and sends normally end in pump(), which carries output from layer to layer and leaves the
 * results in transmits_ and events_. When DTLS connects, its keys become the SRTP contexts and the
 * SCTP association may start. negotiated_ holds the last applied values, against which update()
 * detects changes.
 */
#include "engine/transport/transport_stack.h"

#include <algorithm>

namespace vorn::engine::transport {

namespace {

EngineError dtls_error(const dtls::DtlsError& e) { return {EngineError::Kind::Dtls, e.detail}; }

EngineError channel_error(sctp::ChannelError e) {
  return {EngineError::Kind::Channel, std::string(sctp::to_string(e))};
}

// An absent time means no deadline, so the other one wins: none and 5 give 5, 3 and 5 give 3, and
// two absent times give none.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The agent takes its role at construction, so this is called from the initializer list; an
// unsettled role counts as Controlled.
IceRole ice_role(const NegotiatedTransport& n) { return n.ice_role.value_or(IceRole::Controlled); }

}  // namespace

TransportStack::TransportStack(const NegotiatedTransport& negotiated, RandomSource& random)
    : negotiated_(negotiated),
      ice_(ice::IceCredentials{negotiated.local_ufrag, negotiated.local_pwd}, ice_role(negotiated), random) {
  // Resized rather than reserved, because the spans made from these buffers cover their size, not
  // their capacity.
  scratch_.resize(2048);
  media_out_.resize(2048);
  if (negotiated.host_candidate)
    ice_.add_local_candidate(negotiated.host_candidate->address, negotiated.host_candidate->foundation);
  ice_.set_remote_credentials(ice::IceCredentials{negotiated.remote_ufrag, negotiated.remote_pwd});
  for (const RemoteCandidate& c : negotiated.remote_candidates)
    ice_.add_remote_candidate(c.address, c.priority, c.type, c.foundation);

  // Building a DTLS context only fails when OpenSSL cannot allocate; the connection then
  // never comes up and its ICE agent goes quiet.
  if (auto dtls = dtls::DtlsTransport::create(negotiated.certificate)) {
    // If creation failed, dtls_ stays null, which is why the other methods test it before use.
    dtls_ = std::move(*dtls);
    if (negotiated.dtls_role)
      dtls_->set_role(*negotiated.dtls_role);
    dtls_->set_remote_fingerprint(negotiated.remote_fingerprint);
  }
}

TransportStack::~TransportStack() = default;

void TransportStack::update(const NegotiatedTransport& negotiated) {
  // The comparisons here read the previous values, so negotiated_ may be overwritten only after
  // them. Unchanged credentials are not set again, since a change is what signals an ICE restart.
  if (negotiated.remote_ufrag != negotiated_.remote_ufrag || negotiated.remote_pwd != negotiated_.remote_pwd)
    ice_.set_remote_credentials(ice::IceCredentials{negotiated.remote_ufrag, negotiated.remote_pwd});
  for (const RemoteCandidate& c : negotiated.remote_candidates) {
    if (std::find(negotiated_.remote_candidates.begin(), negotiated_.remote_candidates.end(), c) ==
        negotiated_.remote_candidates.end())
      ice_.add_remote_candidate(c.address, c.priority, c.type, c.foundation);
  }
  if (negotiated.host_candidate && !negotiated_.host_candidate)
    ice_.add_local_candidate(negotiated.host_candidate->address, negotiated.host_candidate->foundation);
  if (dtls_) {
    dtls_->set_remote_fingerprint(negotiated.remote_fingerprint);
    // A role is filled in when the constructor had none; one already set is left alone, as the
    // handshake may be running with it.
    if (!dtls_->role() && negotiated.dtls_role)
      dtls_->set_role(*negotiated.dtls_role);
  }
  // Has to precede start_sctp(), which reads the data-channel flag, the ports and the message size
  // from negotiated_.
  negotiated_ = negotiated;
  // A data channel negotiated after DTLS came up starts at once.
  (void)start_sctp(latest_time_seen_);
}

bool TransportStack::accepts(const Receive& input) const { return ice_.accepts(input); }

std::expected<void, EngineError> TransportStack::handle_receive(const Receive& input) {
  const Instant now = input.time;
  switch (input.contents.kind) {
    case DatagramKind::Stun:
      ice_.handle_receive(input);
      break;
    case DatagramKind::Dtls:
      ice_.handle_non_stun(now, input.source);
      // Recorded before pump() runs, so that the handshake's reply has a destination even while
      // ICE has selected no pair.
      dtls_peer_ = input.source;
      // The server side starts when the first DTLS datagram arrives, and the same datagram is then
      // handed over below, so the client's opening flight is not lost. The client side starts in
      // pump() once ICE is up. The New state keeps later datagrams from starting it again.
      if (dtls_ && dtls_->state() == dtls::DtlsTransport::State::New && dtls_->role() == DtlsRole::Server) {
        if (auto started = dtls_->start(now); !started) return std::unexpected(dtls_error(started.error()));
        dtls_started_ = true;
      }
      if (dtls_) dtls_->handle_datagram(now, input.contents.bytes);
      break;
    case DatagramKind::Rtp:
    case DatagramKind::Rtcp:
      ice_.handle_non_stun(now, input.source);
      handle_srtp(input);
      // Media changes nothing that pump() passes on unless the agent woke up from it (what the
      // media session has to give is polled directly); this is the path of almost every
      // datagram, so it skips the pump.
      if (!ice_.has_pending_output()) {
        // Does by hand what pump() would have done first; poll_media_transmit() hands this time to
        // the media session.
        latest_time_seen_ = std::max(latest_time_seen_, now);
        return {};
      }
      break;
  }
  return pump(now);
}

void TransportStack::handle_srtp(const Receive& input) {
  // Media that arrives before DTLS has delivered the keys is dropped, since there is nothing to
  // decrypt it with.
  if (!srtp_in_) return;
  // A packet that does not authenticate (or replays) is dropped here.
  const bool rtp = input.contents.kind == DatagramKind::Rtp;
  auto size = rtp ? srtp_in_->unprotect_rtp(input.contents.bytes, scratch_)
                  : srtp_in_->unprotect_rtcp(input.contents.bytes, scratch_);
  if (!size || !media_) return;
  // A view into scratch_, valid until the next packet is decrypted there.
  const ByteView packet(scratch_.data(), *size);
  if (rtp)
    media_->handle_rtp(input.time, packet);
  else
    media_->handle_rtcp(input.time, packet);
}

// Pulls one media packet, protects it and returns it. Without a media session, keys or a selected
// pair it returns before polling the session, so no packet is taken from it that could not be
// sent.
std::optional<SendDatagram> TransportStack::poll_media_transmit() {
  if (!media_ || !srtp_out_) return std::nullopt;
  const std::optional<SocketAddr> destination = ice_.selected_remote();
  if (!destination) return std::nullopt;
  // SRTCP appends an index that SRTP does not, so the RTCP overhead leaves enough room for either
  // kind. With an overhead of 14, the session may fill 2034 of the 2048 bytes and `data` gets 14
  // bytes more than the packet.
  const size_t overhead = srtp::rtcp_overhead(srtp_out_->profile());
  while (auto packet =
             media_->poll_packet(latest_time_seen_, std::span<uint8_t>(media_out_).first(media_out_.size() - overhead))) {
    Bytes data(packet->size + overhead);
    const ByteView plain(media_out_.data(), packet->size);
    auto size = packet->rtcp ? srtp_out_->protect_rtcp(plain, data) : srtp_out_->protect_rtp(plain, data);
    // Only a packet too short to protect fails; it is dropped.
    if (!size) continue;
    // Shrinks to the protected length, as the buffer was sized for the larger overhead and an RTP
    // packet may end short of it.
    data.resize(*size);
    const SocketAddr source = ice_.selected_local().value_or(SocketAddr{});
    return SendDatagram{source, *destination, std::move(data)};
  }
  return std::nullopt;
}

std::expected<void, EngineError> TransportStack::handle_timeout(Instant now) {
  // The limit counts from the first tick, not from construction: with a first tick at 5 s, a tick
  // at 35 s gives up and one at 34 s does not. Once established_ is set the limit no longer
  // applies, even if ICE drops later.
  if (!first_tick_) first_tick_ = now;
  if (!established_ && now - *first_tick_ >= CONNECT_TIMEOUT) {
    closed_ = true;
    return {};
  }
  ice_.handle_timeout(now);
  if (dtls_ && dtls_started_) dtls_->handle_timeout(now);
  if (media_ && srtp_in_) media_->handle_timeout(now);
  if (sctp_) sctp_->handle_timeout(now);
  return pump(now);
}

// Repeats passes over the layers until one finds nothing, because output of one is input to
// another. When DTLS reports connected, for example, the SCTP association is created, its first
// packets are encrypted and the resulting datagrams are queued, all within one call.
std::expected<void, EngineError> TransportStack::pump(Instant now) {
  // The maximum keeps this time from running backwards: after 120, a call with 100 leaves it at
  // 120.
  latest_time_seen_ = std::max(latest_time_seen_, now);
  bool progress = true;
  while (progress) {
    progress = false;
    while (auto event = ice_.poll_event()) {
      progress = true;
      if (auto* change = std::get_if<ice::IceStateChange>(&*event)) {
        events_.push_back(IceStateChanged{change->state});
        const bool up = change->state == IceConnectionState::Connected || change->state == IceConnectionState::Completed;
        // ice_connected_ latches, so a later reconnect or the step from Connected to Completed
        // does not come through here again.
        if (up && !ice_connected_) {
          ice_connected_ = true;
          if (dtls_ && dtls_->role() == DtlsRole::Client && !dtls_started_) {
            if (auto started = dtls_->start(now); !started) return std::unexpected(dtls_error(started.error()));
            dtls_started_ = true;
          }
        }
      }
    }
    while (auto transmit = ice_.poll_transmit()) {
      progress = true;
      transmits_.push_back(SendDatagram{transmit->source, transmit->destination, std::move(transmit->data)});
    }
    if (dtls_) {
      while (auto event = dtls_->poll_event()) {
        progress = true;
        if (auto* connected = std::get_if<dtls::DtlsConnected>(&*event)) {
          // Creates the SRTP contexts and perhaps sctp_, so application data later in this same
          // drain already finds the association.
          if (auto ok = on_dtls_connected(now, *connected); !ok) return ok;
        } else if (auto* data = std::get_if<dtls::DtlsApplicationData>(&*event)) {
          if (sctp_) sctp_->handle_packet(now, data->data);
        } else if (std::holds_alternative<dtls::DtlsClosed>(*event)) {
          closed_ = true;
        } else if (auto* failed = std::get_if<dtls::DtlsFailed>(&*event)) {
          return std::unexpected(dtls_error(failed->error));
        }
      }
    }
    if (sctp_) {
      // Comes before the DTLS datagrams are drained, so that SCTP packets encrypted here leave in
      // the same pass. A packet polled while DTLS is not connected is discarded.
      while (auto packet = sctp_->poll_packet()) {
        progress = true;
        if (dtls_ && dtls_->is_connected()) (void)dtls_->send_application_data(*packet);
      }
      while (auto event = sctp_->poll_event()) {
        progress = true;
        if (auto* opened = std::get_if<sctp::ChannelOpened>(&*event)) {
          events_.push_back(ChannelOpened{opened->id, std::move(opened->label)});
        } else if (auto* message = std::get_if<sctp::ChannelMessage>(&*event)) {
          events_.push_back(ChannelMessage{message->id, message->binary, std::move(message->data)});
        } else if (auto* closed = std::get_if<sctp::ChannelClosed>(&*event)) {
          events_.push_back(engine::ChannelClosed{closed->id});
        }
      }
    }
    if (dtls_) {
      // The selected pair takes precedence over the latest DTLS source. With neither known, the
      // datagrams stay inside dtls_ and progress is not set, so the outer loop still ends.
      const std::optional<SocketAddr> destination = ice_.selected_remote() ? ice_.selected_remote() : dtls_peer_;
      while (destination) {
        auto datagram = dtls_->poll_datagram();
        if (!datagram) break;
        progress = true;
        const SocketAddr source = ice_.selected_local().value_or(
            negotiated_.host_candidate ? negotiated_.host_candidate->address : SocketAddr{});
        transmits_.push_back(SendDatagram{source, *destination, std::move(*datagram)});
      }
    }
  }
  // Needs both layers, whichever came up last, and is reported once. Coming after the loop, the
  // event is queued behind the ICE state changes that led to it.
  if (!established_ && ice_connected_ && dtls_ && dtls_->is_connected()) {
    established_ = true;
    events_.push_back(ConnectionEstablished{});
  }
  return {};
}

// What the peer sends is protected with its own keys, so the remote pair decrypts and the local
// pair encrypts. Both contexts are built before either is stored, so a refusal leaves the existing
// ones untouched.
std::expected<void, EngineError> TransportStack::on_dtls_connected(Instant now, const dtls::DtlsConnected& keys) {
  auto in = srtp::SrtpContext::create(keys.srtp_profile, keys.remote_master_key, keys.remote_master_salt);
  auto out = srtp::SrtpContext::create(keys.srtp_profile, keys.local_master_key, keys.local_master_salt);
  if (!in || !out)
    return std::unexpected(EngineError{EngineError::Kind::Srtp, "SRTP keys refused: " +
                                                                   std::string(srtp::to_string(!in ? in.error() : out.error()))});
  srtp_in_.emplace(std::move(*in));
  srtp_out_.emplace(std::move(*out));
  return start_sctp(now);
}

// Called both when DTLS connects and when a description is applied, so whichever happens last
// creates the association. Unmet conditions are no error, and an existing association is kept.
std::expected<void, EngineError> TransportStack::start_sctp(Instant now) {
  if (!negotiated_.data_channel || sctp_ || !dtls_ || !dtls_->is_connected()) return {};
  sctp::SctpConfig config;
  config.role = negotiated_.dtls_role.value_or(DtlsRole::Server);
  config.local_port = negotiated_.local_sctp_port;
  config.remote_port = negotiated_.remote_sctp_port;
  config.remote_max_message_size = negotiated_.remote_max_message_size;
  auto association = sctp::SctpAssociation::create(config, now);
  if (!association) return std::unexpected(EngineError{EngineError::Kind::Sctp, association.error()});
  sctp_ = std::move(*association);
  return {};
}

// Queued ICE, DTLS and SCTP datagrams go first; media is protected only when that queue is empty,
// one packet per call.
std::optional<SendDatagram> TransportStack::poll_transmit() {
  if (transmits_.empty()) return poll_media_transmit();
  SendDatagram out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

// The stack's own events go before those of the media session, so a queued ConnectionEstablished
// is delivered ahead of media samples.
std::optional<EngineEvent> TransportStack::poll_event() {
  if (events_.empty()) return media_ ? media_->poll_event() : std::nullopt;
  EngineEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

// The conditions match those in handle_timeout(). A deadline reported for a layer that the tick
// skips would stay due and wake the caller again and again.
std::optional<Instant> TransportStack::poll_timeout() const {
  std::optional<Instant> next = ice_.poll_timeout();
  if (dtls_ && dtls_started_) next = earliest(next, dtls_->poll_timeout());
  if (sctp_) next = earliest(next, sctp_->poll_timeout());
  if (media_ && srtp_in_) next = earliest(next, media_->poll_timeout());
  return next;
}

// The call carries no time of its own, so it pumps with the latest one fed; the resulting
// datagrams are then ready for poll_transmit() on return.
std::expected<void, EngineError> TransportStack::send_text(uint16_t channel, std::string_view text) {
  if (!sctp_) return std::unexpected(channel_error(sctp::ChannelError::NotEstablished));
  if (auto sent = sctp_->send_text(channel, text); !sent) return std::unexpected(channel_error(sent.error()));
  return pump(latest_time_seen_);
}

std::expected<void, EngineError> TransportStack::send_binary(uint16_t channel, ByteView data) {
  if (!sctp_) return std::unexpected(channel_error(sctp::ChannelError::NotEstablished));
  if (auto sent = sctp_->send_binary(channel, data); !sent) return std::unexpected(channel_error(sent.error()));
  return pump(latest_time_seen_);
}

std::expected<uint16_t, EngineError> TransportStack::open_channel(std::string_view label) {
  if (!sctp_) return std::unexpected(channel_error(sctp::ChannelError::NotEstablished));
  auto id = sctp_->open_channel(label);
  if (!id) return std::unexpected(channel_error(id.error()));
  // A failed pump is returned in place of the id, although the association has already accepted
  // the channel.
  if (auto pumped = pump(latest_time_seen_); !pumped) return std::unexpected(pumped.error());
  return *id;
}

bool TransportStack::channel_is_open(uint16_t channel) const { return sctp_ && sctp_->is_channel_open(channel); }

}  // namespace vorn::engine::transport
