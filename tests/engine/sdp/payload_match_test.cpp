#include <gtest/gtest.h>

#include "engine/sdp/payload_match.h"

namespace vorn::engine::sdp {
namespace {

CodecParams opus(std::optional<uint32_t> minptime, std::optional<bool> fec, std::optional<bool> dtx) {
  CodecParams c;
  c.codec = Codec::Opus;
  c.clock_rate = 48000;
  c.channels = 2;
  c.format.minptime = minptime;
  c.format.useinbandfec = fec;
  c.format.usedtx = dtx;
  return c;
}

CodecParams h264(std::optional<uint8_t> mode, std::optional<uint32_t> profile_level_id) {
  CodecParams c;
  c.codec = Codec::H264;
  c.clock_rate = 90000;
  c.format.level_asymmetry_allowed = true;
  c.format.packetization_mode = mode;
  c.format.profile_level_id = profile_level_id;
  return c;
}

CodecParams video(Codec codec, std::optional<uint8_t> profile_id = std::nullopt) {
  CodecParams c;
  c.codec = codec;
  c.clock_rate = 90000;
  c.format.profile_id = profile_id;
  return c;
}

struct ScoreCase {
  const char* name;
  CodecParams entry;
  CodecParams sample;
  std::optional<int> score;
};

TEST(PayloadScore, Rules) {
  CodecParams mono = opus(10, true, std::nullopt);
  mono.channels = 1;
  CodecParams vp8_other_rate = video(Codec::Vp8);
  vp8_other_rate.clock_rate = 48000;
  CodecParams vp8_with_params = video(Codec::Vp8);
  vp8_with_params.format.packetization_mode = 1;
  const ScoreCase cases[] = {
      {"opus equal", opus(10, true, std::nullopt), opus(10, true, std::nullopt), 100},
      {"opus minptime differs", opus(10, true, std::nullopt), opus(std::nullopt, true, std::nullopt), 99},
      {"opus useinbandfec absent", opus(10, true, std::nullopt), opus(10, std::nullopt, std::nullopt), 98},
      {"opus usedtx differs", opus(10, true, std::nullopt), opus(10, true, true), 96},
      {"opus all differ", opus(10, true, std::nullopt), opus(20, false, true), 93},
      {"opus channels differ", opus(10, true, std::nullopt), mono, std::nullopt},
      {"h264 same", h264(1, 0x42e01f), h264(1, 0x42e01f), 100},
      {"h264 constrained baseline is not baseline", h264(1, 0x42001f), h264(1, 0x42e01f), std::nullopt},
      {"h264 other level", h264(1, 0x42e01f), h264(1, 0x42e015), std::nullopt},
      {"h264 other mode", h264(1, 0x42e01f), h264(0, 0x42e01f), std::nullopt},
      {"h264 mode absent is 0", h264(0, 0x42001f), h264(std::nullopt, 0x42001f), 100},
      {"h264 absent profile is baseline 3.1", h264(1, 0x42001f), h264(1, std::nullopt), 100},
      {"h264 same profile and level, other constraint bits", h264(1, 0x42e01f), h264(1, 0x42f01f), 100},
      {"h264 unparsable profile", h264(1, 0x42001f), h264(1, 0xFFFFFFFF), std::nullopt},
      {"h264 unknown profile", h264(1, 0x42001f), h264(1, 0x00001f), std::nullopt},
      {"h264 high is not constrained high", h264(1, 0x64001f), h264(1, 0x640c1f), std::nullopt},
      {"vp9 profile absent is 0", video(Codec::Vp9, 0), video(Codec::Vp9), 100},
      {"vp9 other profile", video(Codec::Vp9, 2), video(Codec::Vp9), std::nullopt},
      {"vp8 equal", video(Codec::Vp8), video(Codec::Vp8), 100},
      {"vp8 other parameters", video(Codec::Vp8), vp8_with_params, std::nullopt},
      {"vp8 other clock rate", video(Codec::Vp8), vp8_other_rate, std::nullopt},
      {"other codec", video(Codec::Vp8), video(Codec::Av1), std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(payload_score(test.entry, test.sample), test.score) << test.name;
}

TEST(MatchPayload, HighestScoreThenLaterEntryWins) {
  CodecParams exact = opus(10, true, std::nullopt);
  exact.payload_type = 1;
  CodecParams near = opus(20, true, std::nullopt);
  near.payload_type = 2;
  std::vector<CodecParams> table{exact, near};
  EXPECT_EQ(match_payload(table, opus(10, true, std::nullopt)), 1);
  EXPECT_EQ(match_payload(table, opus(std::nullopt, true, std::nullopt)), 2);  // 99 and 99: the later
  CodecParams twin = exact;
  twin.payload_type = 3;
  table.push_back(twin);
  EXPECT_EQ(match_payload(table, opus(10, true, std::nullopt)), 3);
}

}  // namespace
}  // namespace vorn::engine::sdp
