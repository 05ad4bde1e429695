#include "engine/rtp/header_extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace vorn::engine::rtp {
namespace {

using namespace std::chrono_literals;

ByteView as_view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ExtensionIds, ByUri) {
  const std::vector<std::pair<uint8_t, std::string>> negotiated = {
      {3, std::string(EXT_TRANSPORT_CC)}, {14, "urn:ietf:params:rtp-hdrext:toffset"},
      {9, std::string(EXT_MID)},          {1, std::string(EXT_AUDIO_LEVEL)},
      {12, std::string(EXT_VIDEO_ORIENTATION)}, {10, std::string(EXT_RTP_STREAM_ID)},
      {11, std::string(EXT_REPAIRED_RTP_STREAM_ID)}, {2, std::string(EXT_ABS_SEND_TIME)},
  };
  const ExtensionIds ids = ExtensionIds::from(negotiated);
  EXPECT_EQ(ids.transport_cc, 3);
  EXPECT_EQ(ids.mid, 9);
  EXPECT_EQ(ids.audio_level, 1);
  EXPECT_EQ(ids.video_orientation, 12);
  EXPECT_EQ(ids.rtp_stream_id, 10);
  EXPECT_EQ(ids.repaired_rtp_stream_id, 11);
  EXPECT_EQ(ids.abs_send_time, 2);
  EXPECT_EQ(ExtensionIds::from({}), ExtensionIds{});
}

TEST(HeaderExtensions, AppliesByKind) {
  EXPECT_TRUE(header_extension_applies(EXT_AUDIO_LEVEL, MediaKind::Audio));
  EXPECT_FALSE(header_extension_applies(EXT_AUDIO_LEVEL, MediaKind::Video));
  EXPECT_FALSE(header_extension_applies(EXT_VIDEO_ORIENTATION, MediaKind::Audio));
  EXPECT_TRUE(header_extension_applies(EXT_VIDEO_ORIENTATION, MediaKind::Video));
  EXPECT_TRUE(header_extension_applies(EXT_MID, MediaKind::Audio));
  EXPECT_TRUE(header_extension_applies(EXT_TRANSPORT_CC, MediaKind::Video));
}

TEST(AbsSendTime, SixEighteenFixedPointWrapping) {
  EXPECT_EQ(abs_send_time(0s), 0u);
  EXPECT_EQ(abs_send_time(1s), 1u << 18);
  EXPECT_EQ(abs_send_time(500ms), 1u << 17);
  EXPECT_EQ(abs_send_time(63s), 63u << 18);
  EXPECT_EQ(abs_send_time(64s), 0u);
  EXPECT_EQ(abs_send_time(64s + 250ms), 1u << 16);
  EXPECT_EQ(abs_send_time(-1s), 63u << 18);          // before the epoch still wraps cleanly
  EXPECT_EQ(abs_send_time(3600s * 24 * 365 + 1s), abs_send_time(3600s * 24 * 365 % 64s + 1s));
  // One unit is 1/262144 s, about 3.8 µs: 2 µs rounds up to one unit, 1 µs down to none.
  EXPECT_EQ(abs_send_time(2us), 1u);
  EXPECT_EQ(abs_send_time(1us), 0u);
  EXPECT_EQ(abs_send_time(64s - 1us), 0u);           // rounds up to the wrap
  EXPECT_EQ(encode_abs_send_time(0x123456), (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
}

TEST(TransportSequence, ExactlyTwoBytes) {
  const auto bytes = encode_transport_sequence(0xABCD);
  EXPECT_EQ(bytes, (std::array<uint8_t, 2>{0xAB, 0xCD}));
  EXPECT_EQ(parse_transport_sequence(bytes), 0xABCD);
  const Bytes one = {1}, three = {1, 2, 3};
  EXPECT_FALSE(parse_transport_sequence(one));
  EXPECT_FALSE(parse_transport_sequence(three));
  EXPECT_FALSE(parse_transport_sequence({}));
}

TEST(SdesText, OneTo255BytesWithoutNul) {
  EXPECT_EQ(parse_sdes_text(as_view("0")), "0");
  EXPECT_EQ(parse_sdes_text(as_view("video-1")), "video-1");
  const std::string max(255, 'm'), over(256, 'm');
  EXPECT_EQ(parse_sdes_text(as_view(max)), max);
  EXPECT_FALSE(parse_sdes_text(as_view(over)));
  EXPECT_FALSE(parse_sdes_text(as_view("")));
  EXPECT_FALSE(parse_sdes_text(as_view(std::string_view("a\0b", 3))));
  EXPECT_FALSE(parse_sdes_text(as_view(std::string_view("ab\0", 3))));
}

}  // namespace
}  // namespace vorn::engine::rtp
