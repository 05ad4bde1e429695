#include "engine/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::engine::rtp {
namespace {

// V=2, PT 96, sequence 0x1234, timestamp 0x01020304, SSRC 0xA1B2C3D4.
Bytes fixed_header(uint8_t first = 0x80, uint8_t second = 0x60) {
  return {first, second, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string text(ByteView v) { return {v.begin(), v.end()}; }

// One-byte form: id 1 "a" (len 0), padding byte, id 3 "xyz" (len 2), then zero fill.
const Bytes ONE_BYTE_EXT = {0xBE, 0xDE, 0x00, 0x02, 0x10, 'a', 0x00, 0x32, 'x', 'y', 'z', 0x00};
// Two-byte form (profile 0x1005, low bits are the application's): id 200 "hi", id 7 empty,
// padding, id 15 "q", zero fill.
const Bytes TWO_BYTE_EXT = {0x10, 0x05, 0x00, 0x03, 200, 2, 'h', 'i', 7, 0, 0, 15, 1, 'q', 0, 0};

TEST(RtpPacketView, ParsesTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t header_size;
    std::string payload;
    uint8_t csrc_count;
  };
  const std::vector<Case> cases = {
      {"plain", concat({fixed_header(), {'p', 'l'}}), 12, "pl", 0},
      {"empty payload", fixed_header(), 12, "", 0},
      {"two csrcs", concat({fixed_header(0x82), {0, 0, 0, 1, 0, 0, 0, 2}, {'x'}}), 20, "x", 2},
      {"padding", concat({fixed_header(0xA0), {'a', 'b', 0, 0, 3}}), 12, "ab", 0},
      {"padding is the whole payload", concat({fixed_header(0xA0), {0, 0, 0, 4}}), 12, "", 0},
      {"one-byte extension", concat({fixed_header(0x90), ONE_BYTE_EXT, {'z'}}), 24, "z", 0},
      {"two-byte extension", concat({fixed_header(0x90), TWO_BYTE_EXT, {'z'}}), 28, "z", 0},
      {"empty extension", concat({fixed_header(0x90), {0xBE, 0xDE, 0, 0}}), 16, "", 0},
      {"csrc, extension and padding",
       concat({fixed_header(0xB1), {9, 9, 9, 9}, ONE_BYTE_EXT, {'o', 'k', 0, 2}}), 28, "ok", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = RtpPacketView::parse(c.bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->header_size, c.header_size);
    EXPECT_EQ(text(view->payload), c.payload);
    EXPECT_EQ(view->csrc_count, c.csrc_count);
    EXPECT_EQ(view->sequence, 0x1234);
    EXPECT_EQ(view->timestamp, 0x01020304u);
    EXPECT_EQ(view->ssrc, 0xA1B2C3D4u);
    EXPECT_EQ(view->payload_type, 96);
    EXPECT_FALSE(view->marker);
  }
}

TEST(RtpPacketView, MarkerAndPayloadType) {
  const auto view = RtpPacketView::parse(fixed_header(0x80, 0xEF));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->marker);
  EXPECT_EQ(view->payload_type, 0x6F);
}

TEST(RtpPacketView, RejectsMalformed) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"version 1", fixed_header(0x40)},
      {"version 3", fixed_header(0xC0)},
      {"csrcs beyond the end", concat({fixed_header(0x83), {0, 0, 0, 1, 0, 0, 0, 2}})},
      {"extension header missing", concat({fixed_header(0x90), {0xBE, 0xDE}})},
      {"extension longer than packet", concat({fixed_header(0x90), {0xBE, 0xDE, 0, 2, 0x10, 'a', 0, 0}})},
      {"zero padding count", concat({fixed_header(0xA0), {'a', 0}})},
      {"padding larger than payload", concat({fixed_header(0xA0), {'a', 3}})},
      {"padding bit without payload", fixed_header(0xA0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RtpPacketView::parse(c.bytes));
  }
}

TEST(RtpPacketView, TruncatedAtEveryLength) {
  const Bytes full = concat({fixed_header(0x91), {9, 9, 9, 9}, TWO_BYTE_EXT});
  ASSERT_TRUE(RtpPacketView::parse(full));
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(RtpPacketView::parse(ByteView(full).first(n)));
  }
}

TEST(RtpPacketView, ExtensionLookupBothForms) {
  const Bytes one = concat({fixed_header(0x90), ONE_BYTE_EXT});
  const auto v1 = RtpPacketView::parse(one);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->extension_profile, ONE_BYTE_PROFILE);
  EXPECT_EQ(text(*v1->extension(1)), "a");
  EXPECT_EQ(text(*v1->extension(3)), "xyz");
  EXPECT_FALSE(v1->extension(2));
  EXPECT_FALSE(v1->extension(0));
  EXPECT_FALSE(v1->extension(15));
  EXPECT_FALSE(v1->extension(200));

  const Bytes two = concat({fixed_header(0x90), TWO_BYTE_EXT});
  const auto v2 = RtpPacketView::parse(two);
  ASSERT_TRUE(v2);
  EXPECT_EQ(text(*v2->extension(200)), "hi");
  const auto empty = v2->extension(7);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(text(*v2->extension(15)), "q");  // 15 is an ordinary id in the two-byte form
  EXPECT_FALSE(v2->extension(1));

  const auto plain = RtpPacketView::parse(fixed_header());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->extension(1));
}

TEST(RtpPacketView, ExtensionOnMalformedElements) {
  struct Case {
    const char* name;
    uint16_t profile;
    Bytes elements;
    uint8_t id;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one-byte length past the end", ONE_BYTE_PROFILE, {0x23, 'a', 'b', 0}, 2, std::nullopt},
      {"one-byte element after a bad one", ONE_BYTE_PROFILE, {0x1F, 'a', 'b', 0}, 3, std::nullopt},
      {"one-byte found before a bad one", ONE_BYTE_PROFILE, {0x10, 'a', 0x2F, 0}, 1, "a"},
      {"one-byte id 15 stops the walk", ONE_BYTE_PROFILE, {0xF0, 0x20, 'b', 0}, 2, std::nullopt},
      {"one-byte only padding", ONE_BYTE_PROFILE, {0, 0, 0, 0}, 1, std::nullopt},
      {"two-byte length byte missing", 0x1000, {0, 0, 0, 9}, 9, std::nullopt},
      {"two-byte length past the end", 0x1000, {5, 3, 'a', 'b'}, 5, std::nullopt},
      {"two-byte after a bad one", 0x1000, {5, 9, 'a', 'b', 6, 1, 'c', 0}, 6, std::nullopt},
      {"unknown profile", 0x1234, {0x10, 'a', 0, 0}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketView view;
    view.extension_profile = c.profile;
    view.extension_data = c.elements;
    const auto value = view.extension(c.id);
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_EQ(text(*value), *c.expected);
    }
  }
}

}  // namespace
}  // namespace vorn::engine::rtp
