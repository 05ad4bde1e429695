/*
 * Checks the 12-byte PLI layout and that the parser insists on both SSRCs, format 1 and the
 * payload feedback type.
 */
#include "engine/rtcp/pli.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Pli, LayoutAndChecks) {
  const Bytes bytes = {0x81, 206, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
  EXPECT_EQ(serialized(Pli{0x11111111, 0x22222222}), bytes);
  EXPECT_EQ(parse_one<Pli>(bytes), (Pli{0x11111111, 0x22222222}));
  EXPECT_FALSE(parse_one<Pli>(with_size(bytes, 8)));
  EXPECT_FALSE(parse_one<Pli>(with_size(bytes, 4)));
  Bytes fir_fmt = bytes;
  // FMT 4 under the same packet type is a FIR.
  fir_fmt[0] = 0x84;
  EXPECT_FALSE(parse_one<Pli>(fir_fmt));
  Bytes rtpfb = bytes;
  // FMT 1 under type 205 is a NACK, so the format value alone cannot identify a PLI.
  rtpfb[1] = RTP_FEEDBACK;
  EXPECT_FALSE(parse_one<Pli>(rtpfb));
}

}  // namespace
}  // namespace vorn::engine::rtcp
