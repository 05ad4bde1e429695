/*
 * Pins the BYE wire format in both directions and checks that a shortened packet is refused even
 * when its length field agrees with the cut.
 */
#include "engine/rtcp/bye.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Bye, SsrcsWithAndWithoutReason) {
  const Bytes plain = {0x82, 203, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(parse_one<Bye>(plain), (Bye{{1, 2}}));
  EXPECT_EQ(serialized(Bye{{1, 2}}), plain);
  // The reason is a length byte and text: 3 covers "bye" exactly, while the 4 in bad_reason
  // reaches one byte past the body.
  const Bytes with_reason = {0x81, 203, 0x00, 0x02, 0, 0, 0, 9, 3, 'b', 'y', 'e'};
  EXPECT_EQ(parse_one<Bye>(with_reason), (Bye{{9}}));
  const Bytes bad_reason = {0x81, 203, 0x00, 0x02, 0, 0, 0, 9, 4, 'b', 'y', 'e'};
  EXPECT_FALSE(parse_one<Bye>(bad_reason));
  EXPECT_EQ(parse_one<Bye>(Bytes{0x80, 203, 0x00, 0x00}), Bye{});
  // Cuts at 4 and 8 bytes leave zero or one SSRC while the count still promises two.
  for (size_t n = 4; n < plain.size(); n += 4) EXPECT_FALSE(parse_one<Bye>(with_size(plain, n))) << n;
}

}  // namespace
}  // namespace vorn::engine::rtcp
