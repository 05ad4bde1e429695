#include "engine/sdp/payload_match.h"

#include "engine/sdp/h264_profile.h"

namespace vorn::engine::sdp {

namespace {

constexpr int FULL_SCORE = 100;

bool same_h264_profile_and_level(const FormatParams& a, const FormatParams& b) {
  auto pa = parse_h264_profile_level_id(a.profile_level_id.value_or(H264_DEFAULT_PROFILE_LEVEL_ID));
  auto pb = parse_h264_profile_level_id(b.profile_level_id.value_or(H264_DEFAULT_PROFILE_LEVEL_ID));
  return pa && pb && *pa == *pb;
}

}  // namespace

std::optional<int> payload_score(const CodecParams& entry, const CodecParams& sample) {
  if (entry.codec != sample.codec || entry.clock_rate != sample.clock_rate || entry.channels != sample.channels)
    return std::nullopt;
  const FormatParams& a = entry.format;
  const FormatParams& b = sample.format;
  if (a == b) return FULL_SCORE;
  switch (entry.codec) {
    case Codec::Opus:
      return FULL_SCORE - (a.minptime != b.minptime ? 1 : 0) - (a.useinbandfec != b.useinbandfec ? 2 : 0) -
             (a.usedtx != b.usedtx ? 4 : 0);
    case Codec::H264:
      // RFC 6184 §8.1: absent packetization-mode is mode 0; absent profile-level-id is 42001f.
      if (a.packetization_mode.value_or(0) != b.packetization_mode.value_or(0)) return std::nullopt;
      if (!same_h264_profile_and_level(a, b)) return std::nullopt;
      return FULL_SCORE;
    case Codec::Vp9:
      if (a.profile_id.value_or(0) != b.profile_id.value_or(0)) return std::nullopt;
      return FULL_SCORE;
    default: return std::nullopt;
  }
}

std::optional<uint8_t> match_payload(std::span<const CodecParams> table, const CodecParams& sample) {
  std::optional<uint8_t> best;
  int best_score = -1;
  for (const auto& entry : table) {
    auto score = payload_score(entry, sample);
    if (score && *score >= best_score) {
      best_score = *score;
      best = entry.payload_type;
    }
  }
  return best;
}

}  // namespace vorn::engine::sdp
