#pragma once
// A small codec table and remote descriptions written section by section, for the negotiation
// tests: Opus 111, VP8 96 (RTX 97), VP9 profile 0 at 98 (RTX 99); header extensions
// audio-level 1, transport-cc 3, mid 4.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/random.h"
#include "engine/dtls/certificate.h"
#include "engine/negotiation/negotiation_state.h"
#include "engine/rtp/header_extensions.h"
#include "engine/sdp/session_description.h"
#include "engine/transport/negotiated_transport.h"

namespace vorn::engine::negotiation::testing {

inline CodecParams codec(uint8_t pt, std::optional<uint8_t> rtx, Codec kind, uint32_t rate) {
  CodecParams c;
  c.payload_type = pt;
  c.rtx_payload_type = rtx;
  c.codec = kind;
  c.clock_rate = rate;
  if (kind == Codec::Opus) c.channels = 2;
  if (kind == Codec::Vp9) c.format.profile_id = 0;
  return c;
}

inline std::vector<CodecParams> small_table() {
  return {codec(111, std::nullopt, Codec::Opus, 48000), codec(96, 97, Codec::Vp8, 90000),
          codec(98, 99, Codec::Vp9, 90000)};
}

inline Negotiation fresh_negotiation(uint64_t seed = 3) {
  SeededRandom random(seed);
  return start_negotiation(small_table(),
                           {{1, std::string(EXT_AUDIO_LEVEL)}, {3, std::string(EXT_TRANSPORT_CC)},
                            {4, std::string(EXT_MID)}},
                           random);
}

// One RSA key for the whole binary: a key costs up to a second.
inline std::shared_ptr<const dtls::Certificate> shared_certificate() {
  static auto certificate = [] {
    SeededRandom random(1);
    return std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(random, 1'700'000'000));
  }();
  return certificate;
}

inline transport::NegotiatedTransport fresh_transport() {
  transport::NegotiatedTransport t;
  t.local_ufrag = "lcl1";
  t.local_pwd = "localpasswordlocalpass";
  t.certificate = shared_certificate();
  return t;
}

// A remote description: `sections` each from its m= line on, with the transport lines put in
// after the m= line. Every mid is in one BUNDLE group unless `bundle` is false.
inline std::string remote_text(const std::vector<std::string>& sections, const std::string& setup = "actpass",
                               bool bundle = true) {
  std::string group = "a=group:BUNDLE";
  std::string body;
  const std::regex mid("a=mid:([^\r]+)");
  for (const std::string& section : sections) {
    std::smatch found;
    if (std::regex_search(section, found, mid)) group += " " + found[1].str();
    const size_t m_line_end = section.find("\r\n") + 2;
    std::string transport =
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:rmt1\r\n"
        "a=ice-pwd:remotepasswordremotepw\r\n"
        "a=fingerprint:sha-256 "
        "C0:C8:4E:A9:6F:20:3D:78:2B:8F:0B:D1:8D:4E:AB:67:7E:B8:2C:A5:9B:FC:4E:C0:4D:29:99:09:2F:E1:AE:C7\r\n";
    if (!setup.empty()) transport += "a=setup:" + setup + "\r\n";
    body += section.substr(0, m_line_end) + transport + section.substr(m_line_end);
  }
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  if (bundle) text += group + "\r\n";
  return text + body;
}

inline sdp::SessionDescription parsed(const std::string& text) {
  auto d = sdp::parse_description(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display()) << "\n" << text;
  return d ? std::move(*d) : sdp::SessionDescription{};
}

inline sdp::SessionDescription remote(const std::vector<std::string>& sections, const std::string& setup = "actpass",
                                      bool bundle = true) {
  return parsed(remote_text(sections, setup, bundle));
}

// Sections as browsers write them, reduced to what the tests need.
inline std::string opus_section(const std::string& mid, const std::string& extra = "") {
  return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:" + mid + "\r\na=sendrecv\r\na=rtcp-mux\r\n" +
         "a=rtpmap:111 opus/48000/2\r\n" + extra;
}
inline std::string vp8_section(const std::string& mid, int pt = 96, int rtx = 97, const std::string& extra = "") {
  const std::string p = std::to_string(pt), r = std::to_string(rtx);
  return "m=video 9 UDP/TLS/RTP/SAVPF " + p + " " + r + "\r\na=mid:" + mid + "\r\na=sendrecv\r\na=rtcp-mux\r\n" +
         "a=rtpmap:" + p + " VP8/90000\r\na=rtpmap:" + r + " rtx/90000\r\na=fmtp:" + r + " apt=" + p + "\r\n" + extra;
}
inline std::string channel_section(const std::string& mid, const std::string& extra = "") {
  return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:" + mid + "\r\n" + extra;
}

}  // namespace vorn::engine::negotiation::testing
