#include "engine/sdp/sdp_lines.h"

#include <gtest/gtest.h>

namespace vorn::engine::sdp {
namespace {

TEST(ParseLines, SessionAndMediaParts) {
  auto session = parse_lines(
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=extmap-allow-mixed\r\n"
      "m=audio 9/2 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtcp-mux\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->origin, "- 1 2 IN IP4 0.0.0.0");
  ASSERT_EQ(session->attributes.size(), 2u);
  EXPECT_EQ(session->attributes[0], (Attribute{"group", "BUNDLE 0", true}));
  EXPECT_EQ(session->attributes[1], (Attribute{"extmap-allow-mixed", "", false}));
  ASSERT_EQ(session->media.size(), 2u);
  const auto& audio = session->media[0];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.port_count, 2);
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "0"}));
  EXPECT_EQ(audio.connection, "IN IP4 0.0.0.0");
  EXPECT_EQ(audio.attributes.size(), 2u);
  EXPECT_EQ(audio.line, 7u);
  EXPECT_EQ(session->media[1].port, 0);
  EXPECT_EQ(session->media[1].formats, std::vector<std::string>{"webrtc-datachannel"});
}

TEST(ParseLines, BareLineFeedsAndBlankLines) {
  auto crlf = parse_lines("v=0\r\ns=-\r\na=x:1\r\n");
  auto lf = parse_lines("v=0\n\ns=-\na=x:1\n\n");
  ASSERT_TRUE(crlf);
  ASSERT_TRUE(lf);
  EXPECT_EQ(crlf->attributes, lf->attributes);
  EXPECT_EQ(lf->session_name, "-");
}

struct BadCase {
  const char* text;
  const char* reason_start;
};

TEST(ParseLines, Refusals) {
  const BadCase cases[] = {
      {"", "empty description"},
      {"\r\n\r\n", "empty description"},
      {"s=-\r\nv=0\r\n", "the first line is \"s=-\", not v=0"},
      {"v=1\r\n", "unsupported SDP version"},
      {"v=0\r\nv=0\r\n", "line 2: a second v= line"},
      {"v=0\r\nhello\r\n", "line 2 is not of the form x=value: \"hello\""},
      {"v=0\r\nA=b\r\n", "line 2 is not of the form x=value"},
      {"v=0\r\n=x\r\n", "line 2 is not of the form x=value"},
      {"v=0\r\na=\r\n", "line 2: attribute without a name"},
      {"v=0\r\nm=audio 9 RTP/AVP\r\n", "bad m= line 2"},
      {"v=0\r\nm=audio 70000 RTP/AVP 0\r\n", "bad port in m= line 2"},
      {"v=0\r\nm=audio 9/x RTP/AVP 0\r\n", "bad port in m= line 2"},
  };
  for (const auto& test : cases) {
    auto session = parse_lines(test.text);
    ASSERT_FALSE(session) << test.text;
    EXPECT_TRUE(session.error().starts_with(test.reason_start)) << session.error();
  }
}

TEST(ParseDecimal, Limits) {
  EXPECT_EQ(parse_decimal<uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_decimal<uint16_t>(""), std::nullopt);
  EXPECT_EQ(parse_decimal<uint16_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<uint16_t>("1 "), std::nullopt);
}

}  // namespace
}  // namespace vorn::engine::sdp
