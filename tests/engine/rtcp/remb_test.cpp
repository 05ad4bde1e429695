/*
 * Checks REMB, which carries a bitrate as an 18-bit mantissa shifted left by a 6-bit exponent,
 * followed by a counted list of SSRCs. Encoding may lose low bits but must not raise the bitrate.
 */
#include "engine/rtcp/remb.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Remb, HandBuiltBytes) {
  // 1 000 000 bps = 250 000 << 2; two SSRCs.
  const Bytes bytes = {0x8F, 206, 0x00, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                       0x02, (2 << 2) | 0x03, 0xD0, 0x90, 0, 0, 0, 0xA, 0, 0, 0, 0xB};
  // The byte 0x0B holds exponent 2 in its upper six bits and the top two mantissa bits below; with
  // 0xD0 and 0x90 the mantissa is 0x3D090, or 250 000.
  const Remb remb{1, 1'000'000, {0xA, 0xB}};
  EXPECT_EQ(serialized(remb), bytes);
  EXPECT_EQ(parse_one<Remb>(bytes), remb);
}

TEST(Remb, BitrateRoundsDownToMantissa) {
  // 262143 is the largest mantissa that needs no shift; 262145 loses its lowest bit and comes back
  // as 262144.
  for (uint64_t bitrate : {0ull, 1ull, 262143ull, 262144ull, 262145ull, 2'500'000'000ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto parsed = parse_one<Remb>(serialized(Remb{7, bitrate, {}}));
    ASSERT_TRUE(parsed) << bitrate;
    EXPECT_LE(parsed->bitrate_bps, bitrate);
    EXPECT_GE(parsed->bitrate_bps, bitrate - bitrate / 131072);  // the mantissa keeps 18 bits
  }
}

TEST(Remb, Rejects) {
  const Bytes bytes = serialized(Remb{1, 5000, {9, 10}});
  Bytes not_remb = bytes;
  not_remb[15] = 'X';
  EXPECT_FALSE(parse_one<Remb>(not_remb));
  EXPECT_FALSE(parse_one<Remb>(with_size(bytes, bytes.size() - 4)));  // fewer SSRCs than Num SSRC
  // The fixed part, up to and including the bitrate word, ends at byte 20.
  for (size_t n = 4; n < 20; n += 4) EXPECT_FALSE(parse_one<Remb>(with_size(bytes, n))) << n;
  Bytes overflow = bytes;
  overflow[17] = 0xFF;  // exponent 63 with a non-zero mantissa
  EXPECT_FALSE(parse_one<Remb>(overflow));
  Bytes other_fmt = bytes;
  other_fmt[0] = 0x81;
  EXPECT_FALSE(parse_one<Remb>(other_fmt));
}

}  // namespace
}  // namespace vorn::engine::rtcp
