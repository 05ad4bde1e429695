// The transport and media side of EngineConnection. Placeholders until ICE, DTLS, SRTP and
// SCTP are wired in: they keep the sans-IO contract (time only from the caller, output only
// through next_output) and read the negotiated values from ConnectionState::transport.
#include <chrono>

#include "engine/connection_state.h"
#include "engine/engine_connection.h"

namespace vorn::engine {

namespace {

constexpr auto IDLE_WAKE = std::chrono::milliseconds(100);

EngineError unavailable(EngineError::Kind kind, std::string_view what) {
  return {kind, std::string(what) + " not available yet"};
}

}  // namespace

bool EngineConnection::accepts_datagram(const Receive&) const { return false; }

std::expected<void, EngineError> EngineConnection::feed_datagram(const Receive&) { return {}; }

std::expected<void, EngineError> EngineConnection::feed_timeout(Instant now) {
  state_->last_timeout = now;
  return {};
}

std::expected<EngineOutput, EngineError> EngineConnection::next_output() {
  if (!state_->events.empty()) {
    EngineEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return EngineOutput{std::move(event)};
  }
  return EngineOutput{WakeAt{state_->last_timeout.value_or(Instant{}) + IDLE_WAKE}};
}

std::expected<void, EngineError> EngineConnection::send_text(uint16_t, std::string_view) {
  return std::unexpected(unavailable(EngineError::Kind::Channel, "channels are"));
}

std::expected<void, EngineError> EngineConnection::send_binary(uint16_t, std::span<const uint8_t>) {
  return std::unexpected(unavailable(EngineError::Kind::Channel, "channels are"));
}

std::expected<uint16_t, EngineError> EngineConnection::open_channel(std::string_view) {
  return std::unexpected(unavailable(EngineError::Kind::Channel, "channels are"));
}

bool EngineConnection::channel_is_open(uint16_t) const { return false; }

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
