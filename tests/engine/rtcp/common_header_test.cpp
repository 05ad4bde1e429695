/*
 * Checks the 4-byte header that RTCP messages share, from both sides. parse_common_header yields
 * count, type, total size and a body without padding, while begin_packet and end_packet bracket a
 * body being appended and fill in the length once it is known. The length field counts 32-bit
 * words minus one, so 2 means 12 bytes.
 */
#include "engine/rtcp/common_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::engine::rtcp {
namespace {

TEST(CommonHeader, ParsesCountTypeBodyAndSize) {
  // RR with RC 1 is 32 bytes; a second packet follows and is not part of this one.
  Bytes bytes = {0x81, 201, 0x00, 0x01, 1, 2, 3, 4, 0x80, 202, 0x00, 0x00};
  const auto header = parse_common_header(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->count, 1);
  EXPECT_EQ(header->packet_type, RECEIVER_REPORT);
  EXPECT_EQ(header->packet_size, 8u);
  EXPECT_EQ(Bytes(header->body.begin(), header->body.end()), (Bytes{1, 2, 3, 4}));
}

TEST(CommonHeader, PaddingRemovedFromBody) {
  // 0xBF is version 2, the padding bit and count 31. The final 3 counts itself as padding, so 8
  // bytes after the header leave a body of 5, while packet_size still covers all 12.
  const Bytes bytes = {0xBF, 206, 0x00, 0x02, 9, 8, 7, 6, 5, 0, 0, 3};
  const auto header = parse_common_header(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->count, 31);
  EXPECT_EQ(header->packet_size, 12u);
  EXPECT_EQ(Bytes(header->body.begin(), header->body.end()), (Bytes{9, 8, 7, 6, 5}));
  const Bytes all_padding = {0xA0, 200, 0x00, 0x01, 0, 0, 0, 4};
  const auto empty = parse_common_header(all_padding);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
  EXPECT_EQ(empty->packet_size, 8u);
}

TEST(CommonHeader, RejectsMalformed) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // In the last two cases the padding bit is set: a count of 0 is impossible because it includes
  // its own byte, and 5 exceeds the 4 body bytes.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0x80, 200, 0}},
      {"version 1", {0x40, 200, 0, 0}},
      {"version 0", {0x00, 200, 0, 0}},
      {"length beyond input", {0x80, 200, 0, 1, 1, 2, 3}},
      {"zero padding count", {0xA0, 200, 0, 1, 1, 2, 3, 0}},
      {"padding count beyond body", {0xA0, 200, 0, 1, 1, 2, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_common_header(c.bytes));
  }
}

TEST(CommonHeader, TruncatedAtEveryCut) {
  const Bytes bytes = {0x80, 203, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
  // The length field keeps asking for 12 bytes, so cuts on a word boundary fail as well.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(parse_common_header(ByteView(bytes).first(n))) << n;
  EXPECT_TRUE(parse_common_header(bytes));
}

TEST(CommonHeader, WriterPadsAndSetsLength) {
  Bytes out = {0xEE};  // packets are appended after what is there
  const size_t start = begin_packet(out, 15, RTP_FEEDBACK);
  out.insert(out.end(), {1, 2, 3, 4, 5});
  // Five body bytes need three more to fill a word. With the flag set they become padding: 0x8F
  // turns into 0xAF and the last byte holds 3.
  end_packet(out, start, true);
  EXPECT_EQ(out, (Bytes{0xEE, 0xAF, 205, 0x00, 0x02, 1, 2, 3, 4, 5, 0, 0, 3}));
  const auto header = parse_common_header(ByteView(out).subspan(1));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->body.size(), 5u);

  Bytes plain;
  const size_t s = begin_packet(plain, 0, GOODBYE);
  plain.push_back(7);
  // Without the flag the fill is plain zeros and the padding bit stays clear, so a reader takes
  // them as body.
  end_packet(plain, s);
  EXPECT_EQ(plain, (Bytes{0x80, 203, 0x00, 0x01, 7, 0, 0, 0}));
}

}  // namespace
}  // namespace vorn::engine::rtcp
