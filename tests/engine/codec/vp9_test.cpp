/*
 * Tests the VP9 payload descriptor, the frame header reader, the superframe index, and the
 * depacketizer and packetizer built around them. Literal byte tables pin down the parsing and
 * joining rules, while harness::vp9_frame() supplies headers where real fields such as the
 * resolution matter. Superframes link the parts: the depacketizer writes one when a picture has
 * several layer frames, and the packetizer accepts one as a single frame. Packetizer tests that
 * reuse an object depend on the order of their calls, because the picture id advances with each
 * accepted frame.
 */
#include "engine/codec/vp9.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/codec/packet_harness.h"

namespace vorn::engine::codec {
namespace {

using harness::assemble;
using harness::packetize;
using harness::vp9_frame;
using harness::BitWriter;

std::string describe(const Vp9Descriptor& d) {
  std::string out = "size=" + std::to_string(d.size);
  if (d.inter_predicted) out += " P";
  if (d.flexible) out += " F";
  if (d.begins_frame) out += " B";
  if (d.ends_frame) out += " E";
  if (d.not_reference_for_upper) out += " Z";
  if (d.picture_id) out += " picture=" + std::to_string(*d.picture_id);
  if (d.temporal_id) out += " tid=" + std::to_string(*d.temporal_id) + (d.switching_up ? " U" : "");
  if (d.spatial_id) out += " sid=" + std::to_string(*d.spatial_id) + (d.inter_layer_dependency ? " D" : "");
  if (d.tl0_pic_idx) out += " tl0=" + std::to_string(*d.tl0_pic_idx);
  for (uint8_t i = 0; i < d.reference_count; ++i) out += (i == 0 ? " refs=" : ",") + std::to_string(d.reference_diffs[i]);
  if (d.has_scalability_structure) {
    out += " ss layers=" + std::to_string(d.spatial_layers);
    // Height is read on the strength of width alone, so the parser has to set both or neither.
    // With two layers this is the first one's size: the table's row expects 320x180, although
    // 640x360 follows it.
    if (d.width) out += " " + std::to_string(*d.width) + "x" + std::to_string(*d.height);
    out += " groups=" + std::to_string(d.picture_groups);
  }
  return out;
}

struct DescriptorCase {
  const char* name;
  Bytes payload;
  const char* expected;  // null: refused
};

// The first byte holds the flags I P L F B E V Z from the top bit down, so 0xDC is I, P, F, B and
// E. Each P_DIFF byte keeps the distance in its upper seven bits and a "one more follows" flag in
// the lowest: 0x03, 0x05, 0x06 mean 1, 2, 3 and stop. A third byte that still asks for more, such
// as 0x07, refuses the descriptor.
TEST(Vp9Descriptor, Table) {
  // In the two-layer structure row, 0x38 means two layers with resolutions and a picture group
  // list. Eight bytes of sizes follow, then the count 2: group 0x04 has one P_DIFF after it and
  // group 0x30 has none. With the flags, the picture id and the structure byte that makes 16
  // bytes. The TL0PICIDX byte follows the layer byte only in non-flexible mode.
  const DescriptorCase cases[] = {
      {"flexible, one reference", {0xDC, 0x81, 0x23, 0x02, 0xAA}, "size=4 P F B E picture=291 refs=1"},
      {"flexible, three references", {0xD0, 0x81, 0x23, 0x03, 0x05, 0x06, 0xAA}, "size=6 P F picture=291 refs=1,2,3"},
      {"flexible, a fourth reference", {0xD0, 0x81, 0x23, 0x03, 0x05, 0x07, 0x08, 0xAA}, nullptr},
      {"flexible with layers", {0xF0, 0x81, 0x23, 0x45, 0x02, 0xAA}, "size=5 P F picture=291 tid=2 sid=2 D refs=1"},
      {"flexible, 7-bit id, Z", {0x99, 0x05, 0xAA}, "size=2 F B Z picture=5"},
      {"non-flexible with TL0PICIDX", {0xA8, 0x05, 0x30, 0x09, 0xAA}, "size=4 B picture=5 tid=1 U sid=0 tl0=9"},
      {"non-flexible inter: no P_DIFF", {0xE0, 0x05, 0x02, 0x09, 0xAA}, "size=4 P picture=5 tid=0 sid=1 tl0=9"},
      {"no picture id at all", {0x0C, 0xAA}, "size=1 B E"},
      {"scalability structure, two layers, two groups",
       {0x8A, 0x81, 0x23, 0x38, 0x01, 0x40, 0x00, 0xB4, 0x02, 0x80, 0x01, 0x68, 0x02, 0x04, 0x01, 0x30, 0xAA},
       "size=16 B picture=291 ss layers=2 320x180 groups=2"},
      {"scalability structure, nothing in it", {0x02, 0x00, 0xAA}, "size=2 ss layers=1 groups=0"},
      {"empty", {}, nullptr},
      {"descriptor only", {0x88}, nullptr},
      {"picture id missing", {0x80}, nullptr},
      {"15-bit picture id cut", {0x80, 0x81}, nullptr},
      {"layer byte missing", {0x20}, nullptr},
      {"TL0PICIDX missing", {0x20, 0x00}, nullptr},
      {"P_DIFF missing", {0x50}, nullptr},
      {"second P_DIFF missing", {0x50, 0x03}, nullptr},
      {"SS missing", {0x02}, nullptr},
      {"SS resolution cut", {0x02, 0x10, 0x01, 0x40, 0x00}, nullptr},
      {"SS resolutions of two layers cut", {0x02, 0x30, 0x01, 0x40, 0x00, 0xB4, 0x02}, nullptr},
      {"N_G missing", {0x02, 0x08}, nullptr},
      {"picture group's P_DIFFs missing", {0x02, 0x08, 0x01, 0x08, 0x01}, nullptr},
      {"second picture group missing", {0x02, 0x08, 0x02, 0x00}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_vp9_descriptor(c.payload);
    // A null expected must not reach the comparison below, so a mismatch ends the test here.
    ASSERT_EQ(d.has_value(), c.expected != nullptr);
    if (d) {
      EXPECT_EQ(describe(*d), c.expected);
    }
  }
}

// Marker, two zero profile bits, the show_existing_frame flag and a 3-bit index fill exactly one
// byte: index 3 gives 0x8B. put() writes only the low three bits, so index must be below 8.
Bytes vp9_show_existing(uint8_t index) {
  BitWriter w;
  w.put(2, 2);
  w.put(0, 2);
  w.put(1, 1);
  w.put(index, 3);
  return w.finish(0);
}

// Profile and color space change how many bits come before the resolution: 35 for profile 0 with
// color space 7, 41 for profile 3 with color space 2. Running all eight pairs catches a field that
// is skipped or read once too often, since width and height would then come out shifted.
TEST(Vp9FrameHeader, KeyFramesAndTheirResolution) {
  for (uint8_t profile = 0; profile < 4; ++profile) {
    for (uint8_t color_space : {uint8_t{2}, uint8_t{7}}) {
      SCOPED_TRACE(::testing::Message() << "profile " << int{profile} << " color space " << int{color_space});
      auto h = parse_vp9_frame_header(vp9_frame(profile, true, 1280, 720, color_space));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->profile, profile);
      EXPECT_TRUE(h->keyframe);
      EXPECT_EQ(h->width, 1280);
      EXPECT_EQ(h->height, 720);
      EXPECT_TRUE(frame_is_keyframe(Codec::Vp9, vp9_frame(profile, true, 1280, 720, color_space)));
      EXPECT_FALSE(frame_is_keyframe(Codec::Vp9, vp9_frame(profile, false)));
    }
  }
  auto existing = parse_vp9_frame_header(vp9_show_existing(3));
  ASSERT_TRUE(existing);
  EXPECT_TRUE(existing->show_existing_frame);
  // Such a header ends after the index and has no frame_type, so it must not count as a key frame.
  EXPECT_FALSE(existing->keyframe);

  // A key frame cut after its frame_type is still one, without a resolution.
  auto cut = parse_vp9_frame_header(Bytes{0x80});
  // The byte 0x80 is marker 2, profile 0, then zeros for show_existing_frame and frame_type, and
  // zero there means key.
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->keyframe);
  EXPECT_FALSE(cut->width);

  Bytes bad_marker = vp9_frame(0, true);
  bad_marker[0] ^= 0x40;  // frame_marker 3
  EXPECT_FALSE(parse_vp9_frame_header(bad_marker));
  EXPECT_FALSE(frame_is_keyframe(Codec::Vp9, bad_marker));
  Bytes bad_sync = vp9_frame(0, true);
  // In profile 0 the fields before the sync code fill one byte, so byte 1 is its first, 0x49.
  // Unlike a bad marker, a bad sync code leaves the header readable and only withholds the
  // resolution.
  bad_sync[1] ^= 0x01;
  ASSERT_TRUE(parse_vp9_frame_header(bad_sync));
  EXPECT_FALSE(parse_vp9_frame_header(bad_sync)->width);
  EXPECT_FALSE(parse_vp9_frame_header(Bytes{}));
}

TEST(Vp9Superframe, WriteAndParse) {
  const Bytes a = {0xA1, 0xA2, 0xA3};
  const Bytes b = {0xB1, 0xB2};
  const ByteView two[] = {a, b};
  Bytes super;
  ASSERT_TRUE(write_vp9_superframe(two, super));
  // 0xC1 is the marker 0b110, then 00 for one-byte sizes and 001 for two frames, stored as count
  // minus one. The sizes 3 and 2 stand between two copies of it.
  EXPECT_EQ(super, (Bytes{0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xC1, 0x03, 0x02, 0xC1}));
  auto parsed = parse_vp9_superframe(super);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->count, 2u);
  EXPECT_TRUE(std::ranges::equal(parsed->frames[0], a));
  EXPECT_TRUE(std::ranges::equal(parsed->frames[1], b));

  // Sizes over 255 take two bytes each, little-endian.
  const Bytes big = harness::pattern(0x1234);
  const ByteView mixed[] = {big, a};
  Bytes wide;
  ASSERT_TRUE(write_vp9_superframe(mixed, wide));
  // One size width serves the whole index, so the 3-byte frame is written as 0x03 0x00 once the
  // other needs two bytes.
  EXPECT_EQ(Bytes(wide.end() - 6, wide.end()), (Bytes{0xC9, 0x34, 0x12, 0x03, 0x00, 0xC9}));
  ASSERT_TRUE(parse_vp9_superframe(wide));

  // The sizes must add up to exactly the bytes before the index: 3 + 2 is refused against both
  // four and six bytes of data.
  const std::vector<Bytes> refused = {
      {},
      {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xC1, 0x03, 0x02},        // no marker at the end
      {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xC0, 0x03, 0x02, 0xC1},  // markers differ
      {0xA1, 0xA2, 0xA3, 0xB1, 0xC1, 0x03, 0x02, 0xC1},        // sizes exceed the data
      {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0x00, 0xC1, 0x03, 0x02, 0xC1},  // data left over
      {0xA1, 0xA2, 0xA3, 0xC1, 0x03, 0x00, 0xC1},              // an empty frame
      {0xC1, 0x03, 0x02},                                      // shorter than its index
  };
  for (const Bytes& r : refused) EXPECT_FALSE(parse_vp9_superframe(r)) << ::testing::PrintToString(r);

  const ByteView one[] = {a};
  Bytes single;
  ASSERT_TRUE(write_vp9_superframe(one, single));
  EXPECT_EQ(single, a) << "one frame needs no index";
  // The count field has three bits and stores count minus one, so eight frames are the most an
  // index can describe. A refusal leaves the output untouched.
  const ByteView nine[] = {a, a, a, a, a, a, a, a, a};
  Bytes too_many;
  EXPECT_FALSE(write_vp9_superframe(nine, too_many));
  EXPECT_TRUE(too_many.empty());
}

struct AssembleCase {
  const char* name;
  std::vector<Bytes> payloads;
  std::optional<Bytes> frame;
};

// B and E must pair up: B opens a layer frame, E closes it, and the next payload must then open
// another. The picture has to begin at spatial layer 0 and keep one picture id. A single frame
// comes back bare, while several get an index. A layer that is itself a superframe is taken apart
// first, so A1 and A2 join B1 under one index for three frames, 0xC2, instead of nesting.
TEST(Vp9Depacketizer, AssembleTable) {
  const AssembleCase cases[] = {
      {"one packet", {{0x9C, 0x81, 0x23, 0xAA, 0xBB}}, Bytes{0xAA, 0xBB}},
      {"three packets", {{0x98, 0x81, 0x23, 0xAA}, {0x90, 0x81, 0x23, 0xBB}, {0x94, 0x81, 0x23, 0xCC}},
       Bytes{0xAA, 0xBB, 0xCC}},
      {"two spatial layers become a superframe",
       {{0xBC, 0x81, 0x23, 0x00, 0xA1, 0xA2, 0xA3}, {0xBC, 0x81, 0x23, 0x03, 0xB1, 0xB2}},
       Bytes{0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xC1, 0x03, 0x02, 0xC1}},
      {"two layers, the second in two packets",
       {{0xBC, 0x81, 0x23, 0x00, 0xA1}, {0xB8, 0x81, 0x23, 0x03, 0xB1}, {0xB4, 0x81, 0x23, 0x03, 0xB2}},
       Bytes{0xA1, 0xB1, 0xB2, 0xC1, 0x01, 0x02, 0xC1}},
      {"a layer that is a superframe gives its frames",
       {{0xBC, 0x81, 0x23, 0x00, 0xA1, 0xA2, 0xC1, 0x01, 0x01, 0xC1}, {0xBC, 0x81, 0x23, 0x03, 0xB1}},
       Bytes{0xA1, 0xA2, 0xB1, 0xC2, 0x01, 0x01, 0x01, 0xC2}},
      {"first without B", {{0x94, 0x81, 0x23, 0xAA}}, std::nullopt},
      {"first is spatial layer 1", {{0xBC, 0x81, 0x23, 0x02, 0xAA}}, std::nullopt},
      {"B inside an open frame", {{0x98, 0x81, 0x23, 0xAA}, {0x9C, 0x81, 0x23, 0xBB}}, std::nullopt},
      {"no B after an E", {{0x9C, 0x81, 0x23, 0xAA}, {0x94, 0x81, 0x23, 0xBB}}, std::nullopt},
      {"last frame without E", {{0x98, 0x81, 0x23, 0xAA}, {0x90, 0x81, 0x23, 0xBB}}, std::nullopt},
      {"truncated middle", {{0x98, 0x81, 0x23, 0xAA}, {0x90, 0x81}, {0x94, 0x81, 0x23, 0xCC}}, std::nullopt},
      {"picture ids differ", {{0x9C, 0x81, 0x23, 0xAA}, {0x9C, 0x81, 0x24, 0xBB}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  Vp9Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assemble(d, c.payloads), c.frame);
  }

  // Nine layer frames do not fit one superframe.
  std::vector<Bytes> nine(9, Bytes{0x8C, 0x05, 0xAA});
  // These payloads have no layer byte; B and E on each make them nine separate frames, one more
  // than an index can hold.
  EXPECT_FALSE(assemble(d, nine));
  nine.pop_back();
  auto eight = assemble(d, nine);
  ASSERT_TRUE(eight);
  ASSERT_TRUE(parse_vp9_superframe(*eight));
  EXPECT_EQ(parse_vp9_superframe(*eight)->count, 8u);
}

// A key frame needs the start of a picture and a clear P flag. The first two rows carry the same
// data byte and differ in the answer, so the descriptor decides and not the frame header. B alone
// is not enough for a start: on spatial layer 1 it opens only a further layer of the same picture.
TEST(Vp9Depacketizer, StartsFrameAndKeyFrame) {
  Vp9Depacketizer d;
  struct Case {
    const char* name;
    Bytes payload;
    bool starts;
    bool key;
  };
  const Case cases[] = {
      {"B, not predicted", {0x98, 0x81, 0x23, 0xAA}, true, true},
      {"B, predicted", {0xD8, 0x81, 0x23, 0x02, 0xAA}, true, false},
      {"not B", {0x90, 0x81, 0x23, 0xAA}, false, false},
      {"B, layer 0, non-flexible", {0xA8, 0x05, 0x00, 0x09, 0xAA}, true, true},
      {"B, layer 1", {0xA8, 0x05, 0x02, 0x09, 0xAA}, false, false},
      {"B, with scalability structure", {0x8A, 0x05, 0x00, 0xAA}, true, true},
      {"truncated", {0xD8, 0x81, 0x23}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.starts_frame(c.payload), c.starts);
    EXPECT_EQ(d.is_keyframe(c.payload), c.key);
  }
}

TEST(Vp9Packetizer, KeyFrameCarriesScalabilityStructure) {
  Vp9Packetizer p(100);
  const Bytes key = vp9_frame(0, true, 640, 480);
  // The 8 bytes are 3 for flags and picture id, 1 for the structure byte and 4 for the resolution,
  // so the frame just fits one payload.
  auto packets = packetize(p, key, key.size() + 8);
  ASSERT_EQ(packets.payloads.size(), 1u);
  const Bytes& payload = packets.payloads[0];
  // I F B E V, picture id 100, SS: one layer with Y, 640x480.
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 8), (Bytes{0x9E, 0x80, 0x64, 0x10, 0x02, 0x80, 0x01, 0xE0}));
  Vp9Depacketizer d;
  EXPECT_TRUE(d.is_keyframe(payload));

  const Bytes inter = vp9_frame(0, false);
  // The inter frame is 5 bytes long, a one-byte header and four of body, so it needs three
  // payloads.
  packets = packetize(p, inter, 6);  // 2 bytes of frame after each 4-byte descriptor
  ASSERT_GE(packets.payloads.size(), 2u);
  for (size_t i = 0; i < packets.payloads.size(); ++i) {
    auto desc = parse_vp9_descriptor(packets.payloads[i]);
    ASSERT_TRUE(desc);
    EXPECT_TRUE(desc->flexible);
    EXPECT_TRUE(desc->inter_predicted);
    // The key frame took 100, and all payloads of this frame share the next id. The reference
    // distance of 1 below therefore points at the key frame.
    EXPECT_EQ(desc->picture_id, 101);
    ASSERT_EQ(desc->reference_count, 1);
    EXPECT_EQ(desc->reference_diffs[0], 1);
    EXPECT_EQ(desc->begins_frame, i == 0);
    EXPECT_EQ(desc->ends_frame, i + 1 == packets.payloads.size());
    EXPECT_FALSE(desc->has_scalability_structure);
  }
  EXPECT_FALSE(d.is_keyframe(packets.payloads[0]));

  // A key frame whose resolution cannot be read still says V, with no resolution.
  packets = packetize(p, Bytes{0x80, 0x11}, 100);
  ASSERT_EQ(packets.payloads.size(), 1u);
  // The id is now 102, or 0x66. The structure byte is 0x00, one layer without a resolution, so the
  // descriptor shrinks to 4 bytes.
  EXPECT_EQ(packets.payloads[0], (Bytes{0x9E, 0x80, 0x66, 0x00, 0x80, 0x11}));

  EXPECT_FALSE(p.begin(Bytes{}, 1200));
  EXPECT_FALSE(p.begin(key, 8)) << "no room for data after the key frame's descriptor";
}

// The first frame is a key frame and the second is not, so the superframe's key flag and the
// announced 320x180 can only come from the first.
TEST(Vp9Packetizer, SuperframeGoesWholeAndIsJudgedByItsFirstFrame) {
  const Bytes base = vp9_frame(0, true, 320, 180);
  const Bytes upper = vp9_frame(0, false);
  const ByteView layers[] = {base, upper};
  Bytes super;
  ASSERT_TRUE(write_vp9_superframe(layers, super));
  EXPECT_TRUE(frame_is_keyframe(Codec::Vp9, super));

  Vp9Packetizer p;
  Vp9Depacketizer d;
  // The superframe is 22 bytes: 13 and 5 for the frames and 4 for the index. The index travels as
  // ordinary frame data, which is why joining the payloads must give back the same bytes.
  auto packets = packetize(p, super, 12);
  ASSERT_GT(packets.payloads.size(), 2u);
  auto first = parse_vp9_descriptor(packets.payloads[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 320);
  EXPECT_EQ(first->height, 180);
  EXPECT_TRUE(d.is_keyframe(packets.payloads[0]));
  EXPECT_EQ(assemble(d, packets.payloads), super);
}

TEST(Vp9Packetizer, PictureIdWrapsAfter0x7FFF) {
  Vp9Packetizer p(0x7FFE);
  const Bytes frame = vp9_frame(0, false);
  // The 5-byte frame fits one payload, so each pass uses one id, and the 15-bit counter returns to
  // 0 after 0x7FFF.
  for (uint16_t id : {0x7FFE, 0x7FFF, 0x0000, 0x0001}) {
    auto packets = packetize(p, frame, 100);
    ASSERT_EQ(packets.payloads.size(), 1u);
    EXPECT_EQ(parse_vp9_descriptor(packets.payloads[0])->picture_id, id);
  }
}

}  // namespace
}  // namespace vorn::engine::codec
