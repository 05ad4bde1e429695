#include "engine/sdp/attributes.h"

#include <gtest/gtest.h>

namespace vorn::engine::sdp {
namespace {

TEST(Candidate, BrowserForms) {
  // Chromium host with its extensions, Firefox's upper-case transport, an mDNS name, srflx.
  auto host =
      parse_candidate("2392337320 1 udp 2122260223 127.0.0.1 40385 typ host generation 0 network-id 1 network-cost 50");
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->foundation, "2392337320");
  EXPECT_EQ(host->priority, 2122260223u);
  EXPECT_EQ(host->ip, IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ(host->port, 40385);
  EXPECT_EQ(host->type, CandidateType::Host);
  EXPECT_EQ(host->extensions.size(), 3u);
  EXPECT_EQ(write_candidate(*host),
            "2392337320 1 udp 2122260223 127.0.0.1 40385 typ host generation 0 network-id 1 network-cost 50");

  auto firefox = parse_candidate("candidate:0 1 UDP 2122252543 192.168.1.23 54105 typ host");
  ASSERT_TRUE(firefox);
  EXPECT_EQ(firefox->transport, "udp");

  auto mdns = parse_candidate("1 1 udp 2122187007 6f1c3f2e-2b0c-4f4e-9a51-2d9c0a8e1b77.local 50221 typ host");
  ASSERT_TRUE(mdns);
  EXPECT_FALSE(mdns->ip);

  auto srflx = parse_candidate("3 1 udp 1686052863 203.0.113.7 54105 typ srflx raddr 192.168.1.23 rport 54105");
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->type, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx->related_address, "192.168.1.23");
  EXPECT_EQ(srflx->related_port, 54105);

  auto v6 = parse_candidate("1 1 udp 2122262783 fe80::1 5000 typ host");
  ASSERT_TRUE(v6);
  ASSERT_TRUE(v6->ip);
  EXPECT_TRUE(v6->ip->is_v6());

  for (const char* bad :
       {"", "1 1 udp 1 1.2.3.4 5", "1 1 udp x 1.2.3.4 5 typ host", "1 1 udp 1 1.2.3.4 5 kind host",
        "1 1 udp 1 1.2.3.4 5 typ nonsense", "1 0 udp 1 1.2.3.4 5 typ host", "1 1 udp 1 1.2.3.4 5 typ host generation"})
    EXPECT_FALSE(parse_candidate(bad)) << bad;
}

TEST(Simulcast, Forms) {
  struct Case {
    const char* value;
    std::vector<std::string> send, recv;
  };
  const Case cases[] = {
      {"send h;m;l", {"h", "m", "l"}, {}},
      {"recv q;h;f", {}, {"q", "h", "f"}},
      {"send 1,2;~3 recv 4", {"1", "3"}, {"4"}},
      {"send rid=a;b", {"a", "b"}, {}},
  };
  for (const auto& test : cases) {
    auto s = parse_simulcast(test.value);
    ASSERT_TRUE(s) << test.value;
    EXPECT_EQ(s->send, test.send) << test.value;
    EXPECT_EQ(s->recv, test.recv) << test.value;
  }
  for (const char* bad : {"", "send", "sideways h", "send h send m", "send ;"})
    EXPECT_FALSE(parse_simulcast(bad)) << bad;
}

TEST(Extmap, IdsDirectionsAndAttributes) {
  auto plain = parse_extmap("3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, 3);
  EXPECT_FALSE(plain->direction);
  auto directed = parse_extmap("2/recvonly urn:ietf:params:rtp-hdrext:csrc-audio-level");
  ASSERT_TRUE(directed);
  EXPECT_EQ(directed->direction, ExtmapDirection::RecvOnly);
  auto two_byte = parse_extmap("200 urn:x extra attrs");
  ASSERT_TRUE(two_byte);
  EXPECT_EQ(two_byte->attributes, "extra attrs");
  for (const char* bad : {"0 urn:x", "256 urn:x", "1/sideways urn:x", "1", "x urn:x"})
    EXPECT_FALSE(parse_extmap(bad)) << bad;
}

TEST(SmallAttributes, ReadAndRefuse) {
  auto rtpmap = parse_rtpmap("111 opus/48000/2");
  ASSERT_TRUE(rtpmap);
  EXPECT_EQ(rtpmap->encoding_name, "opus");
  EXPECT_EQ(rtpmap->channels, 2);
  EXPECT_FALSE(parse_rtpmap("128 opus/48000"));
  EXPECT_FALSE(parse_rtpmap("111 opus/0"));
  EXPECT_FALSE(parse_rtpmap("111 opus/48000/2/1"));

  auto fmtp = parse_fmtp("111 minptime=10; useinbandfec=1");
  ASSERT_TRUE(fmtp);
  EXPECT_EQ(fmtp->pairs, (std::vector<std::pair<std::string, std::string>>{{"minptime", "10"}, {"useinbandfec", "1"}}));
  auto red = parse_fmtp("63 111/111");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->pairs.front().first, "111/111");
  EXPECT_FALSE(parse_fmtp("111"));

  auto fb = parse_rtcp_fb("* nack pli");
  ASSERT_TRUE(fb);
  EXPECT_FALSE(fb->payload_type);
  EXPECT_EQ(fb->feedback, "nack pli");

  auto fp = parse_fingerprint("SHA-256 C0:C8:4E");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->algorithm, "sha-256");
  EXPECT_EQ(fp->bytes, (std::vector<uint8_t>{0xC0, 0xC8, 0x4E}));
  EXPECT_FALSE(parse_fingerprint("sha-256 C0:C"));

  auto ssrc = parse_ssrc("698893529 msid:stream track");
  ASSERT_TRUE(ssrc);
  EXPECT_EQ(ssrc->name, "msid");
  EXPECT_EQ(ssrc->value, "stream track");
  auto group = parse_ssrc_group("SIM 1 2 3");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->ssrcs.size(), 3u);
  EXPECT_FALSE(parse_ssrc_group("FID 1 x"));

  auto rid = parse_rid("h send max-width=1280;max-height=720");
  ASSERT_TRUE(rid);
  EXPECT_TRUE(rid->send);
  EXPECT_EQ(rid->restrictions, "max-width=1280;max-height=720");
  EXPECT_FALSE(parse_rid("h both"));

  EXPECT_TRUE(iequals("H264", "h264"));
}

}  // namespace
}  // namespace vorn::engine::sdp
