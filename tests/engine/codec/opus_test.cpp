/*
 * Checks that Opus passes through unchanged, with one payload per frame in both directions, using
 * the depacketizer and packetizer that the factory functions return for Codec::Opus.
 */
#include <gtest/gtest.h>

#include "engine/codec/packet_harness.h"

namespace vorn::engine::codec {
namespace {

using harness::assemble;
using harness::packetize;

TEST(OpusDepacketizer, OnePacketIsOneFrame) {
  auto d = make_depacketizer(Codec::Opus);
  ASSERT_TRUE(d);
  const Bytes packet = {0x78, 0x01, 0x02};
  EXPECT_TRUE(d->starts_frame(packet));
  EXPECT_FALSE(d->is_keyframe(packet));
  EXPECT_EQ(assemble(*d, {packet}), packet);
}

TEST(OpusDepacketizer, RefusesWhatIsNotOnePacket) {
  auto d = make_depacketizer(Codec::Opus);
  // Three wrong counts or contents: no payload, one empty payload, and two payloads that would
  // each be accepted alone.
  EXPECT_FALSE(assemble(*d, {}));
  EXPECT_FALSE(assemble(*d, {Bytes{}}));
  EXPECT_FALSE(assemble(*d, {Bytes{0x78}, Bytes{0x78}}));
}

TEST(OpusPacketizer, EmitsTheFrameWholeOrRefuses) {
  CodecParams params;
  params.codec = Codec::Opus;
  auto p = make_packetizer(params);
  ASSERT_TRUE(p);
  const Bytes frame = harness::pattern(100);
  // The budget is inclusive: exactly 100 bytes still fits, while 99 below is refused because the
  // frame is never split.
  for (size_t max_payload : {100u, 101u, 1200u}) {
    auto packets = packetize(*p, frame, max_payload);
    ASSERT_EQ(packets.payloads.size(), 1u);
    EXPECT_EQ(packets.payloads[0], frame);
  }
  EXPECT_FALSE(p->begin(frame, 99));
  bool last = false;
  std::vector<uint8_t> out(200);
  EXPECT_FALSE(p->next(out, last)) << "a refused frame leaves nothing to send";
  EXPECT_FALSE(p->begin(Bytes{}, 100));
}

}  // namespace
}  // namespace vorn::engine::codec
