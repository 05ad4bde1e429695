#include "engine/negotiation/jsep.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/negotiation/direction.h"
#include "engine/negotiation/own_description.h"
#include "engine/negotiation/payload_numbering.h"
#include "engine/rtp/header_extensions.h"
#include "engine/transport/remote_transport.h"

namespace vorn::engine::negotiation {

namespace {

using sdp::MediaDescription;
using sdp::MediaType;
using sdp::SessionDescription;
using sdp::SetupRole;
using transport::NegotiatedTransport;

// RFC 8841 §6.1: an absent a=max-message-size means 64 KiB.
constexpr uint32_t DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 65536;

EngineError remote_sdp(std::string reason) { return {EngineError::Kind::RemoteSdp, std::move(reason)}; }

SectionKind section_kind(MediaType type) {
  switch (type) {
    case MediaType::Audio: return SectionKind::Audio;
    case MediaType::Video: return SectionKind::Video;
    default: return SectionKind::Application;
  }
}

// The header extensions of a new media of our own offer: our ids, except where the session
// already uses another id for the URI (RFC 8285 §5: one id per URI within a BUNDLE group).
std::vector<HeaderExtension> offer_extensions(const Negotiation& neg, const std::vector<NegotiatedMedia>& sections,
                                              MediaKind kind) {
  std::vector<HeaderExtension> out;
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

// The sections of an own offer: the connection's media, then the change set's.
std::vector<NegotiatedMedia> offered_sections(const Negotiation& neg, const OfferChanges& changes) {
  std::vector<NegotiatedMedia> sections = neg.media;
  for (const auto& add : changes.media) {
    NegotiatedMedia m;
    m.mid = add.mid;
    m.kind = add.kind == MediaKind::Video ? SectionKind::Video : SectionKind::Audio;
    m.intent = add.direction;
    m.direction = add.direction;
    m.own = true;
    m.send = SendIdentity{add.stream_id, add.track_id, add.ssrc, add.rtx_ssrc, add.simulcast};
    m.payload_types = all_payloads(neg, add.kind, m.rtx_for);
    m.extensions = offer_extensions(neg, sections, add.kind);
    sections.push_back(std::move(m));
  }
  if (changes.channel_mid) {
    NegotiatedMedia m;
    m.mid = *changes.channel_mid;
    m.kind = SectionKind::Application;
    m.intent = Direction::SendRecv;
    m.direction = Direction::SendRecv;
    m.own = true;
    sections.push_back(std::move(m));
  }
  return sections;
}

enum class RemoteRole : uint8_t { Offer, Answer };

// The DTLS role, settled by the first exchange (RFC 8842 §5.3 for an answerer: active only when
// the offerer insists on being passive; RFC 4145 §4: an answer without a=setup is active), and
// the ICE role (RFC 8445 §6.1.1: the side that offered first controls).
std::expected<void, EngineError> settle_roles(const SessionDescription& remote, const std::vector<bool>& accepted,
                                              RemoteRole role, NegotiatedTransport& transport) {
  if (!transport.dtls_role) {
    std::optional<SetupRole> setup;
    for (size_t i = 0; i < remote.media.size() && !setup; ++i)
      if (accepted[i]) setup = remote.media[i].setup;
    if (role == RemoteRole::Answer && setup == SetupRole::ActPass)
      return std::unexpected(remote_sdp("the answer has a=setup:actpass"));
    transport.dtls_role = setup == SetupRole::Passive ? DtlsRole::Client : DtlsRole::Server;
  }
  if (!transport.ice_role) transport.ice_role = role == RemoteRole::Offer ? IceRole::Controlled : IceRole::Controlling;
  return {};
}

// One accepted section of a remote description, applied to its media: the data channel's SCTP
// parameters, or the payload types, header extensions and direction of an RTP media. Answering
// an offer may use every table entry and configured extension that applies; completing an own
// offer only what that offer listed. A media left with no payload type is rejected: nothing of
// ours decodes or carries it, and we must not answer with a codec the browser did not offer
// (RFC 8829 §5.3.1).
void apply_accepted_section(const MediaDescription& section, RemoteRole role, NegotiatedMedia& m, Exchange& x) {
  Negotiation& neg = x.negotiation;
  m.kind = section_kind(section.type);
  m.rejected = false;
  if (m.kind == SectionKind::Application) {
    m.direction = Direction::SendRecv;
    x.transport.data_channel = true;
    x.transport.remote_sctp_port = section.sctp_port.value_or(SCTP_PORT);
    x.transport.remote_max_message_size = section.max_message_size.value_or(DEFAULT_REMOTE_MAX_MESSAGE_SIZE);
    return;
  }
  const std::vector<uint8_t> offered = m.payload_types;
  matching_payloads(neg, section, m.media_kind(), m.payload_types, m.rtx_for);
  if (role == RemoteRole::Answer) {
    auto not_offered = [&](uint8_t pt) { return std::find(offered.begin(), offered.end(), pt) == offered.end(); };
    std::erase_if(m.payload_types, not_offered);
    std::erase_if(m.rtx_for, not_offered);
  }
  if (m.payload_types.empty()) {
    mark_rejected(m, section);
    return;
  }
  std::vector<HeaderExtension> ours;
  if (role == RemoteRole::Answer) {
    ours = m.extensions;
  } else {
    for (const auto& extension : neg.header_extensions)
      if (header_extension_applies(extension.second, m.media_kind())) ours.push_back(extension);
  }
  // The remote side's ids for the URIs both sides know (RFC 8285 §6: the answer takes the
  // offer's ids).
  m.extensions.clear();
  for (const auto& [id, uri] : ours)
    for (const auto& e : section.extmaps)
      if (e.uri == uri) {
        m.extensions.emplace_back(static_cast<uint8_t>(e.id), uri);
        break;
      }
  std::sort(m.extensions.begin(), m.extensions.end());
  m.direction = answer_direction(m.intent, section.direction);
  note_remote_media(m, section, neg);
  if (!m.own && !m.announced && sends(section.direction)) {
    m.announced = true;
    x.events.push_back(MediaAnnounced{m.mid, m.media_kind(), section.direction, m.remote_rids});
  }
}

// What answering an offer and completing an own offer share: the remote transport, the roles,
// the payload numbers the remote description fixes, then every section in order. `sections`
// match the remote description's one to one.
std::expected<void, EngineError> apply_remote(const SessionDescription& remote, const std::vector<bool>& accepted,
                                              RemoteRole role, std::vector<NegotiatedMedia>& sections, Exchange& x) {
  if (auto read = transport::read_remote_transport(remote, accepted, x.transport); !read) return read;
  if (auto settled = settle_roles(remote, accepted, role, x.transport); !settled) return settled;
  lock_payload_numbers(x.negotiation, remote, accepted);
  for (size_t i = 0; i < remote.media.size(); ++i) {
    NegotiatedMedia& m = sections[i];
    if (accepted[i])
      apply_accepted_section(remote.media[i], role, m, x);
    else if (role == RemoteRole::Offer || !m.rejected)
      mark_rejected(m, remote.media[i]);
  }
  // An own offer made before can no longer be completed (RFC 8829 §4.1.10), and a completed
  // one is done.
  x.negotiation.current_offer = 0;
  return {};
}

// Which sections of a remote offer are accepted; errors for an offer that drops or changes
// what was negotiated before.
std::expected<std::vector<bool>, EngineError> accepted_offer_sections(const SessionDescription& offer,
                                                                      const Negotiation& neg) {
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
  return accepted;
}

}  // namespace

std::expected<Answer, EngineError> answer_offer(const NegotiatedTransport& transport, const Negotiation& negotiation,
                                                const SessionDescription& offer) {
  if (offer.media.empty()) return std::unexpected(remote_sdp("No m-lines in offer"));
  auto accepted = accepted_offer_sections(offer, negotiation);
  if (!accepted) return std::unexpected(accepted.error());
  Exchange x{transport, negotiation, {}};
  Negotiation& neg = x.negotiation;
  // A new section, or a rejected one recycled under a new mid, starts afresh.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& section = offer.media[i];
    neg.used_mids.insert(section.mid->str());
    if (i < neg.media.size() && neg.media[i].mid == *section.mid) continue;
    NegotiatedMedia fresh;
    fresh.mid = *section.mid;
    fresh.kind = section.type == MediaType::Other ? SectionKind::Audio : section_kind(section.type);
    fresh.intent = fresh.kind == SectionKind::Application ? Direction::SendRecv : Direction::RecvOnly;
    if (i == neg.media.size())
      neg.media.push_back(std::move(fresh));
    else
      neg.media[i] = std::move(fresh);
  }
  if (auto applied = apply_remote(offer, *accepted, RemoteRole::Offer, neg.media, x); !applied)
    return std::unexpected(applied.error());
  SessionDescription description = describe(x.transport, neg, neg.media, false);
  return Answer{std::move(x), std::move(description)};
}

OwnOffer make_offer(NegotiatedTransport& transport, Negotiation& negotiation, const OfferChanges& changes) {
  auto sections = offered_sections(negotiation, changes);
  if (!transport.ice_role) transport.ice_role = IceRole::Controlling;
  OwnOffer offer;
  offer.offer_id = ++negotiation.offers_made;
  negotiation.current_offer = offer.offer_id;
  for (const auto& s : sections) offer.mids.push_back(s.mid);
  offer.description = describe(transport, negotiation, sections, true);
  return offer;
}

std::expected<Exchange, EngineError> complete_offer(const NegotiatedTransport& transport,
                                                    const Negotiation& negotiation, uint64_t offer_id,
                                                    const OfferChanges& changes, const SessionDescription& answer) {
  if (offer_id == 0 || offer_id != negotiation.current_offer)
    return std::unexpected(
        EngineError{EngineError::Kind::Negotiation, "the answer is for an offer that is no longer current"});
  auto sections = offered_sections(negotiation, changes);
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
  Exchange x{transport, negotiation, {}};
  if (auto applied = apply_remote(answer, accepted, RemoteRole::Answer, sections, x); !applied)
    return std::unexpected(applied.error());
  x.negotiation.media = std::move(sections);
  return x;
}

}  // namespace vorn::engine::negotiation
