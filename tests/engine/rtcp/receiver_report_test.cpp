/*
 * Checks the receiver report: a sender SSRC followed by as many 24-byte report blocks as the
 * header count says, with extra words after them ignored.
 */
#include "engine/rtcp/receiver_report.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(ReceiverReport, EmptyIsOneWordOfSsrc) {
  const Bytes bytes = {0x80, 201, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};
  const auto report = parse_one<ReceiverReport>(bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sender_ssrc, 0xDEADBEEFu);
  EXPECT_TRUE(report->reports.empty());
  EXPECT_EQ(serialized(*report), bytes);
}

TEST(ReceiverReport, RoundTripAndCuts) {
  // The second block sits at the limits: -0x800000 is the lowest loss a signed 24-bit field can
  // hold.
  ReceiverReport report{0x1234, {{1, 2, 3, 4, 5, 6, 7}, {8, 255, -0x800000, 0xFFFFFFFF, 9, 10, 11}}};
  const Bytes bytes = serialized(report);
  ASSERT_EQ(bytes.size(), 8u + 48);
  EXPECT_EQ(bytes[0], 0x82);
  EXPECT_EQ(parse_one<ReceiverReport>(bytes), report);
  // These cuts rewrite the length, so the report parser itself must notice the missing block; the
  // raw cuts at the end already fail in parse_one.
  for (size_t n = 4; n < bytes.size(); n += 4) EXPECT_FALSE(parse_one<ReceiverReport>(with_size(bytes, n))) << n;
  EXPECT_EQ(parse_one<ReceiverReport>(with_size(bytes, bytes.size() + 4)), report);
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(parse_one<ReceiverReport>(ByteView(bytes).first(n)));
}

}  // namespace
}  // namespace vorn::engine::rtcp
