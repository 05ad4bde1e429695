#include "engine/negotiation/payload_numbering.h"

#include <set>

#include "engine/sdp/payload_match.h"

namespace vorn::engine::negotiation {

namespace {

using sdp::MediaType;
using sdp::PayloadType;

bool is_audio_codec(Codec codec) {
  switch (codec) {
    case Codec::Opus:
    case Codec::Pcmu:
    case Codec::Pcma:
    case Codec::G722:
    case Codec::Cn:
    case Codec::TelephoneEvent: return true;
    default: return false;
  }
}

MediaKind kind_of(MediaType type) { return type == MediaType::Video ? MediaKind::Video : MediaKind::Audio; }

// RFC 8829 §5.1.4 lets the payload numbers be chosen freely; these are the dynamic range
// first, then the numbers RFC 3551 left unassigned.
std::optional<uint8_t> first_free_number(const std::set<uint8_t>& taken) {
  auto free = [&](int n) { return !taken.contains(static_cast<uint8_t>(n)); };
  for (int n = 96; n <= 127; ++n)
    if (free(n)) return static_cast<uint8_t>(n);
  for (int n = 80; n <= 95; ++n)
    if (free(n)) return static_cast<uint8_t>(n);
  for (int n : {77, 78})
    if (free(n)) return static_cast<uint8_t>(n);
  for (int n = 35; n <= 71; ++n)
    if (free(n)) return static_cast<uint8_t>(n);
  return std::nullopt;
}

}  // namespace

MediaKind entry_kind(const CodecParams& entry) {
  return is_audio_codec(entry.codec) ? MediaKind::Audio : MediaKind::Video;
}

void lock_payload_numbers(Negotiation& neg, const sdp::SessionDescription& remote, const std::vector<bool>& accepted) {
  struct Remote {
    const PayloadType* payload;
    MediaKind kind;
  };
  std::vector<Remote> candidates;
  std::set<uint8_t> remote_numbers;
  for (size_t i = 0; i < remote.media.size(); ++i) {
    const auto& m = remote.media[i];
    if (!accepted[i] || !m.is_rtp()) continue;
    for (const auto& p : m.payloads) {
      remote_numbers.insert(p.params.payload_type);
      if (p.params.codec != Codec::Rtx && p.params.codec != Codec::Unknown) candidates.push_back({&p, kind_of(m.type)});
    }
  }
  neg.rtx_fixed.resize(neg.codecs.size(), false);
  std::set<uint8_t> fixed;
  for (size_t e = 0; e < neg.codecs.size(); ++e) {
    const auto& entry = neg.codecs[e];
    if (entry.locked) fixed.insert(entry.payload_type);
    if (neg.rtx_fixed[e] && entry.rtx_payload_type) fixed.insert(*entry.rtx_payload_type);
  }
  for (size_t e = 0; e < neg.codecs.size(); ++e) {
    auto& entry = neg.codecs[e];
    if (entry.locked) continue;
    const PayloadType* best = nullptr;
    int best_score = -1;
    for (const auto& candidate : candidates) {
      if (candidate.kind != entry_kind(entry) || fixed.contains(candidate.payload->params.payload_type)) continue;
      auto score = sdp::payload_score(entry, candidate.payload->params);
      if (score && *score >= best_score) {
        best_score = *score;
        best = candidate.payload;
      }
    }
    if (!best) continue;
    entry.payload_type = best->params.payload_type;
    entry.locked = true;
    fixed.insert(entry.payload_type);
    if (auto rtx = best->params.rtx_payload_type; rtx && entry.rtx_payload_type && !fixed.contains(*rtx)) {
      entry.rtx_payload_type = *rtx;
      neg.rtx_fixed[e] = true;
      fixed.insert(*rtx);
    }
  }

  std::set<uint8_t> taken = fixed;
  taken.insert(remote_numbers.begin(), remote_numbers.end());
  // Only a remote description that uses nearly all 128 numbers leaves none free; the entry
  // then keeps its number.
  for (size_t e = 0; e < neg.codecs.size(); ++e) {
    auto& entry = neg.codecs[e];
    if (!entry.locked) {
      if (taken.contains(entry.payload_type))
        if (auto free = first_free_number(taken)) entry.payload_type = *free;
      taken.insert(entry.payload_type);
    }
    if (entry.rtx_payload_type && !neg.rtx_fixed[e]) {
      if (taken.contains(*entry.rtx_payload_type))
        if (auto free = first_free_number(taken)) entry.rtx_payload_type = *free;
      taken.insert(*entry.rtx_payload_type);
    }
  }
}

void matching_payloads(const Negotiation& neg, const sdp::MediaDescription& section, MediaKind kind,
                       std::vector<uint8_t>& payload_types, std::vector<uint8_t>& rtx_for) {
  payload_types.clear();
  rtx_for.clear();
  for (const auto& entry : neg.codecs) {
    if (entry_kind(entry) != kind) continue;
    const PayloadType* remote = section.payload(entry.payload_type);
    if (!remote || !sdp::payload_score(entry, remote->params)) continue;
    payload_types.push_back(entry.payload_type);
    if (!entry.rtx_payload_type) continue;
    const PayloadType* rtx = section.payload(*entry.rtx_payload_type);
    if (rtx && rtx->params.codec == Codec::Rtx && rtx->apt == entry.payload_type) rtx_for.push_back(entry.payload_type);
  }
}

std::vector<uint8_t> all_payloads(const Negotiation& neg, MediaKind kind, std::vector<uint8_t>& rtx_for) {
  std::vector<uint8_t> out;
  rtx_for.clear();
  for (const auto& entry : neg.codecs) {
    if (entry_kind(entry) != kind) continue;
    out.push_back(entry.payload_type);
    if (entry.rtx_payload_type) rtx_for.push_back(entry.payload_type);
  }
  return out;
}

}  // namespace vorn::engine::negotiation
