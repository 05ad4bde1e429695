/*
 * Checks H.264 RTP payload handling in both directions: H264Depacketizer turns payloads into an
 * Annex B frame, and H264Packetizer cuts such a frame into payloads within a size budget. The
 * helpers annex_b, stap_a and fu_a build frames and payloads by hand, so depacketizer results are
 * compared with bytes the packetizer did not make. Two packetizer tests also feed its output back
 * through a depacketizer and expect the original frame. After begin() refuses a frame, next() must
 * yield nothing.
 */
#include "engine/codec/h264.h"

#include <gtest/gtest.h>

#include "engine/codec/packet_harness.h"

namespace vorn::engine::codec {
namespace {

using harness::assemble;
using harness::packetize;

// NAL units shaped like an encoder's (H.264 §7.3.1: F=0, NRI, type), with a few body bytes.
const Bytes SPS = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01};
const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
// 0x41 splits into F=0, NRI 2 and type 1, while the parameter sets and IDR carry NRI 3 and SEI
// carries NRI 0.
const Bytes NON_IDR = {0x41, 0x9A, 0x02, 0x11};
const Bytes SEI = {0x06, 0x05, 0x01, 0x80};

// Uses four-byte start codes throughout. Frames are compared byte for byte, so assembled output
// has to use the same length even where three bytes would be valid.
Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The header is fixed at 0x78 (NRI 3, type 24) whatever the units hold, so it equals packetizer
// output only when the highest NRI among them is 3.
Bytes stap_a(std::initializer_list<Bytes> units) {
  Bytes out = {0x78};
  for (const Bytes& u : units) {
    // The size is big-endian and counts the NAL header byte but not itself: SPS gives 00 06.
    append_be16(out, static_cast<uint16_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An FU-A fragment of a unit with header `nal_header`; `fragment` excludes that header.
Bytes fu_a(uint8_t nal_header, bool start, bool end, Bytes fragment) {
  // The original header is spread over two bytes: F and NRI go into the indicator, the type into
  // the FU header. For 0x65 the indicator is 0x7C, and the FU header is 0x85 at the start, 0x05 in
  // the middle and 0x45 at the end.
  fragment.insert(fragment.begin(),
                  {static_cast<uint8_t>((nal_header & 0xE0) | 28),
                   static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_header & 0x1F))});
  return fragment;
}

struct AssembleCase {
  const char* name;
  std::vector<Bytes> payloads;
  // nullopt means the payloads must be refused as a whole; no partial frame is accepted.
  std::optional<Bytes> frame;
};

TEST(H264Depacketizer, AssembleTable) {
  const AssembleCase cases[] = {
      {"single NAL unit", {NON_IDR}, annex_b({NON_IDR})},
      {"single NAL units in a row", {SPS, PPS, IDR}, annex_b({SPS, PPS, IDR})},
      {"STAP-A", {stap_a({SPS, PPS, IDR})}, annex_b({SPS, PPS, IDR})},
      {"STAP-A then FU-A",
       {stap_a({SPS, PPS}), fu_a(0x65, true, false, {0x88, 0x84}), fu_a(0x65, false, false, {0x00}),
        fu_a(0x65, false, true, {0x33})},
       annex_b({SPS, PPS, IDR})},
      {"two FU-A units", {fu_a(0x41, true, false, {0x9A}), fu_a(0x41, false, true, {0x02, 0x11}),
                          fu_a(0x65, true, false, {0x88, 0x84}), fu_a(0x65, false, true, {0x00, 0x33})},
       annex_b({NON_IDR, IDR})},
      {"empty payload", {Bytes{}}, std::nullopt},
      {"type 0", {{0x00, 0x01}}, std::nullopt},
      {"STAP-B", {{0x79, 0x00, 0x00, 0x00, 0x01, 0x41}}, std::nullopt},
      {"MTAP16", {{0x7A, 0x00}}, std::nullopt},
      {"MTAP24", {{0x7B, 0x00}}, std::nullopt},
      {"FU-B", {{0x7D, 0x85, 0x00, 0x00, 0x88}}, std::nullopt},
      {"type 30", {{0x7E, 0x00}}, std::nullopt},
      {"type 31", {{0x7F, 0x00}}, std::nullopt},
      {"STAP-A header only", {{0x78}}, std::nullopt},
      {"STAP-A size cut", {{0x78, 0x00}}, std::nullopt},
      {"STAP-A unit longer than the packet", {{0x78, 0x00, 0x05, 0x67, 0x42}}, std::nullopt},
      {"STAP-A trailing byte", {{0x78, 0x00, 0x01, 0x67, 0x00}}, std::nullopt},
      {"STAP-A empty unit", {{0x78, 0x00, 0x00, 0x00, 0x01, 0x67}}, std::nullopt},
      {"FU-A with S and E", {fu_a(0x65, true, true, {0x88})}, std::nullopt},
      {"FU-A without start", {fu_a(0x65, false, false, {0x88}), fu_a(0x65, false, true, {0x84})}, std::nullopt},
      {"FU-A start inside another", {fu_a(0x65, true, false, {0x88}), fu_a(0x65, true, false, {0x84})},
       std::nullopt},
      {"FU-A without end", {fu_a(0x65, true, false, {0x88}), fu_a(0x65, false, false, {0x84})}, std::nullopt},
      {"FU-A changes type", {fu_a(0x65, true, false, {0x88}), fu_a(0x41, false, true, {0x84})}, std::nullopt},
      {"FU-A with no fragment", {fu_a(0x65, true, false, {}), fu_a(0x65, false, true, {0x84})}, std::nullopt},
      {"FU-A header only", {{0x7C}}, std::nullopt},
      {"single NAL inside an FU-A", {fu_a(0x65, true, false, {0x88}), NON_IDR, fu_a(0x65, false, true, {0x84})},
       std::nullopt},
      {"STAP-A inside an FU-A", {fu_a(0x65, true, false, {0x88}), stap_a({SEI}), fu_a(0x65, false, true, {0x84})},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  // One depacketizer serves all rows, so a row that ends in the middle of a fragmented unit is
  // followed by others on the same object.
  H264Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assemble(d, c.payloads), c.frame);
  }
}

TEST(H264Depacketizer, StartsFrameAndKeyFrame) {
  struct Case {
    const char* name;
    Bytes payload;
    bool starts;
    bool key;
  };
  // Fragments after the first still carry type 5 in their FU header, yet only the one with the
  // start bit counts as a frame start or key frame. The malformed STAP-A claims 9 bytes with one
  // left: it still starts a frame, but the SPS header in that byte must not make it a key frame.
  const Case cases[] = {
      {"SPS", SPS, true, true},
      {"PPS", PPS, true, true},
      {"IDR", IDR, true, true},
      {"non-IDR", NON_IDR, true, false},
      {"SEI", SEI, true, false},
      {"STAP-A with SPS", stap_a({SPS, PPS}), true, true},
      {"STAP-A with IDR", stap_a({SEI, IDR}), true, true},
      {"STAP-A without", stap_a({SEI, NON_IDR}), true, false},
      {"STAP-A malformed", {0x78, 0x00, 0x09, 0x67}, true, false},
      {"FU-A start of IDR", fu_a(0x65, true, false, {0x88}), true, true},
      {"FU-A start of non-IDR", fu_a(0x41, true, false, {0x9A}), true, false},
      {"FU-A middle of IDR", fu_a(0x65, false, false, {0x88}), false, false},
      {"FU-A end", fu_a(0x65, false, true, {0x88}), false, false},
      {"FU-A indicator only", {0x7C}, false, false},
      {"empty", {}, false, false},
  };
  H264Depacketizer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.starts_frame(c.payload), c.starts);
    EXPECT_EQ(d.is_keyframe(c.payload), c.key);
  }
}

TEST(H264AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  // The four zeros before 0x65 are one extra zero plus a three-zero start code. A NAL unit cannot
  // end in a zero byte, so dropping such zeros loses no data.
  const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 0, 1, 0x65, 0x88, 0x00};
  std::vector<ByteView> units;
  ASSERT_TRUE(split_annex_b(stream, units));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 0x42}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 0xCE})) << "zero bytes before a start code dropped";
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x88})) << "trailing zero bytes dropped";

  units.clear();
  ASSERT_TRUE(split_annex_b(Bytes{0, 0, 1, 0x41, 0x01, 0x02, 0x03}, units)) << "3-byte first start code";
  ASSERT_EQ(units.size(), 1u);
  // Only the size is read here: the temporary input is already destroyed, so a unit referring into
  // it could no longer be read.
  EXPECT_EQ(units[0].size(), 4u);

  units.clear();
  ASSERT_TRUE(split_annex_b(Bytes{0, 0, 1, 0, 0, 1, 0x41}, units)) << "empty units are skipped";
  EXPECT_EQ(units.size(), 1u);

  units.clear();
  EXPECT_FALSE(split_annex_b(Bytes{0x41, 0, 0, 1, 0x41}, units)) << "data before the first start code";
  EXPECT_FALSE(split_annex_b(Bytes{0x41, 0x9A}, units));
  EXPECT_FALSE(split_annex_b(Bytes{}, units));
}

TEST(H264AnnexB, KeyFrameIsAnIdrSliceAnywhere) {
  EXPECT_TRUE(frame_is_keyframe(Codec::H264, annex_b({SPS, PPS, IDR})));
  EXPECT_TRUE(frame_is_keyframe(Codec::H264, annex_b({SEI, IDR})));
  Bytes three_byte = {0, 0, 1};
  three_byte.insert(three_byte.end(), IDR.begin(), IDR.end());
  EXPECT_TRUE(frame_is_keyframe(Codec::H264, three_byte));
  // Stricter than H264Depacketizer::is_keyframe, which accepts a lone SPS or PPS payload; a whole
  // frame needs the IDR slice itself.
  EXPECT_FALSE(frame_is_keyframe(Codec::H264, annex_b({SPS, PPS})));
  EXPECT_FALSE(frame_is_keyframe(Codec::H264, annex_b({NON_IDR})));
  EXPECT_FALSE(frame_is_keyframe(Codec::H264, Bytes{}));
}

// The NAL unit headers of the payloads, with the STAP-A and FU-A types kept.
std::vector<uint8_t> types(const harness::Packets& packets) {
  std::vector<uint8_t> out;
  for (const Bytes& p : packets.payloads) out.push_back(p[0] & 0x1F);
  return out;
}

TEST(H264Packetizer, ModeOneAggregatesSmallUnitsAndFragmentsLargeOnes) {
  H264Packetizer p(1);
  H264Depacketizer d;
  Bytes big = harness::pattern(2500);
  // Overwrites the first pattern byte so that the unit has an IDR header.
  big[0] = 0x65;
  const Bytes frame = annex_b({SPS, PPS, big, SEI, NON_IDR});
  // The large unit exceeds 1000 bytes and splits the small ones into two aggregates, because units
  // must keep their order.
  auto packets = packetize(p, frame, 1000);
  // STAP-A [SPS, PPS], three FU-A of the 2500-byte unit, STAP-A [SEI, NON_IDR].
  ASSERT_EQ(types(packets), (std::vector<uint8_t>{24, 28, 28, 28, 24}));
  EXPECT_EQ(packets.payloads[0], stap_a({SPS, PPS}));
  EXPECT_EQ(packets.payloads[0][0] & 0x60, 0x60) << "STAP-A takes the highest NRI";
  // Start bit, no bits, then end bit, each with type 5. The split is even; filling each packet
  // first would give 998, 998 and 503 bytes.
  EXPECT_EQ(packets.payloads[1][1], 0x85);
  EXPECT_EQ(packets.payloads[2][1], 0x05);
  EXPECT_EQ(packets.payloads[3][1], 0x45);
  // 2499 bytes after the header in 998-byte budgets: 833 each.
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(packets.payloads[i].size(), 2u + 833u);
  EXPECT_EQ(assemble(d, packets.payloads), frame);
  EXPECT_TRUE(d.is_keyframe(packets.payloads[0]));
}

TEST(H264Packetizer, UnitOfExactlyTheBudgetGoesAlone) {
  H264Packetizer p(1);
  Bytes unit = harness::pattern(100);
  unit[0] = 0x41;
  auto packets = packetize(p, annex_b({unit}), 100);
  ASSERT_EQ(packets.payloads.size(), 1u);
  EXPECT_EQ(packets.payloads[0], unit);
  // One byte less forces FU-A: two header bytes leave room for 97, and the 99 bytes after the NAL
  // header need two fragments.
  packets = packetize(p, annex_b({unit}), 99);
  EXPECT_EQ(types(packets), (std::vector<uint8_t>{28, 28}));
  // SPS and PPS fit together only with their size fields: 1 + 2 + 6 + 2 + 4 = 15 bytes.
  packets = packetize(p, annex_b({SPS, PPS}), 15);
  EXPECT_EQ(types(packets), (std::vector<uint8_t>{24}));
  // One byte short of the aggregate, so each unit travels alone without a size field.
  packets = packetize(p, annex_b({SPS, PPS}), 14);
  EXPECT_EQ(types(packets), (std::vector<uint8_t>{7, 8}));
}

TEST(H264Packetizer, ModeZeroSendsSingleUnitsOrRefuses) {
  H264Packetizer p(0);
  H264Depacketizer d;
  const Bytes frame = annex_b({SPS, PPS, IDR});
  auto packets = packetize(p, frame, 1200);
  EXPECT_EQ(types(packets), (std::vector<uint8_t>{7, 8, 5}));
  EXPECT_EQ(assemble(d, packets.payloads), frame);
  // The budget is 4, which only PPS fits. The refusal comes from begin(), before any packet of the
  // frame is out.
  EXPECT_FALSE(p.begin(frame, IDR.size() - 1)) << "a unit over the budget cannot be sent";
  bool last = false;
  std::vector<uint8_t> out(2000);
  EXPECT_FALSE(p.next(out, last));
  // A refusal does not spoil the packetizer. SPS is the longest unit at 6 bytes, so this budget
  // fits all three.
  EXPECT_TRUE(p.begin(frame, SPS.size()));
}

TEST(H264Packetizer, RefusesWhatIsNotAnnexB) {
  for (uint8_t mode : {0, 1}) {
    H264Packetizer p(mode);
    EXPECT_FALSE(p.begin(Bytes{}, 1200));
    EXPECT_FALSE(p.begin(IDR, 1200)) << "no start code";
    EXPECT_FALSE(p.begin(Bytes{0, 0, 0, 1}, 1200)) << "no NAL unit";
  }
  // Mode 1 with a budget too small for an FU-A still sends units that fit whole.
  H264Packetizer p(1);
  EXPECT_TRUE(p.begin(annex_b({{0x09, 0xF0}}), 2));
  // Four bytes do not fit whole, and the two FU-A header bytes would use up the budget, leaving no
  // room for data.
  EXPECT_FALSE(p.begin(annex_b({{0x09, 0xF0, 0x00, 0x01}}), 2));
}

}  // namespace
}  // namespace vorn::engine::codec
