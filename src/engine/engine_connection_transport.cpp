// The transport and media side of EngineConnection: datagrams go to the transport stack (ICE,
// DTLS, SRTP, SCTP), its outputs come back through next_output. Media samples are not
// packetized yet, so the sample writer refuses writes.
#include <chrono>

#include "engine/connection_state.h"
#include "engine/engine_connection.h"
#include "engine/core/datagram.h"
#include "engine/transport/transport_stack.h"

namespace vorn::engine {

namespace {

constexpr auto IDLE_WAKE = std::chrono::milliseconds(100);

EngineError unavailable(EngineError::Kind kind, std::string_view what) {
  return {kind, std::string(what) + " not available yet"};
}

}  // namespace

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState() = default;

void EngineConnection::transport_negotiated() {
  const transport::NegotiatedTransport& negotiated = state_->transport;
  if (state_->stack) {
    state_->stack->update(negotiated);
    return;
  }
  // ICE needs its role and the remote credentials; both come with the first exchange.
  if (!negotiated.ice_role || negotiated.remote_ufrag.empty()) return;
  state_->stack = std::make_unique<transport::TransportStack>(negotiated, *state_->config.random);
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
  state_->last_timeout = std::max(state_->last_timeout.value_or(input.time), input.time);
  auto fed = state_->stack->handle_receive(input);
  // The peer's close_notify ends the connection.
  if (state_->stack->is_closed()) state_->alive = false;
  return fed;
}

std::expected<void, EngineError> EngineConnection::feed_timeout(Instant now) {
  if (!state_->alive) return {};
  state_->last_timeout = now;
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
  if (!wake) wake = state_->last_timeout ? *state_->last_timeout + IDLE_WAKE : Instant::max();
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

std::expected<void, EngineError> SampleWriter::write_sample(uint8_t, Instant, SampleTime, Bytes) {
  return std::unexpected(unavailable(EngineError::Kind::Media, "sending samples is"));
}

std::expected<void, EngineError> SampleWriter::ask_keyframe(std::optional<Rid>, KeyframeKind) {
  return std::unexpected(unavailable(EngineError::Kind::Media, "key frame requests are"));
}

}  // namespace vorn::engine
