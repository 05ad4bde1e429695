#include "engine/sdp/session_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::engine::sdp {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/sdp/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

SessionDescription parsed(const std::string& text) {
  auto d = parse_description(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display());
  return d ? std::move(*d) : SessionDescription{};
}

const PayloadType* payload(const MediaDescription& m, uint8_t pt) { return m.payload(pt); }

// Captured Chromium offers (see README.md beside them), and Firefox- and Safari-style offers
// written from those browsers' documented layouts: Firefox puts the fingerprint, ICE options
// and BUNDLE at the session level, its fmtp lines before the rtpmaps, an mDNS and a TCP
// candidate and a=end-of-candidates; Safari uses mDNS candidate names only and offers H.265.
class BrowserOffer : public ::testing::TestWithParam<const char*> {};

TEST_P(BrowserOffer, ParsesAndWritesAnEquivalentText) {
  const std::string text = read_fixture(GetParam());
  ASSERT_FALSE(text.empty());
  SessionDescription d = parsed(text);
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_EQ(d.media[0].type, MediaType::Audio);
  EXPECT_EQ(d.media[1].type, MediaType::Video);
  EXPECT_EQ(d.media[2].type, MediaType::Application);
  ASSERT_EQ(d.bundle_groups.size(), 1u);
  EXPECT_EQ(d.bundle_groups[0].size(), 3u);
  for (const auto& m : d.media) {
    ASSERT_TRUE(m.mid);
    EXPECT_TRUE(m.ice_ufrag);
    EXPECT_TRUE(m.ice_pwd);
    EXPECT_TRUE(m.fingerprint);
    EXPECT_EQ(m.setup, SetupRole::ActPass);
  }
  EXPECT_EQ(d.media[2].sctp_port, 5000);
  const PayloadType* opus = nullptr;
  for (const auto& p : d.media[0].payloads)
    if (p.params.codec == Codec::Opus) opus = &p;
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->params.clock_rate, 48000u);
  EXPECT_EQ(opus->params.channels, 2);
  EXPECT_EQ(opus->params.format.useinbandfec, true);

  // Writing and reading again changes nothing.
  const std::string written = d.to_sdp_string();
  SessionDescription again = parsed(written);
  EXPECT_EQ(again.to_sdp_string(), written);

  // Bare LF line ends read the same.
  const std::string lf = std::regex_replace(text, std::regex("\r\n"), "\n");
  EXPECT_EQ(parsed(lf).to_sdp_string(), written);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BrowserOffer,
                         ::testing::Values("chromium_av_dc.sdp", "chromium_simulcast.sdp", "chromium_h264.sdp",
                                           "firefox_av_dc.sdp", "safari_av_dc.sdp"));

TEST(ParseDescription, ChromiumDetails) {
  SessionDescription d = parsed(read_fixture("chromium_av_dc.sdp"));
  EXPECT_TRUE(d.extmap_allow_mixed);
  ASSERT_TRUE(d.msid_semantic_streams);
  EXPECT_EQ(d.msid_semantic_streams->size(), 1u);
  const auto& audio = d.media[0];
  EXPECT_EQ(audio.direction, Direction::SendRecv);
  EXPECT_TRUE(audio.rtcp_mux);
  EXPECT_TRUE(audio.rtcp_rsize);
  ASSERT_EQ(audio.candidates.size(), 2u);
  EXPECT_EQ(audio.candidates[0].ip, IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ(audio.candidates[1].transport, "tcp");
  EXPECT_EQ(audio.extmaps.size(), 4u);
  ASSERT_EQ(audio.ssrcs.size(), 1u);
  EXPECT_FALSE(audio.ssrcs[0].cname.empty());
  // Unknown attributes are kept.
  bool rtcp_xr = false;
  for (const auto& a : audio.other_attributes) rtcp_xr |= a.name == "rtcp-xr";
  EXPECT_TRUE(rtcp_xr);
  ASSERT_TRUE(payload(audio, 0));
  EXPECT_EQ(payload(audio, 0)->params.codec, Codec::Pcmu);
  EXPECT_EQ(payload(audio, 63)->params.codec, Codec::Red);

  const auto& video = d.media[1];
  ASSERT_TRUE(payload(video, 96));
  EXPECT_EQ(payload(video, 96)->params.rtx_payload_type, 97);
  EXPECT_TRUE(payload(video, 96)->params.fb_nack_pli);
  EXPECT_TRUE(payload(video, 96)->params.fb_goog_remb);
  EXPECT_EQ(payload(video, 97)->apt, 96);
  EXPECT_EQ(payload(video, 108)->params.format.profile_level_id, 0x42e01fu);
  EXPECT_EQ(payload(video, 108)->params.format.packetization_mode, 1);
  EXPECT_EQ(payload(video, 100)->params.format.profile_id, 2);
  EXPECT_EQ(payload(video, 45)->params.codec, Codec::Av1);
  ASSERT_EQ(video.ssrc_groups.size(), 1u);
  EXPECT_EQ(video.ssrc_groups[0].semantics, "FID");
  EXPECT_EQ(video.ssrcs.size(), 2u);
  ASSERT_TRUE(video.msid);
  EXPECT_FALSE(video.msid->track.empty());
}

TEST(ParseDescription, ChromiumSimulcast) {
  SessionDescription d = parsed(read_fixture("chromium_simulcast.sdp"));
  const auto& video = d.media[1];
  ASSERT_EQ(video.rids.size(), 3u);
  EXPECT_TRUE(video.rids[0].send);
  ASSERT_TRUE(video.simulcast);
  ASSERT_EQ(video.simulcast->send.size(), 3u);
  EXPECT_EQ(video.simulcast->send[0], "h");
  EXPECT_EQ(video.simulcast->send[1], "m");
  EXPECT_EQ(video.simulcast->send[2], "l");
  EXPECT_TRUE(video.simulcast->recv.empty());
  EXPECT_TRUE(video.ssrcs.empty());
}

TEST(ParseDescription, FirefoxSessionLevelAttributesApplyToEveryMedia) {
  SessionDescription d = parsed(read_fixture("firefox_av_dc.sdp"));
  ASSERT_TRUE(d.media[0].fingerprint);
  EXPECT_EQ(d.media[0].fingerprint, d.media[2].fingerprint);
  EXPECT_EQ(d.media[1].ice_options, std::vector<std::string>{"trickle"});
  const auto& audio = d.media[0];
  EXPECT_TRUE(audio.end_of_candidates);
  ASSERT_EQ(audio.candidates.size(), 4u);
  EXPECT_FALSE(audio.candidates[1].ip);  // an mDNS name
  EXPECT_TRUE(audio.candidates[1].address.ends_with(".local"));
  EXPECT_EQ(audio.candidates[3].related_port, 54105);
  EXPECT_EQ(audio.extmaps[1].direction, sdp::ExtmapDirection::RecvOnly);
  // fmtp before rtpmap.
  EXPECT_EQ(payload(audio, 109)->params.format.useinbandfec, true);
  EXPECT_EQ(payload(d.media[1], 126)->params.format.packetization_mode, 1);
  EXPECT_EQ(payload(d.media[1], 120)->params.rtx_payload_type, 124);
  EXPECT_EQ(payload(d.media[1], 97)->params.format.packetization_mode, std::nullopt);
}

struct ErrorCase {
  const char* name;
  std::string text;
  EngineError::Kind kind;
  std::string display_start;
};

TEST(ParseDescription, ErrorsSayWhatIsWrong) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n";
  using K = EngineError::Kind;
  const ErrorCase cases[] = {
      {"empty", "", K::SdpParse, "SDP parse: empty description"},
      {"not sdp", "hello world", K::SdpParse, "SDP parse: line 1 is not of the form x=value"},
      {"v not first", "o=- 1 2 IN IP4 0.0.0.0\r\nv=0\r\n", K::SdpParse, "SDP parse: the first line is"},
      {"json", "{\"type\":\"offer\"}", K::SdpParse, "SDP parse: line 1 is not of the form x=value"},
      {"bad line", head + "this is not sdp\r\n", K::SdpParse, "SDP parse: line 5 is not of the form x=value"},
      {"short m line", head + "m=audio 9\r\n", K::SdpParse, "SDP parse: bad m= line 5"},
      {"bad port", head + "m=audio x UDP/TLS/RTP/SAVPF 111\r\n", K::SdpParse, "SDP parse: bad port in m= line 5"},
      {"bad payload type", head + "m=audio 9 UDP/TLS/RTP/SAVPF opus\r\n", K::SdpParse,
       "SDP parse: bad payload type \"opus\" in the m= line 5"},
      {"bad rtpmap", head + audio + "a=rtpmap:111 opus\r\n", K::SdpParse,
       "SDP parse: bad encoding in a=rtpmap:111 opus"},
      {"long mid", head + audio + "a=mid:01234567890123456789\r\n", K::SdpParse,
       "SDP parse: a=mid:01234567890123456789"},
      {"bad fingerprint", head + audio + "a=fingerprint:sha-256 XY:ZZ\r\n", K::SdpParse, "SDP parse: bad hex"},
      {"rtpmap not listed", head + audio + "a=rtpmap:96 VP8/90000\r\n", K::SdpInconsistent,
       "SDP inconsistent: a=rtpmap for payload type 96, which the m= line of the media section of line 5 does not "
       "list"},
      {"fmtp not listed", head + audio + "a=mid:0\r\na=fmtp:100 apt=96\r\n", K::SdpInconsistent,
       "SDP inconsistent: a=fmtp for payload type 100, which the m= line of media section 0 does not list"},
      {"no mid in bundle", head + "a=group:BUNDLE 0\r\n" + audio + "a=mid:0\r\n" + audio, K::SdpInconsistent,
       "SDP inconsistent: media section 1 (the m= line 9) has no a=mid in a BUNDLE session"},
      {"duplicate mid", head + audio + "a=mid:0\r\n" + audio + "a=mid:0\r\n", K::SdpInconsistent,
       "SDP inconsistent: two media sections with a=mid:0"},
      {"bundle names unknown mid", head + "a=group:BUNDLE 0 7\r\n" + audio + "a=mid:0\r\n", K::SdpInconsistent,
       "SDP inconsistent: a=group:BUNDLE names mid 7"},
      {"rtx without target", head + "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
       K::SdpInconsistent, "SDP inconsistent: RTX payload type 97"},
      {"simulcast without rid", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=simulcast:send h;m\r\n", K::SdpInconsistent,
       "SDP inconsistent: a=simulcast in the media section of line 5 names rid h"},
      // A second a=fmtp would be merged on reading but only one written back.
      {"two fmtp lines", head + "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
       "a=fmtp:97 apt=96\r\na=fmtp:97 x=1\r\n", K::SdpInconsistent, "SDP inconsistent: a second a=fmtp for payload type 97"},
  };
  for (const auto& test : cases) {
    auto d = parse_description(test.text);
    ASSERT_FALSE(d) << test.name;
    EXPECT_EQ(d.error().kind, test.kind) << test.name;
    EXPECT_TRUE(d.error().display().starts_with(test.display_start)) << test.name << ": " << d.error().display();
  }
}

TEST(ParseDescription, ToleratesWhatBrowsersMayAdd) {
  const std::string text =
      "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nb=AS:30\na=ice-lite\na=unknown-thing:1 2 3\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\nc=IN IP4 0.0.0.0\nb=AS:64\na=mid:a\na=rtpmap:111 opus/48000/2\n"
      "a=rtcp-fb:* nack\na=candidate:bad\na=x-google-flag:conference\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=mid:b\n"
      "m=text 9 RTP/AVP 98\na=mid:c\n\n";
  auto d = parse_description(text);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_EQ(d->media.size(), 3u);
  EXPECT_TRUE(d->media[0].candidates.empty());
  EXPECT_TRUE(payload(d->media[0], 111)->params.fb_nack);
  EXPECT_TRUE(payload(d->media[0], 0)->params.fb_nack);
  EXPECT_EQ(payload(d->media[0], 0)->params.codec, Codec::Pcmu);
  EXPECT_TRUE(d->media[1].is_rejected());
  EXPECT_EQ(d->media[2].type, MediaType::Other);
  EXPECT_EQ(d->other_attributes.size(), 2u);
}

// Prefixes and single-byte damage of a real offer: a refusal says what failed, and whatever
// parses is written as a text that parses again and is written the same way (a description we
// write goes to the browser verbatim).
TEST(ParseDescription, DamagedOffersAreRefusedWithAReasonOrWrittenStably) {
  const std::string offer = read_fixture("chromium_simulcast.sdp");
  std::vector<std::string> inputs;
  for (size_t cut = 0; cut < offer.size(); cut += 7) inputs.push_back(offer.substr(0, cut));
  const char replacements[] = {'\0', ' ', ':', '=', '\n', '/', '~', ';', 'x', '9'};
  size_t step = 0;
  for (size_t at = 0; at < offer.size(); at += 3) {
    std::string damaged = offer;
    damaged[at] = replacements[step++ % std::size(replacements)];
    inputs.push_back(std::move(damaged));
  }
  size_t accepted = 0, refused = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i);
    auto d = parse_description(inputs[i]);
    if (!d) {
      ++refused;
      EXPECT_FALSE(d.error().display().empty());
      continue;
    }
    ++accepted;
    const std::string written = d->to_sdp_string();
    auto again = parse_description(written);
    ASSERT_TRUE(again) << again.error().display() << "\n" << written;
    EXPECT_EQ(again->to_sdp_string(), written);
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(CodecNames, RoundTrip) {
  for (auto codec : {Codec::Opus, Codec::Vp8, Codec::Vp9, Codec::H264, Codec::H265, Codec::Av1, Codec::Pcmu,
                     Codec::Pcma, Codec::G722, Codec::Red, Codec::Ulpfec, Codec::Cn, Codec::TelephoneEvent, Codec::Rtx})
    EXPECT_EQ(codec_from_name(codec_name(codec)), codec);
  EXPECT_EQ(codec_from_name("OPUS"), Codec::Opus);
  EXPECT_EQ(codec_from_name("flexfec-03"), Codec::Unknown);
}

}  // namespace
}  // namespace vorn::engine::sdp
