#include "engine/rtp/sequence.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::engine::rtp {
namespace {

TEST(SeqNewer, WrapSweep) {
  for (uint32_t base = 0xFF00; base <= 0x100FF; ++base) {
    const auto b = static_cast<uint16_t>(base);
    EXPECT_FALSE(seq_newer(b, b));
    EXPECT_TRUE(seq_newer(static_cast<uint16_t>(b + 1), b));
    EXPECT_FALSE(seq_newer(b, static_cast<uint16_t>(b + 1)));
    EXPECT_TRUE(seq_newer(static_cast<uint16_t>(b + 0x7FFF), b));
    EXPECT_FALSE(seq_newer(static_cast<uint16_t>(b + 0x8000), b));  // exactly half: neither is newer
    EXPECT_FALSE(seq_newer(b, static_cast<uint16_t>(b + 0x8000)));
  }
  EXPECT_TRUE(seq_newer(0x0000, 0xFFFF));
  EXPECT_TRUE(seq_newer(0x0005, 0xFFF0));
}

TEST(TimestampNewer, AroundTheWrap) {
  EXPECT_TRUE(timestamp_newer(0, 0xFFFFFFFF));
  EXPECT_FALSE(timestamp_newer(0xFFFFFFFF, 0));
  EXPECT_TRUE(timestamp_newer(0x7FFFFFFF, 0));
  EXPECT_FALSE(timestamp_newer(0x80000000u, 0));
  EXPECT_FALSE(timestamp_newer(5, 5));
  EXPECT_TRUE(timestamp_newer(100, 0xFFFFFF00u));
}

TEST(SeqUnwrapper, ForwardAcrossSeveralWraps) {
  SeqUnwrapper unwrapper;
  int64_t expected = (int64_t{1} << 16) + 0xFFF0;
  uint16_t seq = 0xFFF0;
  for (int i = 0; i < 3 * 65536; i += 7) {
    EXPECT_EQ(unwrapper.unwrap(seq), expected);
    seq = static_cast<uint16_t>(seq + 7);
    expected += 7;
  }
}

TEST(SeqUnwrapper, ReorderingAcrossTheWrap) {
  SeqUnwrapper unwrapper;
  const int64_t base = int64_t{1} << 16;
  EXPECT_EQ(unwrapper.unwrap(0xFFFD), base + 0xFFFD);
  EXPECT_EQ(unwrapper.unwrap(0x0001), base + 0x10001);  // ahead, across the wrap
  EXPECT_EQ(unwrapper.unwrap(0xFFFF), base + 0xFFFF);   // late, from before the wrap
  EXPECT_EQ(unwrapper.unwrap(0x0000), base + 0x10000);
  EXPECT_EQ(unwrapper.unwrap(0xFFFE), base + 0xFFFE);
  EXPECT_EQ(unwrapper.unwrap(0x0002), base + 0x10002);
  // A late packet does not move the reference back: the next one is still after the wrap.
  EXPECT_EQ(unwrapper.peek(0x0003), base + 0x10003);
  EXPECT_EQ(unwrapper.peek(0xFFFC), base + 0xFFFC);
}

TEST(SeqUnwrapper, FirstValueNearZeroStaysPositive) {
  SeqUnwrapper unwrapper;
  EXPECT_EQ(unwrapper.peek(5), 65536 + 5);
  EXPECT_EQ(unwrapper.unwrap(2), 65536 + 2);
  EXPECT_EQ(unwrapper.unwrap(0xFFFE), 65536 - 2);  // reordered from before the first one
  EXPECT_GE(unwrapper.unwrap(0x8003), 0);
}

TEST(SeqUnwrapper, SweepWithShuffledWindows) {
  // Packets arrive in windows of 5 reversed; every value must unwrap to its true index.
  SeqUnwrapper unwrapper;
  const int64_t start = 0xFFF0;
  std::vector<int64_t> order;
  for (int64_t w = 0; w < 200; w += 5) {
    for (int64_t k = 4; k >= 0; --k) order.push_back(start + w + k);
  }
  // The first packet fixes the offset: index start+4 maps to 2^16 + (start+4) mod 2^16.
  const int64_t offset = (int64_t{1} << 16) + ((start + 4) & 0xFFFF) - (start + 4);
  for (int64_t value : order) {
    EXPECT_EQ(unwrapper.unwrap(static_cast<uint16_t>(value)), value + offset) << value;
  }
}

TEST(TimestampUnwrapper, ReorderingAcrossTheWrap) {
  TimestampUnwrapper unwrapper;
  const int64_t base = int64_t{1} << 32;
  EXPECT_EQ(unwrapper.unwrap(0xFFFFF000u), base + 0xFFFFF000);
  EXPECT_EQ(unwrapper.unwrap(0x00000E10u), base + 0x100000E10);
  EXPECT_EQ(unwrapper.unwrap(0xFFFFF708u), base + 0xFFFFF708);
  EXPECT_EQ(unwrapper.unwrap(0x00001C20u), base + 0x100001C20);
  // Many steps of 3000 (30 fps at 90 kHz) through several wraps.
  int64_t expected = base + 0x100001C20;
  uint32_t ts = 0x00001C20u;
  for (int i = 0; i < 5000; ++i) {
    ts += 0x40000000u - 1;
    expected += 0x40000000 - 1;
    ASSERT_EQ(unwrapper.unwrap(ts), expected) << i;
  }
}

}  // namespace
}  // namespace vorn::engine::rtp
