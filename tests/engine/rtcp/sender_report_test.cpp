/*
 * Checks the sender report in both directions: hand-built bytes fix the field positions, and round
 * trips cover the number of blocks. Header, sender SSRC and sender info take 28 bytes and each
 * report block adds 24, which gives the expected sizes. The header's count field has five bits, so
 * a report can carry at most 31 blocks.
 */
#include "engine/rtcp/sender_report.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

// The values include a negative loss and a sequence number that has wrapped. Only the SSRC varies,
// so swapped or dropped blocks show up when reports are compared.
ReportBlock block(uint32_t ssrc) {
  return {ssrc, 12, -3, 0x1FFFF, 40, 0x12345678, 655};
}

TEST(SenderReport, HandBuiltBytes) {
  const Bytes bytes = {0x81, 200, 0x00, 0x0C,                          // RC 1, 13 words
                       0x01, 0x02, 0x03, 0x04,                          // sender SSRC
                       0xE9, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00,  // NTP time
                       0x00, 0x00, 0x03, 0xE8,                          // RTP timestamp 1000
                       0x00, 0x00, 0x00, 0x0A,                          // 10 packets
                       0x00, 0x00, 0x04, 0x00,                          // 1024 octets
                       0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto report = parse_one<SenderReport>(bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sender_ssrc, 0x01020304u);
  // The seconds are in the upper 32 bits and the fraction in the lower, where 0x80000000 is half a
  // second.
  EXPECT_EQ(report->ntp_time, 0xE900000180000000ull);
  EXPECT_EQ(report->rtp_timestamp, 1000u);
  EXPECT_EQ(report->packet_count, 10u);
  EXPECT_EQ(report->octet_count, 1024u);
  ASSERT_EQ(report->reports.size(), 1u);
  EXPECT_EQ(report->reports[0].ssrc, 0x0A0B0C0Du);
  // The word 0x00000001 holds a fraction of 0 in its top byte and a loss of 1 in the other three.
  EXPECT_EQ(report->reports[0].cumulative_lost, 1);
  EXPECT_EQ(report->reports[0].extended_highest_sequence, 9u);
  EXPECT_EQ(serialized(*report), bytes);
}

TEST(SenderReport, RoundTripsWithZeroToManyBlocks) {
  // 31 fills the count field and gives 28 + 24 * 31 = 772 bytes.
  for (size_t blocks : {0u, 1u, 2u, 31u}) {
    SenderReport report{0xCAFE, 0x0102030405060708ull, 0xFFFFFFFF, 7, 8, {}};
    for (size_t i = 0; i < blocks; ++i) report.reports.push_back(block(static_cast<uint32_t>(i)));
    const Bytes bytes = serialized(report);
    EXPECT_EQ(bytes.size(), 28 + 24 * blocks);
    EXPECT_EQ(parse_one<SenderReport>(bytes), report) << blocks;
  }
  SenderReport too_many;
  // Nine of these 40 blocks must be left out. A count merely masked to five bits would read 40 -
  // 32 = 8 and disagree with the blocks written.
  for (uint32_t i = 0; i < 40; ++i) too_many.reports.push_back(block(i));
  const auto parsed = parse_one<SenderReport>(serialized(too_many));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reports.size(), 31u);
}

TEST(SenderReport, WrongLengthsAndTypes) {
  SenderReport report{1, 2, 3, 4, 5, {block(6), block(7)}};
  const Bytes bytes = serialized(report);
  // Every shorter length (in words) leaves out sender info or a block that RC promises.
  for (size_t n = 4; n < bytes.size(); n += 4) EXPECT_FALSE(parse_one<SenderReport>(with_size(bytes, n))) << n;
  // Profile-specific extensions after the blocks are allowed and ignored.
  EXPECT_EQ(parse_one<SenderReport>(with_size(bytes, bytes.size() + 8)), report);
  Bytes as_rr = bytes;
  // Length and body stay valid, so the packet type is the only thing that can turn this one down.
  as_rr[1] = RECEIVER_REPORT;
  EXPECT_FALSE(parse_one<SenderReport>(as_rr));
}

}  // namespace
}  // namespace vorn::engine::rtcp
