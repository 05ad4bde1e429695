// The transport and media side of EngineConnection: datagrams go to the transport stack (ICE,
// DTLS, SRTP, SCTP) and through it to the media session; their outputs come back through
// next_output.
#include <algorithm>
#include <chrono>

#include "engine/connection_state.h"
#include "engine/engine_connection.h"
#include "engine/core/datagram.h"
#include "engine/media/media_session.h"
#include "engine/negotiation/direction.h"
#include "engine/transport/transport_stack.h"

namespace vorn::engine {

namespace {

constexpr auto IDLE_WAKE = std::chrono::milliseconds(100);

using negotiation::receives;
using negotiation::sends;

// What the media session needs of the negotiated media sections.
std::vector<media::MediaDescription> media_descriptions(const negotiation::Negotiation& negotiation) {
  std::vector<media::MediaDescription> out;
  for (const negotiation::NegotiatedMedia& m : negotiation.media) {
    if (!m.is_rtp() || m.rejected) continue;
    media::MediaDescription d;
    d.mid = m.mid;
    d.kind = m.media_kind();
    d.receives = receives(m.direction);
    for (uint8_t pt : m.payload_types) {
      for (const CodecParams& c : negotiation.codecs) {
        if (c.payload_type != pt) continue;
        CodecParams params = c;
        if (std::find(m.rtx_for.begin(), m.rtx_for.end(), pt) == m.rtx_for.end()) params.rtx_payload_type.reset();
        d.codecs.push_back(params);
        break;
      }
    }
    d.extensions = m.extensions;
    d.remote_rids = m.remote_rids;
    for (const sdp::SsrcGroup& g : m.remote_ssrc_groups)
      if (g.semantics == "FID" && g.ssrcs.size() == 2) d.remote_repairs.emplace_back(g.ssrcs[1], g.ssrcs[0]);
    for (const sdp::SsrcDescription& s : m.remote_ssrcs) {
      const bool repair = std::any_of(d.remote_repairs.begin(), d.remote_repairs.end(),
                                      [&](const auto& r) { return r.first == s.ssrc; });
      if (!repair) d.remote_ssrcs.push_back(s.ssrc);
    }
    if (m.send && sends(m.direction)) {
      d.send_ssrc = m.send->ssrc;
      d.send_rtx_ssrc = m.send->rtx_ssrc;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState() = default;

void EngineConnection::transport_negotiated() {
  if (!state_->media) {
    media::MediaSessionConfig config;
    config.reorder_window_audio = state_->config.reorder_window_audio;
    config.reorder_window_video = state_->config.reorder_window_video;
    config.send_buffer_audio = state_->config.send_buffer_audio;
    config.send_buffer_video = state_->config.send_buffer_video;
    config.cname = state_->negotiation.cname;
    state_->media = std::make_unique<media::MediaSession>(std::move(config), *state_->config.random);
  }
  state_->media->configure(media_descriptions(state_->negotiation), state_->negotiation.codecs);

  const transport::NegotiatedTransport& negotiated = state_->transport;
  if (state_->stack) {
    state_->stack->update(negotiated);
    return;
  }
  // ICE needs its role and the remote credentials; both come with the first exchange.
  if (!negotiated.ice_role || negotiated.remote_ufrag.empty()) return;
  state_->stack = std::make_unique<transport::TransportStack>(negotiated, *state_->config.random);
  state_->stack->attach_media(state_->media.get());
}

bool EngineConnection::accepts_datagram(const Receive& input) const {
  return state_->stack && state_->stack->accepts(input);
}

std::span<const SocketAddr> EngineConnection::accepted_sources() const {
  if (!state_->stack) return {};
  return state_->stack->ice().accepted_sources();
}

uint64_t accepted_sources_epoch() { return ice::accepted_sources_epoch(); }

std::expected<void, EngineError> EngineConnection::feed_datagram(const Receive& input) {
  if (!state_->alive || !state_->stack) return {};
  state_->latest_time_seen = std::max(state_->latest_time_seen.value_or(input.time), input.time);
  auto fed = state_->stack->handle_receive(input);
  // The peer's close_notify ends the connection.
  if (state_->stack->is_closed()) state_->alive = false;
  return fed;
}

std::expected<void, EngineError> EngineConnection::feed_timeout(Instant now) {
  if (!state_->alive) return {};
  state_->latest_time_seen = now;
  if (!state_->stack) return {};
  auto fed = state_->stack->handle_timeout(now);
  if (state_->stack->is_closed()) state_->alive = false;
  return fed;
}

std::expected<EngineOutput, EngineError> EngineConnection::next_output() {
  if (!state_->events.empty()) {
    EngineEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return EngineOutput{std::move(event)};
  }
  if (!state_->alive) return EngineOutput{WakeAt{Instant::max()}};
  std::optional<Instant> wake;
  if (transport::TransportStack* stack = state_->stack.get()) {
    if (auto datagram = stack->poll_transmit()) return EngineOutput{std::move(*datagram)};
    if (auto event = stack->poll_event()) return EngineOutput{std::move(*event)};
    wake = stack->poll_timeout();
  }
  if (!wake) wake = state_->latest_time_seen ? *state_->latest_time_seen + IDLE_WAKE : Instant::max();
  return EngineOutput{WakeAt{*wake}};
}

std::expected<void, EngineError> EngineConnection::send_text(uint16_t channel, std::string_view text) {
  if (!state_->alive) return std::unexpected(EngineError{EngineError::Kind::Channel, "connection is not alive"});
  if (!state_->stack) return std::unexpected(EngineError{EngineError::Kind::Channel, "not connected"});
  return state_->stack->send_text(channel, text);
}

std::expected<void, EngineError> EngineConnection::send_binary(uint16_t channel, std::span<const uint8_t> data) {
  if (!state_->alive) return std::unexpected(EngineError{EngineError::Kind::Channel, "connection is not alive"});
  if (!state_->stack) return std::unexpected(EngineError{EngineError::Kind::Channel, "not connected"});
  return state_->stack->send_binary(channel, data);
}

std::expected<uint16_t, EngineError> EngineConnection::open_channel(std::string_view label) {
  if (!state_->alive) return std::unexpected(EngineError{EngineError::Kind::Channel, "connection is not alive"});
  if (!state_->stack) return std::unexpected(EngineError{EngineError::Kind::Channel, "not connected"});
  return state_->stack->open_channel(label);
}

bool EngineConnection::channel_is_open(uint16_t channel) const {
  return state_->alive && state_->stack && state_->stack->channel_is_open(channel);
}

std::optional<SampleWriter> EngineConnection::sample_writer(const Mid& mid) {
  for (const auto& m : state_->negotiation.media)
    if (m.mid == mid && m.is_rtp() && !m.rejected) return SampleWriter(*this, mid);
  return std::nullopt;
}

std::span<const CodecParams> SampleWriter::payload_params() const { return connection_->state_->negotiation.codecs; }

std::expected<void, EngineError> SampleWriter::write_sample(uint8_t payload_type, Instant network_time,
                                                            SampleTime time, Bytes payload) {
  ConnectionState& state = *connection_->state_;
  // The SFU writes to every destination without asking whether it is still alive; a sample
  // for a connection that ended goes nowhere, which is no fault of the writer.
  if (!state.alive) return {};
  if (!state.media) return std::unexpected(EngineError{EngineError::Kind::Media, "media " + mid_.str() + " does not send"});
  if (state.stack) state.stack->handle_sample_time(network_time);
  return state.media->write_sample(mid_, payload_type, network_time, time, std::move(payload));
}

std::expected<void, EngineError> SampleWriter::ask_keyframe(std::optional<Rid> rid, KeyframeKind kind) {
  ConnectionState& state = *connection_->state_;
  if (!state.media)
    return std::unexpected(EngineError{EngineError::Kind::Media, "no stream received in media " + mid_.str()});
  return state.media->ask_keyframe(mid_, rid, kind);
}

}  // namespace vorn::engine
