/*
 * Tests VP8 payload handling in both directions: descriptors are parsed from literal bytes,
 * payloads are joined into frames, and frames are split by the packetizer. The parsing and joining
 * tables use hand-written payloads, so their results do not depend on what the packetizer writes.
 * The packetizer tests go through the harness's packetize(), which also checks payload sizes and
 * the last flag. Order matters inside those tests, because one packetizer carries its picture id
 * from frame to frame.
 */
#include "engine/codec/vp8.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/codec/packet_harness.h"

namespace vorn::engine::codec {
namespace {

using harness::assemble;
using harness::packetize;

// A descriptor as one line of text, so a table row states all of it.
std::string describe(const Vp8Descriptor& d) {
  std::string out = "size=" + std::to_string(d.size);
  if (d.start) out += " S";
  if (d.non_reference) out += " N";
  out += " pid=" + std::to_string(d.partition_id);
  if (d.picture_id) out += " picture=" + std::to_string(*d.picture_id);
  if (d.tl0_pic_idx) out += " tl0=" + std::to_string(*d.tl0_pic_idx);
  // The sync mark is printed only beside a temporal id, so layer_sync set without one would not
  // show in a row.
  if (d.temporal_id) out += " tid=" + std::to_string(*d.temporal_id) + (d.layer_sync ? "Y" : "");
  if (d.key_index) out += " keyidx=" + std::to_string(*d.key_index);
  return out;
}

struct DescriptorCase {
  const char* name;
  Bytes payload;
  const char* expected;  // null: refused
};

// Comparing the whole text makes an unexpected field fail a row just as a missing one does. In the
// I L T row, 0xE0 announces a picture id, TL0PICIDX and a TID byte: 0x81 0x23 without its top bit
// is 291, and 0x60 is tid 1 with the sync bit. A descriptor that leaves no data byte after it is
// refused, even when it is complete.
TEST(Vp8Descriptor, Table) {
  const DescriptorCase cases[] = {
      {"minimal start", {0x10, 0xAA}, "size=1 S pid=0"},
      {"partition 3, non-reference", {0x23, 0xAA}, "size=1 N pid=3"},
      {"7-bit picture id", {0x90, 0x80, 0x05, 0xAA}, "size=3 S pid=0 picture=5"},
      {"15-bit picture id", {0x90, 0x80, 0xF2, 0x34, 0xAA}, "size=4 S pid=0 picture=29236"},
      {"I L T", {0x80, 0xE0, 0x81, 0x23, 0x07, 0x60, 0xAA}, "size=6 pid=0 picture=291 tl0=7 tid=1Y"},
      {"K only", {0x80, 0x10, 0x1F, 0xAA}, "size=3 pid=0 keyidx=31"},
      {"T and K share a byte", {0x80, 0x30, 0xC5, 0xAA}, "size=3 pid=0 tid=3 keyidx=5"},
      {"X, no extension flags", {0x80, 0x00, 0xAA}, "size=2 pid=0"},
      {"empty", {}, nullptr},
      {"descriptor only", {0x10}, nullptr},
      {"X without its byte", {0x80}, nullptr},
      {"I without picture id", {0x80, 0x80}, nullptr},
      {"15-bit id cut", {0x80, 0x80, 0x81}, nullptr},
      {"15-bit id, no data", {0x80, 0x80, 0x81, 0x23}, nullptr},
      {"L without TL0PICIDX", {0x80, 0x40}, nullptr},
      {"T without its byte", {0x80, 0x20}, nullptr},
      {"K without its byte", {0x80, 0x10}, nullptr},
      {"I L T, TID byte cut", {0x80, 0xE0, 0x81, 0x23, 0x07}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_vp8_descriptor(c.payload);
    // Ends the test on a mismatch, so a null expected never reaches the string comparison below.
    ASSERT_EQ(d.has_value(), c.expected != nullptr);
    if (d) {
      EXPECT_EQ(describe(*d), c.expected);
    }
  }
}

struct AssembleCase {
  const char* name;
  std::vector<Bytes> payloads;
  std::optional<Bytes> frame;
};

// S with partition 0 marks a frame start: the first payload must have it and later ones must not,
// while S with partition 1 may follow. Each payload loses its own descriptor's size, 4 and then 5
// bytes in the row of different sizes. One unreadable payload refuses the whole frame, so no frame
// comes back with a gap.
TEST(Vp8Depacketizer, AssembleTable) {
  const AssembleCase cases[] = {
      {"one packet", {{0x10, 0xAA, 0xBB}}, Bytes{0xAA, 0xBB}},
      {"three packets", {{0x10, 0xAA}, {0x00, 0xBB}, {0x00, 0xCC}}, Bytes{0xAA, 0xBB, 0xCC}},
      {"second partition starts", {{0x10, 0xAA}, {0x11, 0xBB}, {0x01, 0xCC}}, Bytes{0xAA, 0xBB, 0xCC}},
      {"descriptors of different sizes",
       {{0x90, 0x80, 0x81, 0x23, 0xAA}, {0x80, 0xA0, 0x81, 0x23, 0x40, 0xBB}},
       Bytes{0xAA, 0xBB}},
      {"first does not start", {{0x00, 0xAA}}, std::nullopt},
      {"first starts partition 1", {{0x11, 0xAA}}, std::nullopt},
      {"a second frame start", {{0x10, 0xAA}, {0x10, 0xBB}}, std::nullopt},
      {"truncated middle", {{0x10, 0xAA}, {0x80, 0x80}, {0x00, 0xCC}}, std::nullopt},
      {"empty middle", {{0x10, 0xAA}, {}, {0x00, 0xCC}}, std::nullopt},
      {"picture ids differ", {{0x90, 0x80, 0x05, 0xAA}, {0x80, 0x80, 0x06, 0xBB}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  Vp8Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assemble(d, c.payloads), c.frame);
  }
}

// The first bytes of a VP8 frame (RFC 6386 §9.1): a 3-byte frame tag whose bit 0 is the
// inverse key-frame flag, and on key frames the start code 9d 01 2a with 14-bit sizes.
Bytes vp8_key_frame(uint16_t width, uint16_t height) {
  // Sizes are little-endian, so 640 becomes 0x80 0x02. A size above 0x3FFF would spill into the
  // two scaling bits above it.
  return {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), 0x55, 0x66};
}
Bytes vp8_inter_frame() { return {0x31, 0x01, 0x00, 0x77, 0x88}; }

TEST(Vp8Depacketizer, KeyFrameFromTheFirstPacket) {
  Vp8Depacketizer d;
  auto with = [](Bytes descriptor, const Bytes& frame) {
    descriptor.insert(descriptor.end(), frame.begin(), frame.end());
    return descriptor;
  };
  EXPECT_TRUE(d.is_keyframe(with({0x10}, vp8_key_frame(640, 480))));
  EXPECT_TRUE(d.is_keyframe(with({0x90, 0xE0, 0x81, 0x23, 0x07, 0x60}, vp8_key_frame(640, 480))));
  EXPECT_FALSE(d.is_keyframe(with({0x10}, vp8_inter_frame())));
  // The data is still a key frame's, so the refusal here and for partition 1 comes from the
  // descriptor alone.
  EXPECT_FALSE(d.is_keyframe(with({0x00}, vp8_key_frame(640, 480)))) << "not the first packet";
  EXPECT_FALSE(d.is_keyframe(with({0x11}, vp8_key_frame(640, 480)))) << "partition 1";
  EXPECT_FALSE(d.is_keyframe(Bytes{0x90, 0x80}));

  EXPECT_TRUE(frame_is_keyframe(Codec::Vp8, vp8_key_frame(320, 180)));
  EXPECT_FALSE(frame_is_keyframe(Codec::Vp8, vp8_inter_frame()));
  EXPECT_FALSE(frame_is_keyframe(Codec::Vp8, Bytes{}));
}

TEST(Vp8Depacketizer, StartsFrame) {
  Vp8Depacketizer d;
  EXPECT_TRUE(d.starts_frame(Bytes{0x10, 0xAA}));
  EXPECT_TRUE(d.starts_frame(Bytes{0x90, 0x80, 0x81, 0x23, 0xAA}));
  EXPECT_FALSE(d.starts_frame(Bytes{0x00, 0xAA}));
  EXPECT_FALSE(d.starts_frame(Bytes{0x11, 0xAA}));
  EXPECT_FALSE(d.starts_frame(Bytes{0x90, 0x80}));
  EXPECT_FALSE(d.starts_frame(Bytes{}));
}

TEST(Vp8Packetizer, DescriptorAndNearEqualSplit) {
  Vp8Packetizer p(0x1234);
  const Bytes frame = harness::pattern(25);
  auto packets = packetize(p, frame, 4 + 10);  // 25 bytes in 10-byte budgets: 9, 8, 8
  ASSERT_EQ(packets.payloads.size(), 3u);
  // 25 bytes at 10 each need 3 payloads; 25 / 3 is 8 with 1 left over, which goes to the first.
  // Filling each budget in turn would give 10, 10, 5.
  const size_t sizes[] = {9, 8, 8};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& payload = packets.payloads[i];
    ASSERT_EQ(payload.size(), 4 + sizes[i]);
    EXPECT_EQ(payload[0], i == 0 ? 0x90 : 0x80);
    EXPECT_EQ(payload[1], 0x80);
    // The top bit marks the 15-bit form, so 0x1234 is sent as 0x92 0x34, the same in all three
    // payloads.
    EXPECT_EQ(load_be16(payload, 2), 0x8000 | 0x1234);
  }
  // Three payloads used up one id: it advances per frame, not per payload.
  EXPECT_EQ(p.next_picture_id(), 0x1235);
  EXPECT_FALSE(p.begin(frame, 4)) << "no room for data";
  EXPECT_FALSE(p.begin(Bytes{}, 1200));
  EXPECT_EQ(p.next_picture_id(), 0x1235) << "a refused frame uses no picture id";
}

TEST(Vp8Packetizer, PictureIdWrapsAfter0x7FFF) {
  Vp8Packetizer p(0x7FFD);
  Vp8Depacketizer d;
  const Bytes frame = harness::pattern(3);
  const uint16_t expected[] = {0x7FFD, 0x7FFE, 0x7FFF, 0x0000, 0x0001};
  // Each 3-byte frame fits one payload, so a pass uses exactly one id.
  for (uint16_t id : expected) {
    auto packets = packetize(p, frame, 100);
    ASSERT_EQ(packets.payloads.size(), 1u);
    auto descriptor = parse_vp8_descriptor(packets.payloads[0]);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->picture_id, id);
  }
}

}  // namespace
}  // namespace vorn::engine::codec
