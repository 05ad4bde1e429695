/*
 * Checks the 24-byte report block on its own, without a packet header. Its second word packs the
 * fraction lost into the top byte and a signed 24-bit cumulative loss below it, so reading needs
 * sign extension and writing needs a clamp.
 */
#include "engine/rtcp/report_block.h"

#include <gtest/gtest.h>

namespace vorn::engine::rtcp {
namespace {

TEST(ReportBlock, LayoutAndSignedCumulativeLost) {
  const Bytes bytes = {0x11, 0x22, 0x33, 0x44,  // SSRC
                       0x40, 0xFF, 0xFF, 0xFE,  // fraction 64/256, cumulative lost -2
                       0x00, 0x01, 0x00, 0x05,  // one wrap, highest 5
                       0x00, 0x00, 0x01, 0x00,  // jitter
                       0xAA, 0xBB, 0xCC, 0xDD,  // LSR
                       0x00, 0x01, 0x80, 0x00};  // DLSR 1.5 s
  const auto block = parse_report_block(bytes);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ssrc, 0x11223344u);
  EXPECT_EQ(block->fraction_lost, 0x40);
  // 0xFFFFFE has the top bit of its 24 set and reads as 0xFFFFFE - 0x1000000 = -2; without sign
  // extension it would be 16777214.
  EXPECT_EQ(block->cumulative_lost, -2);
  EXPECT_EQ(block->extended_highest_sequence, 0x10005u);
  EXPECT_EQ(block->jitter, 256u);
  EXPECT_EQ(block->last_sender_report, 0xAABBCCDDu);
  EXPECT_EQ(block->delay_since_last_sender_report, 0x18000u);
  Bytes out;
  append_report_block(out, *block);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(parse_report_block(ByteView(bytes).first(23)));
}

TEST(ReportBlock, CumulativeLostClampedTo24Bits) {
  // The range is -0x800000 to 0x7FFFFF. Keeping just the low 24 bits would turn 0x1000000 into 0
  // and -0x900000 into the positive 0x700000.
  for (const auto& [value, expected] : {std::pair{0x7FFFFF, 0x7FFFFF}, std::pair{0x1000000, 0x7FFFFF},
                                        std::pair{-0x800000, -0x800000}, std::pair{-0x900000, -0x800000},
                                        std::pair{0, 0}, std::pair{-1, -1}}) {
    Bytes out;
    append_report_block(out, ReportBlock{.ssrc = 1, .fraction_lost = 0xFF, .cumulative_lost = value});
    ASSERT_EQ(out.size(), REPORT_BLOCK_SIZE);
    EXPECT_EQ(out[4], 0xFF);  // clamping keeps the fraction byte
    EXPECT_EQ(parse_report_block(out)->cumulative_lost, expected) << value;
  }
}

}  // namespace
}  // namespace vorn::engine::rtcp
