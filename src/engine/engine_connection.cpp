// The negotiation side of EngineConnection: credentials and the host candidate, then offers and
// answers, which engine/negotiation/ works out on copies of the connection's state; a result is
// committed here and handed to the transport. The transport side lives in
// engine_connection_transport.cpp.
#include "engine/engine_connection.h"

#include <algorithm>

#include "engine/connection_state.h"
#include "engine/ice/ice_agent.h"
#include "engine/negotiation/jsep.h"

namespace vorn::engine {

namespace {

// ice-chars (RFC 8839 §5.4): the letters without "w" and "W", then the digits.
constexpr std::string_view ICE_ALPHABET = "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";
constexpr size_t UFRAG_LENGTH = 4;
constexpr size_t PWD_LENGTH = 22;

}  // namespace

EngineConnection::EngineConnection(std::unique_ptr<ConnectionState> state) : state_(std::move(state)) {}
EngineConnection::EngineConnection(EngineConnection&&) noexcept = default;
EngineConnection& EngineConnection::operator=(EngineConnection&&) noexcept = default;
EngineConnection::~EngineConnection() = default;

EngineConnection EngineConnection::build(const EngineConfig& config) { return build_with_certificate(config, nullptr); }

EngineConnection EngineConnection::build_with_certificate(const EngineConfig& config,
                                                          std::shared_ptr<const dtls::Certificate> certificate) {
  auto state = std::make_unique<ConnectionState>();
  state->config = config;
  RandomSource& random = *config.random;
  auto& transport = state->transport;
  transport.local_ufrag = random_text(random, ICE_ALPHABET, UFRAG_LENGTH);
  transport.local_pwd = random_text(random, ICE_ALPHABET, PWD_LENGTH);
  transport.certificate =
      certificate ? std::move(certificate)
                  : std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(random, config.unix_time()));
  state->negotiation = negotiation::start_negotiation(config.codecs, config.header_extensions, random);
  return EngineConnection(std::move(state));
}

bool EngineConnection::is_alive() const { return state_->alive; }
void EngineConnection::disconnect() { state_->alive = false; }
const std::string& EngineConnection::local_ufrag() const { return state_->transport.local_ufrag; }
std::span<const CodecParams> EngineConnection::codec_table() const { return state_->negotiation.codecs; }

std::expected<void, EngineError> EngineConnection::add_host_candidate(const IpAddr& ip, uint16_t port, Transport) {
  if (!ice::usable_host_address(ip))
    return std::unexpected(EngineError{EngineError::Kind::IceBadCandidate, "invalid ip " + ip.to_string()});
  LocalCandidate candidate;
  candidate.address = SocketAddr{ip, port};
  candidate.priority = ice::host_candidate_priority(ip);
  candidate.foundation = std::to_string(state_->config.random->next_u32());
  state_->transport.host_candidate = std::move(candidate);
  return {};
}

void EngineConnection::commit(negotiation::Exchange exchange) {
  state_->transport = std::move(exchange.transport);
  state_->negotiation = std::move(exchange.negotiation);
  for (auto& event : exchange.events) state_->events.push_back(std::move(event));
  transport_negotiated();
}

std::expected<SessionDescription, EngineError> EngineConnection::answer_offer(const SessionDescription& offer) {
  auto answer = negotiation::answer_offer(state_->transport, state_->negotiation, offer);
  if (!answer) return std::unexpected(std::move(answer.error()));
  commit(std::move(answer->exchange));
  return std::move(answer->description);
}

Mid EngineConnection::add_send_media(ChangeSet& changes, MediaKind kind, Direction direction, std::string stream_id,
                                     std::optional<std::string> track_id, std::vector<Rid> simulcast) {
  changes.changes_.media.push_back(negotiation::draw_send_media(state_->negotiation, *state_->config.random, kind,
                                                                direction, std::move(stream_id), std::move(track_id),
                                                                std::move(simulcast)));
  return changes.changes_.media.back().mid;
}

void EngineConnection::add_channel(ChangeSet& changes) {
  if (changes.changes_.channel_mid) return;
  changes.changes_.channel_mid = negotiation::draw_mid(state_->negotiation, *state_->config.random);
}

std::optional<std::pair<SessionDescription, PendingOffer>> EngineConnection::make_offer(ChangeSet changes) {
  const auto& media = state_->negotiation.media;
  const bool has_channel = std::any_of(media.begin(), media.end(), [](const auto& m) {
    return m.kind == negotiation::SectionKind::Application && !m.rejected;
  });
  if (has_channel) changes.changes_.channel_mid.reset();
  if (changes.empty()) return std::nullopt;

  auto offer = negotiation::make_offer(state_->transport, state_->negotiation, changes.changes_);
  PendingOffer pending;
  pending.offer_id_ = offer.offer_id;
  pending.mids_ = std::move(offer.mids);
  pending.changes_ = std::move(changes.changes_);
  return std::pair{std::move(offer.description), std::move(pending)};
}

std::expected<void, EngineError> EngineConnection::complete_offer(PendingOffer pending,
                                                                  const SessionDescription& answer) {
  auto exchange =
      negotiation::complete_offer(state_->transport, state_->negotiation, pending.offer_id_, pending.changes_, answer);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  commit(std::move(*exchange));
  return {};
}

}  // namespace vorn::engine
