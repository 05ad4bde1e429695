/*
 * Checks SDES, where the header count gives the number of chunks and each chunk is an SSRC, a list
 * of type-length-text items and a zero byte with fill to the next word. Parsing keeps the SSRC and
 * the CNAME. The malformed cases aim at the places where an item length, the end byte or the chunk
 * count can run past the body.
 */
#include "engine/rtcp/sdes.h"

#include <gtest/gtest.h>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using test::with_size;

TEST(Sdes, HandBuiltTwoChunksOtherItemsSkipped) {
  const Bytes bytes = {0x82, 202, 0x00, 0x06,
                       0x00, 0x00, 0x00, 0x01,                // chunk 1: SSRC 1
                       0x07, 0x02, 'h', 'i',                  // NOTE "hi", skipped
                       0x01, 0x03, 'a', 'b', 'c', 0x00,       // CNAME "abc", end
                       0x00, 0x00,                            // to the word
                       0x00, 0x00, 0x00, 0x02,                // chunk 2: SSRC 2, no items
                       0x00, 0x00, 0x00, 0x00};
  // The end byte and two fill bytes bring chunk 1 to 16 bytes. A parser that stopped right after
  // the end byte would read the SSRC of chunk 2 from the wrong offset.
  const auto sdes = parse_one<Sdes>(bytes);
  ASSERT_TRUE(sdes);
  ASSERT_EQ(sdes->chunks.size(), 2u);
  EXPECT_EQ(sdes->chunks[0], (Sdes::Chunk{1, "abc"}));
  EXPECT_EQ(sdes->chunks[1], (Sdes::Chunk{2, ""}));
}

TEST(Sdes, RoundTripsEveryPaddingLength) {
  // CNAME lengths 0..8 cover every distance from the item's end to the next word.
  for (size_t length = 0; length <= 8; ++length) {
    // The second chunk exposes wrong fill in the first. With length 2, SSRC, item header and text
    // take 8 bytes and already end on a word, yet a zero end byte is still needed, so a whole zero
    // word follows.
    Sdes sdes{{{0xAAAA, std::string(length, 'c')}, {0xBBBB, "x"}}};
    const Bytes bytes = serialized(sdes);
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_EQ(parse_one<Sdes>(bytes), sdes) << length;
  }
  // An item's length is a single byte, so the text is cut at 255.
  const std::string long_name(300, 'n');
  const auto parsed = parse_one<Sdes>(serialized(Sdes{{{5, long_name}}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->chunks[0].cname, long_name.substr(0, 255));
}

TEST(Sdes, MalformedChunks) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"no end item", {0x81, 202, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x02, 'a', 'b'}},
      {"item past the end", {0x81, 202, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x05, 'a', 'b'}},
      {"item without its length byte", {0x81, 202, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x01, 'a', 0x05}},
      {"SC says two chunks", {0x82, 202, 0x00, 0x02, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x00}},
      {"partial SSRC", {0x81, 202, 0x00, 0x01, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_one<Sdes>(c.bytes));
  }
  const Bytes bytes = serialized(Sdes{{{1, "abcdef"}, {2, "gh"}}});
  // The count stays at two for every cut. At 16 bytes chunk 1 lacks its end byte, at 20 chunk 2 is
  // gone, and at 28 only the final zero word is missing.
  for (size_t n = 4; n < bytes.size(); n += 4) EXPECT_FALSE(parse_one<Sdes>(with_size(bytes, n))) << n;
}

}  // namespace
}  // namespace vorn::engine::rtcp
