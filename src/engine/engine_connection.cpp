// Negotiation of an EngineConnection: credentials, the host candidate, offers and answers
// (RFC 8829 JSEP with BUNDLE, RFC 8843). The payload numbering and the writing of own
// descriptions are in engine/negotiation/. Reading the remote transport
// values is in engine/transport/remote_transport.cpp; the transport side of the connection
// lives in engine_connection_transport.cpp.
#include "engine/engine_connection.h"

#include <algorithm>

#include "engine/connection_state.h"
#include "engine/negotiation/direction.h"
#include "engine/negotiation/own_description.h"
#include "engine/negotiation/payload_numbering.h"
#include "engine/transport/remote_transport.h"
#include <fmt/format.h>

namespace vorn::engine {

namespace {

using sdp::MediaDescription;
using sdp::MediaType;
using sdp::SetupRole;
using namespace negotiation;

// ice-chars (RFC 8839 §5.4): the letters without "w" and "W", then the digits.
constexpr std::string_view ICE_ALPHABET = "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";
constexpr std::string_view MID_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t UFRAG_LENGTH = 4;
constexpr size_t PWD_LENGTH = 22;
constexpr size_t MID_LENGTH = 4;
constexpr size_t TRACK_ID_LENGTH = 16;
constexpr size_t CNAME_LENGTH = 16;
// RFC 8445 §5.1.2.1: type preference 126 for host, local preference by address family.
constexpr uint32_t HOST_TYPE_PREFERENCE = 126;
constexpr uint32_t LOCAL_PREFERENCE_V4 = 65534;
constexpr uint32_t LOCAL_PREFERENCE_V6 = 65535;

std::string random_text(RandomSource& random, std::string_view alphabet, size_t length) {
  std::string out(length, ' ');
  for (auto& c : out) c = alphabet[random.uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

EngineError remote_sdp(std::string reason) { return {EngineError::Kind::RemoteSdp, std::move(reason)}; }

SectionKind section_kind(MediaType type) {
  switch (type) {
    case MediaType::Audio: return SectionKind::Audio;
    case MediaType::Video: return SectionKind::Video;
    default: return SectionKind::Application;
  }
}

bool refused_host_address(const IpAddr& ip) {
  auto o = ip.octets();
  if (ip.is_v4()) {
    const bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
    const bool link_local = o[0] == 169 && o[1] == 254;
    const bool multicast = (o[0] & 0xF0) == 224;
    return ip.is_unspecified() || broadcast || link_local || multicast;
  }
  return ip.is_unspecified() || o[0] == 0xFF;
}

// The header extensions of a new media of our own offer: our ids, except where the session
// already uses another id for the URI (RFC 8285 §5: one id per URI within a BUNDLE group).
std::vector<std::pair<uint8_t, std::string>> offer_extensions(const Negotiation& neg,
                                                              const std::vector<NegotiatedMedia>& sections,
                                                              MediaKind kind) {
  std::vector<std::pair<uint8_t, std::string>> out;
  auto id_in_session = [&](std::string_view uri) -> std::optional<uint8_t> {
    for (const auto& m : sections)
      for (const auto& [id, u] : m.extensions)
        if (u == uri) return id;
    return std::nullopt;
  };
  auto id_used = [&](uint8_t id, std::string_view uri) {
    for (const auto& m : sections)
      for (const auto& [i, u] : m.extensions)
        if (i == id && u != uri) return true;
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == id; });
  };
  for (const auto& [fixed_id, uri] : neg.header_extensions) {
    if (!header_extension_applies(uri, kind)) continue;
    uint8_t id = id_in_session(uri).value_or(fixed_id);
    if (id_used(id, uri)) {
      for (uint8_t candidate = 1; candidate <= 14; ++candidate)
        if (!id_used(candidate, uri)) {
          id = candidate;
          break;
        }
    }
    out.emplace_back(id, uri);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sections of an own offer: the connection's media, then the change set's.
std::vector<NegotiatedMedia> offered_sections(const Negotiation& neg, const ChangeSet::AddMedia* media, size_t count,
                                              std::optional<Mid> channel_mid) {
  std::vector<NegotiatedMedia> sections = neg.media;
  for (size_t i = 0; i < count; ++i) {
    const auto& add = media[i];
    NegotiatedMedia m;
    m.mid = add.mid;
    m.kind = add.kind == MediaKind::Video ? SectionKind::Video : SectionKind::Audio;
    m.intent = add.direction;
    m.direction = add.direction;
    m.own = true;
    m.send = SendStream{add.stream_id, add.track_id, add.ssrc, add.rtx_ssrc, add.simulcast};
    m.payload_types = all_payloads(neg, add.kind, m.rtx_for);
    m.extensions = offer_extensions(neg, sections, add.kind);
    sections.push_back(std::move(m));
  }
  if (channel_mid) {
    NegotiatedMedia m;
    m.mid = *channel_mid;
    m.kind = SectionKind::Application;
    m.intent = Direction::SendRecv;
    m.direction = Direction::SendRecv;
    m.own = true;
    sections.push_back(std::move(m));
  }
  return sections;
}

void note_remote_media(NegotiatedMedia& m, const MediaDescription& section, Negotiation& neg) {
  m.remote_rids = section.simulcast ? section.simulcast->send : std::vector<Rid>{};
  m.remote_ssrcs = section.ssrcs;
  m.remote_ssrc_groups = section.ssrc_groups;
  m.remote_msid = section.msid;
  for (const auto& s : section.ssrcs) neg.used_ssrcs.insert(s.ssrc);
}

void mark_rejected(NegotiatedMedia& m, const MediaDescription& section) {
  m.rejected = true;
  m.direction = Direction::Inactive;
  m.rejected_media = section.media;
  m.rejected_protocol = section.protocol;
  if (section.is_rtp() && !section.payloads.empty())
    m.rejected_format = std::to_string(section.payloads.front().params.payload_type);
  else if (!section.formats.empty())
    m.rejected_format = section.formats.front();
  else
    m.rejected_format = "0";
}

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
  auto& neg = state->negotiation;
  neg.codecs = config.codecs;
  neg.rtx_fixed.assign(neg.codecs.size(), false);
  neg.header_extensions = config.header_extensions;
  neg.cname = random_text(random, TOKEN_ALPHABET, CNAME_LENGTH);
  // Below 2^63, as RFC 3264 §5 recommends for the session id.
  neg.session_id = random.next_u64() >> 1;
  return EngineConnection(std::move(state));
}

bool EngineConnection::is_alive() const { return state_->alive; }
void EngineConnection::disconnect() { state_->alive = false; }
const std::string& EngineConnection::local_ufrag() const { return state_->transport.local_ufrag; }
std::span<const CodecParams> EngineConnection::codec_table() const { return state_->negotiation.codecs; }

std::expected<void, EngineError> EngineConnection::add_host_candidate(const IpAddr& ip, uint16_t port, Transport) {
  if (refused_host_address(ip))
    return std::unexpected(EngineError{EngineError::Kind::IceBadCandidate, "invalid ip " + ip.to_string()});
  const uint32_t local_preference = ip.is_v4() ? LOCAL_PREFERENCE_V4 : LOCAL_PREFERENCE_V6;
  constexpr uint32_t COMPONENT = 1;
  LocalCandidate candidate;
  candidate.address = SocketAddr{ip, port};
  candidate.priority = (HOST_TYPE_PREFERENCE << 24) + (local_preference << 8) + (256 - COMPONENT);
  candidate.foundation = std::to_string(state_->config.random->next_u32());
  state_->transport.host_candidate = std::move(candidate);
  return {};
}

std::expected<SessionDescription, EngineError> EngineConnection::answer_offer(const SessionDescription& offer) {
  if (offer.media.empty()) return std::unexpected(remote_sdp("No m-lines in offer"));
  transport::NegotiatedTransport transport = state_->transport;
  Negotiation neg = state_->negotiation;
  std::vector<EngineEvent> events;

  if (offer.media.size() < neg.media.size())
    return std::unexpected(remote_sdp(fmt::format("the offer has {} m-lines, fewer than the {} negotiated before",
                                                  offer.media.size(), neg.media.size())));
  const std::vector<Mid>* bundle = offer.bundle_groups.empty() ? nullptr : &offer.bundle_groups.front();
  std::vector<bool> accepted(offer.media.size(), false);
  bool channel_seen = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (!m.mid) return std::unexpected(remote_sdp(fmt::format("m-line {} has no a=mid", i)));
    if (i < neg.media.size()) {
      const auto& known = neg.media[i];
      // RFC 8829 §5.2.2: only a rejected m-line may be recycled under a new mid.
      if (known.mid != *m.mid && !known.rejected)
        return std::unexpected(remote_sdp(
            fmt::format("m-line {} has a=mid:{} where a=mid:{} was negotiated", i, m.mid->view(), known.mid.view())));
      if (!known.rejected && m.type != MediaType::Other && section_kind(m.type) != known.kind)
        return std::unexpected(remote_sdp(fmt::format("m-line {} (mid {}) changed its media kind", i, m.mid->view())));
    }
    const bool in_bundle = bundle && std::find(bundle->begin(), bundle->end(), *m.mid) != bundle->end();
    bool accept = (!m.is_rejected() || (m.bundle_only && in_bundle)) && m.type != MediaType::Other;
    if (accept && bundle) accept = in_bundle;
    // One SCTP association per connection (RFC 8841 §5): a second data-channel section is refused.
    if (accept && m.type == MediaType::Application) {
      accept = !channel_seen;
      channel_seen = true;
    }
    accepted[i] = accept;
  }

  if (auto read = transport::read_remote_transport(offer, accepted, transport); !read)
    return std::unexpected(read.error());
  if (!transport.dtls_role) {
    // RFC 8842 §5.3: the answerer is active only when the offerer insists on being passive.
    std::optional<SetupRole> offered;
    for (size_t i = 0; i < offer.media.size() && !offered; ++i)
      if (accepted[i]) offered = offer.media[i].setup;
    transport.dtls_role = offered == SetupRole::Passive ? DtlsRole::Client : DtlsRole::Server;
  }
  if (!transport.ice_role) transport.ice_role = IceRole::Controlled;

  lock_payload_numbers(neg, offer, accepted);

  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& section = offer.media[i];
    neg.used_mids.insert(section.mid->str());
    if (i == neg.media.size() || neg.media[i].mid != *section.mid) {
      NegotiatedMedia fresh;
      fresh.mid = *section.mid;
      fresh.kind = section.type == MediaType::Other ? SectionKind::Audio : section_kind(section.type);
      fresh.intent = fresh.kind == SectionKind::Application ? Direction::SendRecv : Direction::RecvOnly;
      if (i == neg.media.size())
        neg.media.push_back(std::move(fresh));
      else
        neg.media[i] = std::move(fresh);
    }
    NegotiatedMedia& m = neg.media[i];
    if (!accepted[i]) {
      mark_rejected(m, section);
      continue;
    }
    m.kind = section_kind(section.type);
    m.rejected = false;
    if (m.kind == SectionKind::Application) {
      m.direction = Direction::SendRecv;
      transport.data_channel = true;
      transport.remote_sctp_port = section.sctp_port.value_or(SCTP_PORT);
      transport.remote_max_message_size = section.max_message_size.value_or(65536);
      continue;
    }
    matching_payloads(neg, section, m.media_kind(), m.payload_types, m.rtx_for);
    if (m.payload_types.empty()) {
      // Nothing of ours decodes or carries this media: refuse it rather than answer with a
      // codec the browser did not offer (RFC 8829 §5.3.1).
      mark_rejected(m, section);
      continue;
    }
    m.extensions.clear();
    for (const auto& [id, uri] : neg.header_extensions) {
      if (!header_extension_applies(uri, m.media_kind())) continue;
      for (const auto& e : section.extmaps)
        if (e.uri == uri) {
          m.extensions.emplace_back(static_cast<uint8_t>(e.id), uri);
          break;
        }
    }
    std::sort(m.extensions.begin(), m.extensions.end());
    m.direction = answer_direction(m.intent, section.direction);
    note_remote_media(m, section, neg);
    if (!m.own && !m.announced && sends(section.direction)) {
      m.announced = true;
      events.push_back(MediaAnnounced{m.mid, m.media_kind(), section.direction, m.remote_rids});
    }
  }
  // An own offer made before this one can no longer be completed (RFC 8829 §4.1.10).
  neg.current_offer = 0;

  SessionDescription answer = describe(transport, neg, neg.media, false);
  state_->transport = std::move(transport);
  state_->negotiation = std::move(neg);
  for (auto& event : events) state_->events.push_back(std::move(event));
  transport_negotiated();
  return answer;
}

Mid EngineConnection::add_send_media(ChangeSet& changes, MediaKind kind, Direction direction, std::string stream_id,
                                     std::optional<std::string> track_id, std::vector<Rid> simulcast) {
  RandomSource& random = *state_->config.random;
  Negotiation& neg = state_->negotiation;
  ChangeSet::AddMedia media;
  for (;;) {
    auto mid = random_text(random, MID_ALPHABET, MID_LENGTH);
    if (neg.used_mids.insert(mid).second) {
      media.mid = *Mid::from(mid);
      break;
    }
  }
  auto draw_ssrc = [&] {
    for (;;) {
      uint32_t ssrc = random.next_u32();
      if (ssrc != 0 && neg.used_ssrcs.insert(ssrc).second) return ssrc;
    }
  };
  media.kind = kind;
  media.direction = direction;
  media.stream_id = std::move(stream_id);
  media.track_id = track_id ? std::move(*track_id) : random_text(random, TOKEN_ALPHABET, TRACK_ID_LENGTH);
  media.simulcast = std::move(simulcast);
  media.ssrc = draw_ssrc();
  if (kind == MediaKind::Video) media.rtx_ssrc = draw_ssrc();
  changes.media_.push_back(std::move(media));
  return changes.media_.back().mid;
}

void EngineConnection::add_channel(ChangeSet& changes) {
  if (changes.add_channel_) return;
  RandomSource& random = *state_->config.random;
  for (;;) {
    auto mid = random_text(random, MID_ALPHABET, MID_LENGTH);
    if (state_->negotiation.used_mids.insert(mid).second) {
      changes.channel_mid_ = *Mid::from(mid);
      break;
    }
  }
  changes.add_channel_ = true;
}

std::optional<std::pair<SessionDescription, PendingOffer>> EngineConnection::make_offer(ChangeSet changes) {
  Negotiation& neg = state_->negotiation;
  const bool has_channel = std::any_of(neg.media.begin(), neg.media.end(),
                                       [](const auto& m) { return m.kind == SectionKind::Application && !m.rejected; });
  if (has_channel) changes.add_channel_ = false;
  if (changes.empty()) return std::nullopt;

  auto sections = offered_sections(neg, changes.media_.data(), changes.media_.size(),
                                   changes.add_channel_ ? std::optional<Mid>(changes.channel_mid_) : std::nullopt);
  if (!state_->transport.ice_role) state_->transport.ice_role = IceRole::Controlling;
  PendingOffer pending;
  pending.offer_id_ = ++neg.offers_made;
  neg.current_offer = pending.offer_id_;
  for (const auto& s : sections) pending.mids_.push_back(s.mid);
  SessionDescription offer = describe(state_->transport, neg, sections, true);
  pending.changes_ = std::move(changes);
  return std::pair{std::move(offer), std::move(pending)};
}

std::expected<void, EngineError> EngineConnection::complete_offer(PendingOffer pending,
                                                                  const SessionDescription& answer) {
  if (pending.offer_id_ == 0 || pending.offer_id_ != state_->negotiation.current_offer)
    return std::unexpected(
        EngineError{EngineError::Kind::Negotiation, "the answer is for an offer that is no longer current"});
  transport::NegotiatedTransport transport = state_->transport;
  Negotiation neg = state_->negotiation;
  std::vector<EngineEvent> events;

  const auto& changes = pending.changes_;
  auto sections = offered_sections(neg, changes.media_.data(), changes.media_.size(),
                                   changes.add_channel_ ? std::optional<Mid>(changes.channel_mid_) : std::nullopt);
  if (answer.media.size() != sections.size())
    return std::unexpected(
        remote_sdp(fmt::format("the answer has {} m-lines, the offer had {}", answer.media.size(), sections.size())));
  std::vector<bool> accepted(answer.media.size(), false);
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const auto& m = answer.media[i];
    if (m.mid && *m.mid != sections[i].mid)
      return std::unexpected(remote_sdp(fmt::format("m-line {} of the answer has a=mid:{}, the offer a=mid:{}", i,
                                                    m.mid->view(), sections[i].mid.view())));
    accepted[i] = !m.is_rejected() && !sections[i].rejected && m.type != MediaType::Other &&
                  section_kind(m.type) == sections[i].kind;
  }
  if (auto read = transport::read_remote_transport(answer, accepted, transport); !read)
    return std::unexpected(read.error());
  if (!transport.dtls_role) {
    std::optional<SetupRole> answered;
    for (size_t i = 0; i < answer.media.size() && !answered; ++i)
      if (accepted[i]) answered = answer.media[i].setup;
    if (answered == SetupRole::ActPass) return std::unexpected(remote_sdp("the answer has a=setup:actpass"));
    // RFC 4145 §4: an answer without a=setup is active.
    transport.dtls_role = answered == SetupRole::Passive ? DtlsRole::Client : DtlsRole::Server;
  }
  if (!transport.ice_role) transport.ice_role = IceRole::Controlling;

  lock_payload_numbers(neg, answer, accepted);

  for (size_t i = 0; i < answer.media.size(); ++i) {
    const auto& section = answer.media[i];
    NegotiatedMedia& m = sections[i];
    if (!accepted[i]) {
      if (!m.rejected) mark_rejected(m, section);
      continue;
    }
    if (m.kind == SectionKind::Application) {
      transport.data_channel = true;
      transport.remote_sctp_port = section.sctp_port.value_or(SCTP_PORT);
      transport.remote_max_message_size = section.max_message_size.value_or(65536);
      continue;
    }
    std::vector<uint8_t> offered = m.payload_types;
    matching_payloads(neg, section, m.media_kind(), m.payload_types, m.rtx_for);
    std::erase_if(m.payload_types,
                  [&](uint8_t pt) { return std::find(offered.begin(), offered.end(), pt) == offered.end(); });
    if (m.payload_types.empty()) {
      mark_rejected(m, section);
      continue;
    }
    std::vector<std::pair<uint8_t, std::string>> extensions;
    for (const auto& [id, uri] : m.extensions)
      for (const auto& e : section.extmaps)
        if (e.uri == uri) {
          extensions.emplace_back(static_cast<uint8_t>(e.id), uri);
          break;
        }
    std::sort(extensions.begin(), extensions.end());
    m.extensions = std::move(extensions);
    m.direction = answer_direction(m.intent, section.direction);
    note_remote_media(m, section, neg);
    if (!m.own && !m.announced && sends(section.direction)) {
      m.announced = true;
      events.push_back(MediaAnnounced{m.mid, m.media_kind(), section.direction, m.remote_rids});
    }
  }
  neg.media = std::move(sections);
  neg.current_offer = 0;
  state_->transport = std::move(transport);
  state_->negotiation = std::move(neg);
  for (auto& event : events) state_->events.push_back(std::move(event));
  transport_negotiated();
  return {};
}

}  // namespace vorn::engine
