// The default configuration: its codec table is one the payload matching can tell apart.
#include <gtest/gtest.h>

#include "engine/engine_connection.h"
#include "engine/sdp/payload_match.h"

namespace vorn::engine {
namespace {

using sdp::match_payload;

// Builds an Opus entry as an offer would describe it: 48000 Hz and two channels are fixed, and an
// empty optional stands for an fmtp parameter the offer leaves out.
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

// Level asymmetry is set for every H.264 query, so results differ by packetization mode and
// profile alone.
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

// The H.264 queries pin one distinction each: 42e01f gives 108 in mode 1 and 124 in mode 0, so the
// mode must take part in the match.
TEST(MatchPayload, DefaultTable) {
  const auto table = engine_defaults().codecs;
  EXPECT_EQ(match_payload(table, opus(10, std::nullopt, std::nullopt)), 111);
  EXPECT_EQ(match_payload(table, h264(1, 0x42e01f)), 108);
  EXPECT_EQ(match_payload(table, h264(0, 0x42e01f)), 124);
  // With neither mode nor profile given, a match must still come out: entry 125.
  EXPECT_EQ(match_payload(table, h264(std::nullopt, std::nullopt)), 125);
  EXPECT_EQ(match_payload(table, video(Codec::Vp9, 2)), 100);
  EXPECT_EQ(match_payload(table, video(Codec::Vp8)), 96);
  EXPECT_EQ(match_payload(table, video(Codec::Av1)), std::nullopt);
  // Constrained High (640c1f) must not fall back to another H.264 profile.
  EXPECT_EQ(match_payload(table, h264(1, 0x640c1f)), std::nullopt);
  // Every entry finds itself.
  for (const auto& entry : table) EXPECT_EQ(match_payload(table, entry), entry.payload_type);
}

}  // namespace
}  // namespace vorn::engine
