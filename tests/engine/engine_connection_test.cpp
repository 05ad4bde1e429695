#include "engine/engine_connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "engine/connection_state.h"
#include "engine/dtls/certificate.h"
#include "engine/sdp/session_description.h"

namespace vorn::engine {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/sdp/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One RSA key for the whole binary: a key costs up to a second, and what is tested here does
// not depend on whose key it is.
std::shared_ptr<const dtls::Certificate> shared_certificate() {
  static auto certificate = [] {
    SeededRandom random(1);
    return std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(random, 1'700'000'000));
  }();
  return certificate;
}

EngineConfig seeded_config(uint64_t seed) {
  EngineConfig config = engine_defaults();
  config.random = std::make_shared<SeededRandom>(seed);
  config.unix_time = [] { return int64_t{1'700'000'000}; };
  return config;
}

EngineConnection connection(uint64_t seed = 7) {
  return EngineConnection::build_with_certificate(seeded_config(seed), shared_certificate());
}

SessionDescription parsed(const std::string& text) {
  auto d = parse_description(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display());
  return d ? std::move(*d) : SessionDescription{};
}

std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    out.push_back(sdp.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Replaces the values a connection draws at random, so that answers compare as text.
std::string masked(const std::string& sdp) {
  std::string out = std::regex_replace(sdp, std::regex("o=- [0-9]+ "), "o=- SESSION ");
  out = std::regex_replace(out, std::regex("a=ice-ufrag:[^\r]+"), "a=ice-ufrag:UFRAG");
  out = std::regex_replace(out, std::regex("a=ice-pwd:[^\r]+"), "a=ice-pwd:PASSWORD");
  out = std::regex_replace(out, std::regex("a=fingerprint:sha-256 [0-9A-F:]+"), "a=fingerprint:sha-256 FINGERPRINT");
  out = std::regex_replace(out, std::regex("a=candidate:[0-9]+ "), "a=candidate:FOUNDATION ");
  return out;
}

// The lines of the media section with a=mid:`mid`, from its m= line on.
std::vector<std::string> section_lines(const std::string& sdp, const std::string& mid) {
  std::vector<std::vector<std::string>> sections;
  for (const auto& line : lines_of(sdp)) {
    if (line.starts_with("m=")) sections.emplace_back();
    if (!sections.empty()) sections.back().push_back(line);
  }
  for (const auto& section : sections)
    if (std::find(section.begin(), section.end(), "a=mid:" + mid) != section.end()) return section;
  return {};
}

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> extmap_ids(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.starts_with("a=extmap:")) out.push_back(line.substr(9, line.find(' ') - 9));
  return out;
}

std::vector<MediaAnnounced> drain_announcements(EngineConnection& c) {
  std::vector<MediaAnnounced> out;
  for (;;) {
    auto output = c.next_output();
    EXPECT_TRUE(output.has_value());
    if (!output || !std::holds_alternative<EngineEvent>(*output)) break;
    if (auto* announced = std::get_if<MediaAnnounced>(&std::get<EngineEvent>(*output))) out.push_back(*announced);
  }
  return out;
}

// A shortened Chromium offer (see chromium_av_dc.sdp) whose video section carries only what a
// test asks for: `video_lines` are its m= formats and attribute lines.
std::string offer_with_video(const std::string& formats, const std::string& video_lines,
                             const std::string& setup = "actpass") {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:nOVT\r\n"
      "a=ice-pwd:71wcQz0tjMGQrhJguIQDVdZp\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "C0:C8:4E:A9:6F:20:3D:78:2B:8F:0B:D1:8D:4E:AB:67:7E:B8:2C:A5:9B:FC:4E:C0:4D:29:99:09:2F:E1:AE:C7\r\n"
      "a=setup:" +
      setup + "\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
         transport +
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=sendrecv\r\na=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " +
         formats + "\r\n" + transport + "a=mid:1\r\na=sendrecv\r\na=rtcp-mux\r\n" + video_lines;
}

TEST(EngineConnectionBuild, FreshCredentialsAndCertificatePerConnection) {
  EngineConfig config = seeded_config(99);
  auto first = EngineConnection::build(config);
  auto second = EngineConnection::build(config);
  constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";
  for (const auto* c : {&first, &second}) {
    EXPECT_TRUE(c->is_alive());
    EXPECT_EQ(c->state().transport.local_ufrag.size(), 4u);
    EXPECT_EQ(c->state().transport.local_pwd.size(), 22u);
    for (char ch : c->state().transport.local_ufrag + c->state().transport.local_pwd)
      EXPECT_NE(ALPHABET.find(ch), std::string_view::npos) << ch;
  }
  EXPECT_NE(first.state().transport.local_ufrag, second.state().transport.local_ufrag);
  EXPECT_NE(first.state().transport.local_pwd, second.state().transport.local_pwd);
  EXPECT_NE(first.state().transport.certificate->fingerprint(), second.state().transport.certificate->fingerprint());
  first.disconnect();
  EXPECT_FALSE(first.is_alive());
}

TEST(EngineConnectionBuild, DefaultConfiguration) {
  EngineConfig config = engine_defaults();
  std::vector<uint8_t> numbers;
  for (const auto& c : config.codecs) numbers.push_back(c.payload_type);
  EXPECT_EQ(numbers, (std::vector<uint8_t>{111, 96, 127, 125, 108, 124, 123, 35, 114, 98, 100}));
  std::vector<uint8_t> ids;
  for (const auto& [id, uri] : config.header_extensions) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint8_t>{1, 2, 3, 4, 10, 11, 13}));
  ASSERT_TRUE(config.random);
  EXPECT_GT(config.unix_time(), int64_t{1'600'000'000});
}

struct HostCase {
  IpAddr ip;
  bool accepted;
};

TEST(EngineConnectionHostCandidate, RefusesUnusableAddresses) {
  auto v6 = [](std::array<uint8_t, 16> b) { return IpAddr::v6(b); };
  const HostCase cases[] = {
      {IpAddr::v4(0, 0, 0, 0), false},
      {IpAddr::v4(255, 255, 255, 255), false},
      {IpAddr::v4(169, 254, 1, 1), false},
      {IpAddr::v4(224, 0, 0, 1), false},
      {IpAddr::v4(239, 255, 255, 250), false},
      {v6({}), false},
      {v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {IpAddr::v4(127, 0, 0, 1), true},
      {IpAddr::v4(10, 0, 0, 5), true},
      {IpAddr::v4(169, 253, 1, 1), true},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
  };
  auto c = connection();
  for (const auto& test : cases) {
    auto added = c.add_host_candidate(test.ip, 5000, Transport::Udp);
    EXPECT_EQ(added.has_value(), test.accepted) << test.ip.to_string();
    if (!added) {
      EXPECT_EQ(added.error().kind, EngineError::Kind::IceBadCandidate);
      EXPECT_EQ(added.error().display(), "ICE bad candidate: invalid ip " + test.ip.to_string());
    }
  }
}

TEST(EngineConnectionHostCandidate, PriorityAndLineForm) {
  auto c = connection();
  ASSERT_TRUE(c.add_host_candidate(IpAddr::v4(10, 0, 0, 5), 3478, Transport::Udp));
  const auto& host = *c.state().transport.host_candidate;
  EXPECT_EQ(host.priority, 2130706175u);
  auto answer = c.answer_offer(parsed(read_fixture("chromium_av_dc.sdp")));
  ASSERT_TRUE(answer);
  auto lines = lines_of(answer->to_sdp_string());
  EXPECT_TRUE(contains_line(lines, "a=candidate:" + host.foundation + " 1 udp 2130706175 10.0.0.5 3478 typ host"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("a=candidate:"); }), 1);

  ASSERT_TRUE(
      c.add_host_candidate(IpAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 3478, Transport::Udp));
  EXPECT_EQ(c.state().transport.host_candidate->priority, 2130706431u);
}

// The answer to Chromium's audio + video + data channel offer, line by line; the random values
// are masked. Checked against the layout of our descriptions: session lines, then per section
// m=, c=, candidate (first section only), ICE, fingerprint, setup, mid, extmaps by id, the
// direction, rtcp-mux, rtpmap/rtcp-fb/fmtp per payload type with its RTX, and for the data
// channel sctp-port and max-message-size.
TEST(EngineConnectionAnswer, ChromiumOfferGivesTheGoldenAnswer) {
  auto c = connection();
  ASSERT_TRUE(c.add_host_candidate(IpAddr::v4(10, 0, 0, 5), 3478, Transport::Udp));
  auto answer = c.answer_offer(parsed(read_fixture("chromium_av_dc.sdp")));
  ASSERT_TRUE(answer) << answer.error().display();
  const std::string text = answer->to_sdp_string();
  EXPECT_EQ(masked(text), read_fixture("sfu_answer_to_chromium_av_dc.sdp"));
  EXPECT_EQ(text.find("rtcp-rsize"), std::string::npos);
  EXPECT_EQ(text.find("end-of-candidates"), std::string::npos);
  EXPECT_EQ(text.find("ice-lite"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    ASSERT_EQ(text[at - 1], '\r');
  // Our own text parses again.
  EXPECT_TRUE(parse_description(text));
}

TEST(EngineConnectionAnswer, ExtensionIdsPerKindWithTheOfferIds) {
  // Chromium 156 offers the rid extensions for video only; this offer has them for both, and
  // moves every id so that the answer must use the offer's.
  std::string offer =
      offer_with_video("96 97",
                       "a=extmap:12 urn:3gpp:video-orientation\r\n"
                       "a=extmap:9 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
                       "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
                       "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                       "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                       "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
                       "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
                       "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n");
  const std::string audio_extensions =
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
      "a=extmap:12 urn:3gpp:video-orientation\r\n";
  offer.replace(offer.find("a=sendrecv"), 0, audio_extensions);
  auto c = connection();
  auto answer = c.answer_offer(parsed(offer));
  ASSERT_TRUE(answer) << answer.error().display();
  const std::string text = answer->to_sdp_string();
  EXPECT_EQ(extmap_ids(section_lines(text, "0")), (std::vector<std::string>{"1", "2", "3", "4", "10", "11"}));
  EXPECT_EQ(extmap_ids(section_lines(text, "1")), (std::vector<std::string>{"3", "4", "9", "10", "11", "12"}));

  auto chromium = connection();
  auto standard = chromium.answer_offer(parsed(read_fixture("chromium_h264.sdp")));
  ASSERT_TRUE(standard);
  EXPECT_EQ(extmap_ids(section_lines(standard->to_sdp_string(), "1")),
            (std::vector<std::string>{"2", "3", "4", "10", "11", "13"}));
}

struct SetupCase {
  std::string offered;
  std::string answered;
  DtlsRole role;
};

TEST(EngineConnectionAnswer, DtlsRoleFollowsTheOfferSetup) {
  const SetupCase cases[] = {
      {"actpass", "a=setup:passive", DtlsRole::Server},
      {"active", "a=setup:passive", DtlsRole::Server},
      {"passive", "a=setup:active", DtlsRole::Client},
  };
  const std::string video = "a=rtpmap:96 VP8/90000\r\n";
  for (const auto& test : cases) {
    auto c = connection();
    auto answer = c.answer_offer(parsed(offer_with_video("96", video, test.offered)));
    ASSERT_TRUE(answer) << answer.error().display();
    auto lines = lines_of(answer->to_sdp_string());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), test.answered), 2) << test.offered;
    EXPECT_EQ(c.state().transport.dtls_role, test.role);
    EXPECT_EQ(c.state().transport.ice_role, IceRole::Controlled);
    // A later offer keeps the settled role whatever it says.
    auto again = c.answer_offer(parsed(offer_with_video("96", video, "actpass")));
    ASSERT_TRUE(again);
    auto again_lines = lines_of(again->to_sdp_string());
    EXPECT_EQ(std::count(again_lines.begin(), again_lines.end(), test.answered), 2);
  }
}

TEST(EngineConnectionAnswer, OnlyConstrainedBaselineMode1LocksEntry108) {
  // 42e01f is Constrained Baseline, 42001f Baseline: only the entry for 42e01f mode 1 matches.
  auto c = connection();
  auto answer = c.answer_offer(
      parsed(offer_with_video("100 101",
                              "a=rtpmap:100 H264/90000\r\n"
                              "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                              "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n")));
  ASSERT_TRUE(answer) << answer.error().display();
  auto table = c.codec_table();
  for (const auto& entry : table) {
    if (entry.codec != Codec::H264) continue;
    const bool is_108 = entry.format.profile_level_id == 0x42e01f && entry.format.packetization_mode == 1;
    EXPECT_EQ(entry.locked, is_108);
    if (is_108) {
      EXPECT_EQ(entry.payload_type, 100);
      EXPECT_EQ(entry.rtx_payload_type, 101);
    }
  }
  auto video = section_lines(answer->to_sdp_string(), "1");
  EXPECT_EQ(video.front(), "m=video 9 UDP/TLS/RTP/SAVPF 100 101");
  // The VP9 entries wanted 100 and 101; numbers stay unique in the connection.
  std::set<uint8_t> numbers;
  size_t count = 0;
  for (const auto& entry : table) {
    numbers.insert(entry.payload_type);
    ++count;
    if (entry.rtx_payload_type) {
      numbers.insert(*entry.rtx_payload_type);
      ++count;
    }
  }
  EXPECT_EQ(numbers.size(), count);
}

TEST(EngineConnectionAnswer, ChromiumNumbersAreTakenAndCollisionsRenumbered) {
  auto c = connection();
  ASSERT_TRUE(c.answer_offer(parsed(read_fixture("chromium_h264.sdp"))));
  struct Expected {
    uint8_t pt, rtx;
  };
  // Table order: VP8, H264 42001f/1, 42001f/0, 42e01f/1, 42e01f/0, 4d001f/1, 4d001f/0,
  // 64001f/1 (not offered: 114 and 115 are Chromium's, so it moves to the first free numbers),
  // VP9 profile 0, VP9 profile 2.
  const Expected video[] = {{96, 97},   {102, 103}, {104, 107}, {108, 109}, {114, 115},
                            {116, 117}, {39, 40},   {105, 106}, {98, 99},   {100, 101}};
  auto table = c.codec_table();
  EXPECT_EQ(table[0].payload_type, 111);
  for (size_t i = 0; i < std::size(video); ++i) {
    EXPECT_EQ(table[i + 1].payload_type, video[i].pt) << i;
    EXPECT_EQ(table[i + 1].rtx_payload_type, video[i].rtx) << i;
  }
  EXPECT_FALSE(table[8].locked);
}

TEST(EngineConnectionAnswer, MediaWithoutAMatchingCodecIsRejected) {
  auto c = connection();
  auto answer = c.answer_offer(parsed(offer_with_video("45", "a=rtpmap:45 AV1/90000\r\n")));
  ASSERT_TRUE(answer) << answer.error().display();
  const std::string text = answer->to_sdp_string();
  auto video = section_lines(text, "1");
  EXPECT_EQ(video, (std::vector<std::string>{"m=video 0 UDP/TLS/RTP/SAVPF 45", "c=IN IP4 0.0.0.0", "a=mid:1"}));
  EXPECT_TRUE(contains_line(lines_of(text), "a=group:BUNDLE 0"));
  auto announced = drain_announcements(c);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].mid, "0");
}

TEST(EngineConnectionAnswer, SimulcastLayersAreAcceptedAndAnnounced) {
  auto c = connection();
  auto answer = c.answer_offer(parsed(read_fixture("chromium_simulcast.sdp")));
  ASSERT_TRUE(answer) << answer.error().display();
  auto video = section_lines(answer->to_sdp_string(), "1");
  auto direction = std::find(video.begin(), video.end(), "a=recvonly");
  ASSERT_NE(direction, video.end());
  auto rid = std::find(video.begin(), video.end(), "a=rid:h recv");
  ASSERT_NE(rid, video.end());
  EXPECT_GT(rid, direction);
  EXPECT_EQ(*(rid + 1), "a=rid:m recv");
  EXPECT_EQ(*(rid + 2), "a=rid:l recv");
  EXPECT_EQ(*(rid + 3), "a=simulcast:recv h;m;l");
  auto announced = drain_announcements(c);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].mid, "1");
  EXPECT_EQ(announced[1].kind, MediaKind::Video);
  ASSERT_EQ(announced[1].simulcast.size(), 3u);
  EXPECT_EQ(announced[1].simulcast[0], "h");
  EXPECT_EQ(announced[1].simulcast[2], "l");
}

TEST(EngineConnectionAnswer, MediaAnnouncedOncePerSendingMedia) {
  auto c = connection();
  std::string offer = read_fixture("chromium_av_dc.sdp");
  ASSERT_TRUE(c.answer_offer(parsed(offer)));
  auto first = drain_announcements(c);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].mid, "0");
  EXPECT_EQ(first[0].kind, MediaKind::Audio);
  EXPECT_EQ(first[0].direction, Direction::SendRecv);
  EXPECT_EQ(first[1].mid, "1");
  EXPECT_EQ(first[1].kind, MediaKind::Video);
  EXPECT_TRUE(first[1].simulcast.empty());

  // The browser adds a send-only audio track (mid 3) and a receive-only one (mid 4).
  std::string audio = offer.substr(offer.find("m=audio"), offer.find("m=video") - offer.find("m=audio"));
  std::string added = audio;
  added.replace(added.find("a=mid:0"), 7, "a=mid:3");
  added.replace(added.find("a=sendrecv"), 10, "a=sendonly");
  std::string receive_only = audio;
  receive_only.replace(receive_only.find("a=mid:0"), 7, "a=mid:4");
  receive_only.replace(receive_only.find("a=sendrecv"), 10, "a=recvonly");
  std::string later = offer + added + receive_only;
  later.replace(later.find("a=group:BUNDLE 0 1 2"), 20, "a=group:BUNDLE 0 1 2 3 4");
  auto answer = c.answer_offer(parsed(later));
  ASSERT_TRUE(answer) << answer.error().display();
  auto second = drain_announcements(c);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].mid, "3");
  EXPECT_EQ(second[0].direction, Direction::SendOnly);
  const std::string text = answer->to_sdp_string();
  EXPECT_TRUE(contains_line(section_lines(text, "3"), "a=recvonly"));
  EXPECT_TRUE(contains_line(section_lines(text, "4"), "a=inactive"));
}

struct RefusalCase {
  std::string name;
  std::string offer;
  std::string display;
};

TEST(EngineConnectionAnswer, RefusedOffersLeaveTheConnectionUnchanged) {
  const std::string chromium = read_fixture("chromium_av_dc.sdp");
  auto without = [&](const std::string& prefix) {
    return std::regex_replace(chromium, std::regex(prefix + "[^\r]*\r\n"), "");
  };
  const RefusalCase cases[] = {
      {"no media", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "remote sdp: No m-lines in offer"},
      {"no fingerprint", without("a=fingerprint:"), "remote sdp: missing a=fingerprint"},
      {"no ufrag", without("a=ice-ufrag:"), "remote sdp: missing a=ice-ufrag"},
      {"no password", without("a=ice-pwd:"), "remote sdp: missing a=ice-pwd"},
  };
  auto c = connection();
  for (const auto& test : cases) {
    auto answer = c.answer_offer(parsed(test.offer));
    ASSERT_FALSE(answer) << test.name;
    EXPECT_EQ(answer.error().kind, EngineError::Kind::RemoteSdp);
    EXPECT_EQ(answer.error().display(), test.display) << test.name;
  }
  EXPECT_TRUE(c.state().negotiation.media.empty());
  EXPECT_FALSE(c.state().transport.dtls_role);
  EXPECT_TRUE(drain_announcements(c).empty());
}

TEST(EngineConnectionAnswer, FirefoxAndSafariOffers) {
  auto firefox = connection();
  auto answer = firefox.answer_offer(parsed(read_fixture("firefox_av_dc.sdp")));
  ASSERT_TRUE(answer) << answer.error().display();
  const auto& transport = firefox.state().transport;
  EXPECT_EQ(transport.remote_ufrag, "5e3b9a1c");
  EXPECT_TRUE(transport.remote_fingerprint);          // given at the session level
  ASSERT_EQ(transport.remote_candidates.size(), 2u);  // the mDNS name and TCP are skipped
  EXPECT_EQ(transport.remote_candidates[0].address.to_string(), "192.168.1.23:54105");
  EXPECT_EQ(transport.remote_candidates[1].type, CandidateType::ServerReflexive);
  EXPECT_TRUE(transport.data_channel);
  auto ff = answer->to_sdp_string();
  EXPECT_EQ(section_lines(ff, "0").front(), "m=audio 9 UDP/TLS/RTP/SAVPF 109");
  EXPECT_EQ(section_lines(ff, "1").front(), "m=video 9 UDP/TLS/RTP/SAVPF 120 124 126 127 97 98 121 125");
  EXPECT_EQ(drain_announcements(firefox).size(), 2u);

  auto safari = connection();
  auto safari_answer = safari.answer_offer(parsed(read_fixture("safari_av_dc.sdp")));
  ASSERT_TRUE(safari_answer) << safari_answer.error().display();
  EXPECT_TRUE(safari.state().transport.remote_candidates.empty());  // mDNS names only
  // 640c1f (Constrained High) and H265 are not in the table.
  EXPECT_EQ(section_lines(safari_answer->to_sdp_string(), "1").front(),
            "m=video 9 UDP/TLS/RTP/SAVPF 102 103 98 99 104 105 106 107");
}

// The SFU's side offers two send-only media to a peer built by the same engine, which answers.
TEST(EngineConnectionOffer, OwnOfferAnswerComplete) {
  auto sfu = connection(1);
  auto peer = connection(2);
  ASSERT_TRUE(sfu.add_host_candidate(IpAddr::v4(127, 0, 0, 1), 4000, Transport::Udp));
  ASSERT_TRUE(peer.add_host_candidate(IpAddr::v4(127, 0, 0, 1), 4001, Transport::Udp));
  auto changes = sfu.open_changes();
  EXPECT_FALSE(sfu.make_offer(changes));
  Mid audio = sfu.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "17", std::nullopt, {});
  Mid video = sfu.add_send_media(changes, MediaKind::Video, Direction::SendOnly, "17", std::nullopt, {});
  EXPECT_NE(audio, video);
  auto made = sfu.make_offer(changes);
  ASSERT_TRUE(made);
  const std::string offer_text = made->first.to_sdp_string();
  EXPECT_FALSE(sfu.sample_writer(audio));  // the media exist once the answer is applied

  auto lines = lines_of(offer_text);
  EXPECT_TRUE(contains_line(lines, "a=group:BUNDLE " + audio.str() + " " + video.str()));
  EXPECT_TRUE(contains_line(lines, "a=msid-semantic: WMS 17"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a=setup:actpass"), 2);
  auto video_lines = section_lines(offer_text, video.str());
  EXPECT_EQ(video_lines.front(),
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97 127 121 125 107 108 109 124 120 123 119 35 36 114 115 98 99 100 101");
  EXPECT_EQ(extmap_ids(video_lines), (std::vector<std::string>{"2", "3", "4", "10", "11", "13"}));
  EXPECT_EQ(extmap_ids(section_lines(offer_text, audio.str())),
            (std::vector<std::string>{"1", "2", "3", "4", "10", "11"}));
  EXPECT_TRUE(contains_line(video_lines, "a=sendonly"));
  auto fid = std::find_if(video_lines.begin(), video_lines.end(),
                          [](const auto& l) { return l.starts_with("a=ssrc-group:FID "); });
  ASSERT_NE(fid, video_lines.end());
  EXPECT_EQ(fid, video_lines.end() - 1);
  EXPECT_EQ(
      std::count_if(video_lines.begin(), video_lines.end(), [](const auto& l) { return l.starts_with("a=ssrc:"); }), 4);

  auto answer = peer.answer_offer(parsed(offer_text));
  ASSERT_TRUE(answer) << answer.error().display();
  const std::string answer_text = answer->to_sdp_string();
  EXPECT_TRUE(contains_line(section_lines(answer_text, video.str()), "a=recvonly"));
  EXPECT_EQ(answer_text.find("a=ssrc:"), std::string::npos);
  auto announced = drain_announcements(peer);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].mid, audio);
  EXPECT_EQ(announced[0].direction, Direction::SendOnly);

  ASSERT_TRUE(sfu.complete_offer(std::move(made->second), parsed(answer_text)));
  EXPECT_TRUE(sfu.sample_writer(audio));
  EXPECT_TRUE(sfu.sample_writer(video));
  EXPECT_TRUE(drain_announcements(sfu).empty());
  EXPECT_EQ(sfu.state().transport.ice_role, IceRole::Controlling);
  EXPECT_EQ(sfu.state().transport.dtls_role, DtlsRole::Client);
  EXPECT_EQ(peer.state().transport.dtls_role, DtlsRole::Server);
  EXPECT_EQ(sfu.state().transport.remote_ufrag, peer.state().transport.local_ufrag);
  EXPECT_EQ(peer.state().transport.remote_fingerprint, sfu.state().transport.certificate->fingerprint());
  ASSERT_EQ(sfu.state().transport.remote_candidates.size(), 1u);
  EXPECT_EQ(sfu.state().transport.remote_candidates[0].address.port, 4001);
  EXPECT_EQ(sfu.state().negotiation.media[1].direction, Direction::SendOnly);
}

// The SFU's offer of one audio and one video send-only media, line by line, with the mids,
// track ids, SSRCs and canonical name masked besides the values `masked` hides.
TEST(EngineConnectionOffer, OwnOfferGivesTheGoldenOffer) {
  auto sfu = connection(11);
  ASSERT_TRUE(sfu.add_host_candidate(IpAddr::v4(10, 0, 0, 5), 3478, Transport::Udp));
  auto changes = sfu.open_changes();
  Mid audio = sfu.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "17", std::nullopt, {});
  Mid video = sfu.add_send_media(changes, MediaKind::Video, Direction::SendOnly, "17", std::nullopt, {});
  auto made = sfu.make_offer(std::move(changes));
  ASSERT_TRUE(made);
  std::string text = masked(made->first.to_sdp_string());
  text = std::regex_replace(text, std::regex("\\b" + audio.str() + "\\b"), "AUDIO_MID");
  text = std::regex_replace(text, std::regex("\\b" + video.str() + "\\b"), "VIDEO_MID");
  text = std::regex_replace(text, std::regex("17 [A-Za-z0-9]{16}"), "17 TRACK");
  text = std::regex_replace(text, std::regex("a=ssrc:[0-9]+ "), "a=ssrc:SSRC ");
  text = std::regex_replace(text, std::regex("FID [0-9]+ [0-9]+"), "FID SSRC RTX_SSRC");
  text = std::regex_replace(text, std::regex("cname:[A-Za-z0-9]+"), "cname:CNAME");
  EXPECT_EQ(text, read_fixture("sfu_offer_two_send_only.sdp"));
}

// The browser's side: the first offer with audio, video and a data channel, answered by the
// SFU's side, then the SFU's own offer of one more media on top.
TEST(EngineConnectionOffer, BrowserSideFirstOfferThenRenegotiation) {
  auto browser = connection(3);
  auto sfu = connection(4);
  auto changes = browser.open_changes();
  Mid audio = browser.add_send_media(changes, MediaKind::Audio, Direction::SendRecv, "stream", "audio-track", {});
  Mid video = browser.add_send_media(changes, MediaKind::Video, Direction::SendRecv, "stream", "video-track", {});
  browser.add_channel(changes);
  auto made = browser.make_offer(std::move(changes));
  ASSERT_TRUE(made);
  const std::string offer_text = made->first.to_sdp_string();
  EXPECT_TRUE(contains_line(lines_of(offer_text), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
  EXPECT_TRUE(contains_line(lines_of(offer_text), "a=msid:stream video-track"));

  auto answer = sfu.answer_offer(parsed(offer_text));
  ASSERT_TRUE(answer) << answer.error().display();
  auto announced = drain_announcements(sfu);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].mid, audio);
  EXPECT_EQ(announced[1].mid, video);
  EXPECT_TRUE(sfu.state().transport.data_channel);
  ASSERT_TRUE(browser.complete_offer(std::move(made->second), parsed(answer->to_sdp_string())));
  EXPECT_TRUE(browser.state().transport.data_channel);
  EXPECT_EQ(browser.state().transport.dtls_role, DtlsRole::Client);
  EXPECT_EQ(browser.state().negotiation.media[1].direction, Direction::SendOnly);
  EXPECT_TRUE(drain_announcements(browser).empty());

  auto more = sfu.open_changes();
  Mid forwarded = sfu.add_send_media(more, MediaKind::Video, Direction::SendOnly, "5", std::nullopt, {});
  auto offer = sfu.make_offer(std::move(more));
  ASSERT_TRUE(offer);
  const std::string second = offer->first.to_sdp_string();
  EXPECT_TRUE(contains_line(section_lines(second, video.str()), "a=recvonly"));
  EXPECT_TRUE(contains_line(section_lines(second, video.str()), "a=setup:passive"));
  EXPECT_TRUE(contains_line(lines_of(second), "a=msid-semantic: WMS 5"));
  auto reply = browser.answer_offer(parsed(second));
  ASSERT_TRUE(reply) << reply.error().display();
  auto browser_events = drain_announcements(browser);
  ASSERT_EQ(browser_events.size(), 1u);
  EXPECT_EQ(browser_events[0].mid, forwarded);
  const std::string reply_text = reply->to_sdp_string();
  EXPECT_TRUE(contains_line(section_lines(reply_text, video.str()), "a=sendonly"));
  EXPECT_TRUE(contains_line(section_lines(reply_text, video.str()), "a=setup:active"));
  ASSERT_TRUE(sfu.complete_offer(std::move(offer->second), parsed(reply_text)));
  EXPECT_TRUE(sfu.sample_writer(forwarded));
  EXPECT_TRUE(drain_announcements(sfu).empty());

  // The browser's own later offer lists the SFU's media as recvonly; the SFU's answer keeps
  // sending on it, and announces only the browser's new media.
  auto extra = browser.open_changes();
  Mid added = browser.add_send_media(extra, MediaKind::Audio, Direction::SendRecv, "stream", "audio-2", {});
  auto third = browser.make_offer(std::move(extra));
  ASSERT_TRUE(third);
  const std::string third_text = third->first.to_sdp_string();
  EXPECT_TRUE(contains_line(section_lines(third_text, forwarded.str()), "a=recvonly"));
  EXPECT_TRUE(contains_line(section_lines(third_text, added.str()), "a=setup:active"));
  auto sfu_answer = sfu.answer_offer(parsed(third_text));
  ASSERT_TRUE(sfu_answer) << sfu_answer.error().display();
  const std::string sfu_answer_text = sfu_answer->to_sdp_string();
  auto forwarded_lines = section_lines(sfu_answer_text, forwarded.str());
  EXPECT_TRUE(contains_line(forwarded_lines, "a=sendonly"));
  EXPECT_TRUE(std::any_of(forwarded_lines.begin(), forwarded_lines.end(),
                          [](const auto& l) { return l.starts_with("a=ssrc-group:FID "); }));
  EXPECT_TRUE(contains_line(section_lines(sfu_answer_text, added.str()), "a=recvonly"));
  auto sfu_events = drain_announcements(sfu);
  ASSERT_EQ(sfu_events.size(), 1u);
  EXPECT_EQ(sfu_events[0].mid, added);
  ASSERT_TRUE(browser.complete_offer(std::move(third->second), parsed(sfu_answer_text)));
  EXPECT_EQ(browser.state().negotiation.media.size(), 5u);
}

TEST(EngineConnectionAnswer, LaterOffersKeepTheSectionOrder) {
  auto c = connection();
  const std::string offer = read_fixture("chromium_av_dc.sdp");
  ASSERT_TRUE(c.answer_offer(parsed(offer)));
  std::string reordered = offer;
  reordered.replace(reordered.find("a=mid:1\r\n"), 9, "a=mid:9\r\n");
  reordered.replace(reordered.find("a=group:BUNDLE 0 1 2"), 20, "a=group:BUNDLE 0 9 2");
  auto refused = c.answer_offer(parsed(reordered));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "remote sdp: m-line 1 has a=mid:9 where a=mid:1 was negotiated");

  // A rejected m-line may come back under a new mid (the browser recycles it).
  std::string stopped = std::regex_replace(offer, std::regex("m=video [0-9]+ "), "m=video 0 ");
  stopped.replace(stopped.find("a=group:BUNDLE 0 1 2"), 20, "a=group:BUNDLE 0 2");
  ASSERT_TRUE(c.answer_offer(parsed(stopped)));
  EXPECT_FALSE(c.sample_writer(*Mid::from("1")));
  auto recycled = c.answer_offer(parsed(reordered));
  ASSERT_TRUE(recycled) << recycled.error().display();
  EXPECT_TRUE(c.sample_writer(*Mid::from("9")));
}

TEST(EngineConnectionAnswer, BundleOnlySectionsAreAccepted) {
  std::string offer = read_fixture("chromium_av_dc.sdp");
  offer = std::regex_replace(offer, std::regex("m=video [0-9]+ "), "m=video 0 ");
  offer.replace(offer.find("a=mid:1\r\n"), 9, "a=mid:1\r\na=bundle-only\r\n");
  auto c = connection();
  auto answer = c.answer_offer(parsed(offer));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_TRUE(section_lines(answer->to_sdp_string(), "1").front().starts_with("m=video 9 "));
}

TEST(EngineConnectionOffer, AnswerToAStaleOfferIsRefused) {
  auto sfu = connection(5);
  ASSERT_TRUE(sfu.answer_offer(parsed(read_fixture("chromium_av_dc.sdp"))));
  auto changes = sfu.open_changes();
  sfu.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "1", std::nullopt, {});
  auto made = sfu.make_offer(std::move(changes));
  ASSERT_TRUE(made);
  // The browser's own offer crosses ours.
  ASSERT_TRUE(sfu.answer_offer(parsed(read_fixture("chromium_av_dc.sdp"))));
  auto completed = sfu.complete_offer(std::move(made->second), made->first);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind, EngineError::Kind::Negotiation);
  EXPECT_EQ(sfu.state().negotiation.media.size(), 3u);
}

TEST(EngineConnectionOffer, MidsAreRandomAndUnique) {
  auto c = connection(8);
  auto changes = c.open_changes();
  std::set<std::string> mids;
  for (int i = 0; i < 200; ++i)
    mids.insert(c.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "1", std::nullopt, {}).str());
  EXPECT_EQ(mids.size(), 200u);
  for (const auto& mid : mids) EXPECT_EQ(mid.size(), 4u);
}

TEST(EngineConnectionAnswer, DamagedOffersGiveAnAnswerOrAnError) {
  // Whatever parses is answered or refused, never a crash: drop each line of real offers in
  // turn, and damage single bytes.
  for (const char* name : {"chromium_simulcast.sdp", "firefox_av_dc.sdp"}) {
    const auto lines = lines_of(read_fixture(name));
    for (size_t skip = 0; skip < lines.size(); ++skip) {
      std::string text;
      for (size_t i = 0; i < lines.size(); ++i)
        if (i != skip) text += lines[i] + "\r\n";
      auto offer = parse_description(text);
      if (!offer) continue;
      auto c = connection(skip);
      (void)c.answer_offer(*offer);
    }
    const std::string offer = read_fixture(name);
    for (size_t at = 0; at < offer.size(); at += 11) {
      std::string damaged = offer;
      damaged[at] = static_cast<char>('0' + at % 10);
      auto parsed_offer = parse_description(damaged);
      if (!parsed_offer) continue;
      auto c = connection(at);
      auto answer = c.answer_offer(*parsed_offer);
      if (answer) {
        EXPECT_TRUE(parse_description(answer->to_sdp_string())) << at;
      }
    }
  }
}

TEST(EngineConnectionTransport, NextOutputWakesAfterTheLastTick) {
  auto c = connection(9);
  const Instant now = Instant{} + std::chrono::seconds(5);
  ASSERT_TRUE(c.feed_timeout(now));
  auto output = c.next_output();
  ASSERT_TRUE(output);
  ASSERT_TRUE(std::holds_alternative<WakeAt>(*output));
  EXPECT_EQ(std::get<WakeAt>(*output).time, now + std::chrono::milliseconds(100));
  EXPECT_FALSE(c.sample_writer(*Mid::from("0")));
}

}  // namespace
}  // namespace vorn::engine
