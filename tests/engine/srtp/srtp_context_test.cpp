#include "engine/srtp/srtp_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/srtp/srtp_test_util.h"

namespace vorn::engine::srtp {
namespace {

using testing::hex;
using testing::rtcp_packet;
using testing::rtp_packet;
using testing::RtpFields;

constexpr SrtpProfile PROFILES[] = {SrtpProfile::Aes128CmHmacSha1_80, SrtpProfile::AeadAes128Gcm};

Bytes master_key() { return hex("E1F97A0D3E018BE0D64FA32C06DE4139"); }
Bytes master_salt(SrtpProfile p) {
  Bytes salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  salt.resize(master_salt_len(p));
  return salt;
}
SrtpContext context(SrtpProfile p) {
  auto c = SrtpContext::create(p, master_key(), master_salt(p));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

Bytes protect(SrtpContext& c, const Bytes& packet, bool rtcp = false) {
  Bytes out(packet.size() + rtcp_overhead(c.profile()));
  auto n = rtcp ? c.protect_rtcp(packet, out) : c.protect_rtp(packet, out);
  EXPECT_TRUE(n.has_value()) << (n ? "" : to_string(n.error()));
  out.resize(n.value_or(0));
  return out;
}

std::expected<Bytes, SrtpError> unprotect(SrtpContext& c, const Bytes& packet, bool rtcp = false) {
  Bytes out(packet.size());
  auto n = rtcp ? c.unprotect_rtcp(packet, out) : c.unprotect_rtp(packet, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// RFC 3711 Appendix B.3.
TEST(SrtpKeyDerivation, MatchesRfc3711AppendixB3) {
  const Bytes key = master_key(), salt = master_salt(SrtpProfile::Aes128CmHmacSha1_80);
  struct Case {
    uint8_t label;
    const char* expected;
  };
  const Case cases[] = {
      {0, "C61E7A93744F39EE10734AFE3FF7A087"},
      {2, "30CBBC08863D8C85D49DB34A9AE1"},
      {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCE"
          "E049646C43D9327AD175578EF72270986371C10C9A369AC2F94A8C5FBCDDDC25"
          "6D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
  };
  for (const Case& c : cases) {
    const Bytes expected = hex(c.expected);
    Bytes out(expected.size());
    ASSERT_TRUE(derive_session_key(key, salt, c.label, out));
    EXPECT_EQ(out, expected) << "label " << int{c.label};
  }
}

// RFC 3711 Appendix B.2: with SSRC 0 and index 0, an all-zero payload encrypts to the keystream.
TEST(SrtpAesCm, KeystreamMatchesRfc3711AppendixB2) {
  const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  const Bytes salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  const Bytes auth(20, 0);
  auto c = SrtpContext::from_session_keys(SrtpProfile::Aes128CmHmacSha1_80, {key, auth, salt},
                                          {key, auth, salt});
  ASSERT_TRUE(c.has_value());
  Bytes packet = rtp_packet({.ssrc = 0, .seq = 0, .payload = 48});
  std::fill(packet.begin() + 12, packet.end(), 0);
  Bytes out = protect(*c, packet);
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 60),
            hex("E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB"
                "41E95B3BB0A2E8DD477901E4FCA894C0"));
}

// RFC 7714 §16.1.1 and §16.1.2, with the session key and salt the RFC gives.
TEST(SrtpAesGcm, MatchesRfc7714Section16) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes salt = hex("517569642070726f2071756f");
  const Bytes plain = hex("8040f17b8041f8d35501a0b247616c6c696120657374206f6d6e6973206469766973"
                          "6120696e207061727465732074726573");
  const Bytes wire = hex("8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d29"
                         "4e6f42a5f47a51c7d19b36de3adf8833899d7f27beb16a9152cf765ee4390cce");
  auto tx = SrtpContext::from_session_keys(SrtpProfile::AeadAes128Gcm, {key, {}, salt},
                                           {key, {}, salt});
  auto rx = SrtpContext::from_session_keys(SrtpProfile::AeadAes128Gcm, {key, {}, salt},
                                           {key, {}, salt});
  ASSERT_TRUE(tx && rx);
  EXPECT_EQ(protect(*tx, plain), wire);
  EXPECT_EQ(unprotect(*rx, wire).value(), plain);
}

TEST(SrtpContext, RefusesKeysOfTheWrongSize) {
  EXPECT_EQ(SrtpContext::create(SrtpProfile::AeadAes128Gcm, master_key(), Bytes(14)).error(),
            SrtpError::BadKeyLength);
  EXPECT_EQ(SrtpContext::create(SrtpProfile::Aes128CmHmacSha1_80, Bytes(15), Bytes(14)).error(),
            SrtpError::BadKeyLength);
}

TEST(SrtpContext, RoundTripsRtpWithCsrcsAndExtensions) {
  const RtpFields field_sets[] = {
      {.payload = 0},
      {.payload = 1},
      {.csrc_count = 3, .payload = 50},
      {.extension_words = 2, .extension = true, .payload = 1200},
      {.csrc_count = 15, .extension_words = 0, .extension = true, .payload = 17},
  };
  for (SrtpProfile profile : PROFILES) {
    SrtpContext tx = context(profile), rx = context(profile);
    uint16_t seq = 100;
    for (RtpFields fields : field_sets) {
      fields.seq = seq++;
      const Bytes plain = rtp_packet(fields);
      const Bytes wire = protect(tx, plain);
      EXPECT_EQ(wire.size(), plain.size() + rtp_overhead(profile));
      // Header in the clear, payload not.
      const size_t header = *rtp_header_size(plain);
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(header), wire.begin()));
      if (plain.size() > header + 4) {
        EXPECT_FALSE(std::equal(plain.begin() + static_cast<ptrdiff_t>(header), plain.end(),
                                wire.begin() + static_cast<ptrdiff_t>(header)));
      }
      EXPECT_EQ(unprotect(rx, wire).value(), plain);
    }
  }
}

TEST(SrtpContext, WorksInPlace) {
  for (SrtpProfile profile : PROFILES) {
    SrtpContext tx = context(profile), rx = context(profile);
    const Bytes plain = rtp_packet({.payload = 300});
    Bytes buffer = plain;
    buffer.resize(plain.size() + rtp_overhead(profile));
    auto n = tx.protect_rtp(ByteView(buffer).first(plain.size()), buffer);
    ASSERT_TRUE(n.has_value());
    auto m = rx.unprotect_rtp(ByteView(buffer).first(*n), buffer);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*m)), plain);

    const Bytes rtcp = rtcp_packet(9);
    buffer = rtcp;
    buffer.resize(rtcp.size() + rtcp_overhead(profile));
    n = tx.protect_rtcp(ByteView(buffer).first(rtcp.size()), buffer);
    ASSERT_TRUE(n.has_value());
    m = rx.unprotect_rtcp(ByteView(buffer).first(*n), buffer);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*m)), rtcp);
  }
}

TEST(SrtpContext, RefusesReplaysTamperingAndOldPackets) {
  for (SrtpProfile profile : PROFILES) {
    SCOPED_TRACE(to_string(profile));
    SrtpContext tx = context(profile), rx = context(profile);
    std::vector<Bytes> wire;
    for (uint16_t seq = 0; seq < 300; ++seq) wire.push_back(protect(tx, rtp_packet({.seq = seq})));
    EXPECT_TRUE(unprotect(rx, wire[0]).has_value());
    EXPECT_EQ(unprotect(rx, wire[0]).error(), SrtpError::Replayed);
    for (size_t i = 200; i < 300; ++i) ASSERT_TRUE(unprotect(rx, wire[i]).has_value());
    EXPECT_EQ(unprotect(rx, wire[250]).error(), SrtpError::Replayed);
    EXPECT_EQ(unprotect(rx, wire[100]).error(), SrtpError::TooOld);  // 199 behind
    EXPECT_TRUE(unprotect(rx, wire[199]).has_value());               // late, inside the window

    for (size_t at : {size_t{0}, size_t{5}, size_t{12}, wire[1].size() - 1}) {
      Bytes bad = wire[1];
      bad[at] ^= 0x40;
      EXPECT_FALSE(unprotect(rx, bad).has_value()) << "byte " << at;
    }
    Bytes bad = wire[180];
    bad[20] ^= 1;
    EXPECT_EQ(unprotect(rx, bad).error(), SrtpError::AuthFailed);
    // A failed packet leaves no trace: the genuine one still passes.
    EXPECT_TRUE(unprotect(rx, wire[180]).has_value());

    std::vector<Bytes> rtcp;
    for (int i = 0; i < 3; ++i) rtcp.push_back(protect(tx, rtcp_packet(5), true));
    EXPECT_TRUE(unprotect(rx, rtcp[1], true).has_value());
    EXPECT_EQ(unprotect(rx, rtcp[1], true).error(), SrtpError::Replayed);
    EXPECT_TRUE(unprotect(rx, rtcp[0], true).has_value());
    Bytes bad_rtcp = rtcp[2];
    bad_rtcp[10] ^= 1;
    EXPECT_EQ(unprotect(rx, bad_rtcp, true).error(), SrtpError::AuthFailed);
  }
}

TEST(SrtpContext, SequenceWrapIncrementsTheRolloverCounter) {
  for (SrtpProfile profile : PROFILES) {
    SrtpContext tx = context(profile), rx = context(profile);
    SrtpContext other_rx = context(profile);
    Bytes before_wrap, after_wrap;
    for (uint32_t i = 0; i < 20; ++i) {
      const uint16_t seq = static_cast<uint16_t>(65530 + i);
      const Bytes plain = rtp_packet({.seq = seq});
      const Bytes wire = protect(tx, plain);
      ASSERT_EQ(unprotect(rx, wire).value(), plain) << seq;
      if (seq == 65535) before_wrap = wire;
      if (seq == 3) after_wrap = wire;
    }
    // Same sequence number in the next cycle: a different keystream and tag.
    SrtpContext fresh = context(profile);
    const Bytes first_cycle = protect(fresh, rtp_packet({.seq = 3}));
    EXPECT_NE(first_cycle, after_wrap);
    // A receiver that saw nothing before the wrap assumes ROC 0 and cannot authenticate it.
    EXPECT_EQ(unprotect(other_rx, after_wrap).error(), SrtpError::AuthFailed);
    EXPECT_EQ(unprotect(rx, before_wrap).error(), SrtpError::Replayed);
  }
}

TEST(SrtpContext, MalformedInputIsAnErrorValue) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"empty", {}},
      {"short header", hex("800000010000000100")},
      {"version 1", hex("400000010000000100000001" "00112233445566778899aabbccddeeff")},
      {"csrcs beyond the end", hex("8f0000010000000100000001" "00112233")},
      {"extension beyond the end", hex("900000010000000100000001" "bede0009" "0011")},
      {"no room for the tag", hex("800000010000000100000001" "0011")},
  };
  for (SrtpProfile profile : PROFILES) {
    SrtpContext c = context(profile);
    Bytes out(2048);
    for (const Case& k : cases) {
      auto r = c.unprotect_rtp(k.packet, out);
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error(), SrtpError::Malformed) << k.name;
      EXPECT_FALSE(c.unprotect_rtcp(k.packet, out).has_value()) << k.name;
    }
    EXPECT_EQ(c.protect_rtp(rtp_packet({}), std::span(out).first(50)).error(),
              SrtpError::BufferTooSmall);
  }
}

TEST(SrtpContext, RandomInputNeverAuthenticates) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint8_t>(state >> 56);
  };
  for (SrtpProfile profile : PROFILES) {
    SrtpContext c = context(profile);
    Bytes out(2048);
    for (int i = 0; i < 2000; ++i) {
      Bytes junk(next() * 5 % 1400);
      for (auto& b : junk) b = next();
      if (!junk.empty() && i % 2) junk[0] = 0x80;
      EXPECT_FALSE(c.unprotect_rtp(junk, out).has_value());
      EXPECT_FALSE(c.unprotect_rtcp(junk, out).has_value());
    }
  }
}

TEST(RolloverEstimate, FollowsRfc3711AppendixA) {
  struct Case {
    uint64_t highest;
    uint16_t seq;
    uint64_t expected;
  };
  const Case cases[] = {
      {100, 101, 101},
      {100, 50, 50},
      {0x1fff0, 0x0005, 0x20005},    // wrapped forward: ROC + 1
      {0x20005, 0xfff0, 0x1fff0},    // late packet from the previous cycle: ROC - 1
      {0x00005, 0xfff0, 0x0fff0},    // no cycle before the first: stays at ROC 0
      {0x18000, 0x0001, 0x10001},    // exactly half a cycle back: the same cycle
      {0x18001, 0x0000, 0x20000},
      {0x17fff, 0xffff, 0x1ffff},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_rtp_index(c.highest, c.seq), c.expected);
}

TEST(ReplayWindow, SlidesAndRemembers) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(1000).has_value());
  w.accept(1000);
  EXPECT_EQ(w.check(1000).error(), SrtpError::Replayed);
  EXPECT_TRUE(w.check(999).has_value());
  EXPECT_TRUE(w.check(1000 - ReplayWindow::WINDOW + 1).has_value());
  EXPECT_EQ(w.check(1000 - ReplayWindow::WINDOW).error(), SrtpError::TooOld);
  w.accept(1070);  // a shift across the word boundary
  EXPECT_EQ(w.check(1000).error(), SrtpError::Replayed);
  EXPECT_TRUE(w.check(1001).has_value());
  w.accept(1001);
  w.accept(1500);
  EXPECT_EQ(w.check(1070).error(), SrtpError::TooOld);
  EXPECT_EQ(w.check(1500).error(), SrtpError::Replayed);
  EXPECT_TRUE(w.check(1499).has_value());
}

TEST(RtpHeaderSize, CountsCsrcsAndExtension) {
  EXPECT_EQ(rtp_header_size(rtp_packet({.payload = 0})), 12u);
  EXPECT_EQ(rtp_header_size(rtp_packet({.csrc_count = 2, .payload = 3})), 20u);
  EXPECT_EQ(rtp_header_size(rtp_packet({.extension_words = 3, .extension = true})), 28u);
  EXPECT_EQ(rtp_header_size(hex("80")), std::nullopt);
}

}  // namespace
}  // namespace vorn::engine::srtp
