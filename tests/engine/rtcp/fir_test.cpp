/*
 * Fixes the byte layout of FIR with its 8-byte entries, and the lengths and format value its
 * parser accepts.
 */
#include "engine/rtcp/fir.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Fir, LayoutRoundTripAndCuts) {
  const Bytes bytes = {0x84, 206, 0x00, 0x06, 0, 0, 0, 1, 0, 0, 0, 0,
                       0, 0, 0, 5, 0x07, 0, 0, 0,
                       0, 0, 0, 6, 0xFF, 0, 0, 0};
  // Each entry is an SSRC, a one-byte sequence number and three zero bytes, so two entries make 12
  // + 16 = 28 bytes.
  const Fir fir{1, {{5, 7}, {6, 255}}};
  EXPECT_EQ(serialized(fir), bytes);
  EXPECT_EQ(parse_one<Fir>(bytes), fir);
  EXPECT_FALSE(parse_one<Fir>(with_size(bytes, 12)));  // no entry
  EXPECT_EQ(parse_one<Fir>(with_size(bytes, 20)), (Fir{1, {{5, 7}}}));
  EXPECT_EQ(parse_one<Fir>(with_size(bytes, 24)), (Fir{1, {{5, 7}}}));  // half an entry ignored
  Bytes pli_fmt = bytes;
  // Only the FMT changes, from 4 to 1; packet type 206 stays valid.
  pli_fmt[0] = 0x81;
  EXPECT_FALSE(parse_one<Fir>(pli_fmt));
}

}  // namespace
}  // namespace vorn::engine::rtcp
