/*
 * Covers how lost sequence numbers fold into NACK items and unfold again. An item is a PID, itself
 * lost, plus a 16-bit BLP whose bit i marks PID + 1 + i modulo 65536. The packing test reads the
 * raw items at their byte offsets before parsing them back, so matching mistakes in writer and
 * parser would still show.
 */
#include "engine/rtcp/nack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Nack, BlpAcrossTheWrap) {
  // PID 0xFFFE with BLP bits 0 and 2: 0xFFFE, 0xFFFF and 0x0001 are lost.
  const Bytes bytes = {0x81, 205, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFE, 0x00, 0x05};
  const auto nack = parse_one<Nack>(bytes);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->sender_ssrc, 1u);
  EXPECT_EQ(nack->media_ssrc, 2u);
  EXPECT_EQ(nack->lost, (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0x0001}));
  EXPECT_EQ(serialized(*nack), bytes);
}

TEST(Nack, PacksItems) {
  struct Case {
    const char* name;
    std::vector<uint16_t> lost;
    std::vector<std::pair<uint16_t, uint16_t>> items;  // PID, BLP
  };
  // 116 is 16 after 100 and sets bit 15, giving 0x8000, while 117 is out of reach. Across the
  // wrap, 0x0000 and 0x000F are 1 and 16 after 0xFFFF, so bits 0 and 15 give 0x8001.
  const std::vector<Case> cases = {
      {"single", {7}, {{7, 0}}},
      {"16 after the PID fits", {100, 116}, {{100, 0x8000}}},
      {"17 after starts a new item", {100, 117}, {{100, 0}, {117, 0}}},
      {"full run of 17", [] { std::vector<uint16_t> v; for (uint16_t i = 0; i < 17; ++i) v.push_back(0xFFF8 + i); return v; }(),
       {{0xFFF8, 0xFFFF}}},
      {"across the wrap into a second item", {0xFFFF, 0x0000, 0x000F, 0x0010, 0x0011}, {{0xFFFF, 0x8001}, {0x0010, 0x0001}}},
      {"repeat dropped", {5, 5, 6}, {{5, 0x0001}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = serialized(Nack{3, 4, c.lost});
    // The header and two SSRCs take 12 bytes and each item adds 4; an empty list still makes a
    // packet that parses.
    ASSERT_EQ(bytes.size(), 12 + 4 * c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(load_be16(bytes, 12 + 4 * i), c.items[i].first);
      EXPECT_EQ(load_be16(bytes, 14 + 4 * i), c.items[i].second);
    }
    const auto parsed = parse_one<Nack>(bytes);
    ASSERT_TRUE(parsed);
    std::vector<uint16_t> unique = c.lost;
    // std::unique removes adjacent repeats only, which suffices because the repeated 5 stands side
    // by side in its case.
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(parsed->lost, unique);
  }
}

TEST(Nack, WrongFormatOrLength) {
  // 10 and 40 are too far apart for one item, so this packet has two and 20 bytes; cutting it to
  // 16 keeps the first.
  const Bytes bytes = serialized(Nack{1, 2, {10, 40}});
  Bytes other_fmt = bytes;
  other_fmt[0] = 0x83;
  EXPECT_FALSE(parse_one<Nack>(other_fmt));
  Bytes psfb = bytes;
  psfb[1] = PAYLOAD_FEEDBACK;
  EXPECT_FALSE(parse_one<Nack>(psfb));
  EXPECT_FALSE(parse_one<Nack>(with_size(bytes, 4)));
  EXPECT_FALSE(parse_one<Nack>(with_size(bytes, 8)));
  EXPECT_EQ(parse_one<Nack>(with_size(bytes, 16))->lost, (std::vector<uint16_t>{10}));
}

}  // namespace
}  // namespace vorn::engine::rtcp
