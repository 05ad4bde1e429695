// Debian's libsrtp2 as an independent oracle: what we protect it must unprotect, and the reverse,
// for both profiles, RTP and RTCP.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "engine/srtp/srtp_context.h"
#include "engine/srtp/srtp_test_util.h"

namespace vorn::engine::srtp {
namespace {

using testing::rtcp_packet;
using testing::rtp_packet;
using testing::RtpFields;

class Libsrtp {
 public:
  Libsrtp(SrtpProfile profile, const Bytes& key, const Bytes& salt, bool outbound) {
    static const bool initialized = srtp_init() == srtp_err_status_ok;
    EXPECT_TRUE(initialized);
    key_salt_ = key;
    key_salt_.insert(key_salt_.end(), salt.begin(), salt.end());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key_salt_.data();
    policy.window_size = 128;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Libsrtp() { srtp_dealloc(session_); }

  Bytes protect(const Bytes& plain, bool rtcp) {
    Bytes buf = plain;
    buf.resize(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
    int len = static_cast<int>(plain.size());
    auto status = rtcp ? srtp_protect_rtcp(session_, buf.data(), &len)
                       : srtp_protect(session_, buf.data(), &len);
    EXPECT_EQ(status, srtp_err_status_ok);
    buf.resize(static_cast<size_t>(len));
    return buf;
  }
  std::optional<Bytes> unprotect(const Bytes& wire, bool rtcp) {
    Bytes buf = wire;
    int len = static_cast<int>(wire.size());
    auto status = rtcp ? srtp_unprotect_rtcp(session_, buf.data(), &len)
                       : srtp_unprotect(session_, buf.data(), &len);
    if (status != srtp_err_status_ok) return std::nullopt;
    buf.resize(static_cast<size_t>(len));
    return buf;
  }

 private:
  Bytes key_salt_;
  srtp_t session_ = nullptr;
};

struct Keys {
  Bytes key, salt;
};
Keys keys_for(SrtpProfile p) {
  Keys k{Bytes(16), Bytes(master_salt_len(p))};
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(0x30 + i * 3);
  for (size_t i = 0; i < k.salt.size(); ++i) k.salt[i] = static_cast<uint8_t>(0xa0 ^ i);
  return k;
}

// Three SSRCs whose sequence numbers wrap from 65530 to 40: the rollover counter increments.
std::vector<Bytes> rtp_stream() {
  std::vector<Bytes> out;
  const uint32_t ssrcs[] = {0x01020304, 0xcafebabe, 0x7fffffff};
  for (uint32_t i = 0; i < 46; ++i)
    for (size_t s = 0; s < 3; ++s) {
      RtpFields fields{.ssrc = ssrcs[s], .seq = static_cast<uint16_t>(65530 + i),
                   .timestamp = 90 * i, .payload = 50 + (i * 37 + s * 101) % 1150};
      if (s == 1) fields.csrc_count = 2;
      if (s == 2) {
        fields.extension = true;
        fields.extension_words = 2;
      }
      out.push_back(rtp_packet(fields));
    }
  return out;
}

class LibsrtpOracle : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(LibsrtpOracle, OursProtectsLibsrtpUnprotects) {
  const SrtpProfile profile = GetParam();
  const Keys k = keys_for(profile);
  auto ours = SrtpContext::create(profile, k.key, k.salt);
  ASSERT_TRUE(ours.has_value());
  Libsrtp theirs(profile, k.key, k.salt, false);
  Libsrtp reference(profile, k.key, k.salt, true);
  for (const Bytes& plain : rtp_stream()) {
    Bytes wire(plain.size() + rtp_overhead(profile));
    auto n = ours->protect_rtp(plain, wire);
    ASSERT_TRUE(n.has_value());
    wire.resize(*n);
    // SRTP is deterministic: the two implementations must agree byte for byte.
    EXPECT_EQ(wire, reference.protect(plain, false)) << "seq " << load_be16(plain, 2);
    auto back = theirs.unprotect(wire, false);
    ASSERT_TRUE(back.has_value()) << "seq " << load_be16(plain, 2);
    EXPECT_EQ(*back, plain);
  }
  for (uint32_t ssrc : {1u, 0xdeadbeefu}) {
    for (int i = 0; i < 5; ++i) {
      const Bytes plain = rtcp_packet(ssrc, static_cast<size_t>(i));
      Bytes wire(plain.size() + rtcp_overhead(profile));
      auto n = ours->protect_rtcp(plain, wire);
      ASSERT_TRUE(n.has_value());
      wire.resize(*n);
      auto back = theirs.unprotect(wire, true);
      ASSERT_TRUE(back.has_value()) << "rtcp " << i;
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST_P(LibsrtpOracle, LibsrtpProtectsOursUnprotects) {
  const SrtpProfile profile = GetParam();
  const Keys k = keys_for(profile);
  auto ours = SrtpContext::create(profile, k.key, k.salt);
  ASSERT_TRUE(ours.has_value());
  Libsrtp theirs(profile, k.key, k.salt, true);
  std::vector<Bytes> accepted;
  for (const Bytes& plain : rtp_stream()) {
    const Bytes wire = theirs.protect(plain, false);
    Bytes out(wire.size());
    auto n = ours->unprotect_rtp(wire, out);
    ASSERT_TRUE(n.has_value()) << "seq " << load_be16(plain, 2) << ": " << to_string(n.error());
    out.resize(*n);
    EXPECT_EQ(out, plain);
    accepted.push_back(wire);
  }
  Bytes out(2048);
  // Replays of packets already taken are refused, before and after the wrap.
  for (size_t i : {accepted.size() - 1, accepted.size() - 30, size_t{100}}) {
    auto r = ours->unprotect_rtp(accepted[i], out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SrtpError::Replayed);
  }
  // A tampered tag is refused.
  Bytes next = theirs.protect(rtp_packet({.ssrc = 0x01020304, .seq = 41}), false);
  Bytes tampered = next;
  tampered.back() ^= 0x01;
  EXPECT_EQ(ours->unprotect_rtp(tampered, out).error(), SrtpError::AuthFailed);
  EXPECT_TRUE(ours->unprotect_rtp(next, out).has_value());

  for (uint32_t ssrc : {1u, 0xdeadbeefu}) {
    std::vector<Bytes> rtcp_wire;
    for (int i = 0; i < 5; ++i) {
      const Bytes plain = rtcp_packet(ssrc, static_cast<size_t>(i));
      const Bytes wire = theirs.protect(plain, true);
      auto n = ours->unprotect_rtcp(wire, out);
      ASSERT_TRUE(n.has_value()) << "rtcp " << i << ": " << to_string(n.error());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n)), plain);
      rtcp_wire.push_back(wire);
    }
    EXPECT_EQ(ours->unprotect_rtcp(rtcp_wire[2], out).error(), SrtpError::Replayed);
    Bytes bad = rtcp_wire[4];
    bad[9] ^= 0x80;
    ours = SrtpContext::create(profile, k.key, k.salt);
    EXPECT_EQ(ours->unprotect_rtcp(bad, out).error(), SrtpError::AuthFailed);
  }
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, LibsrtpOracle,
                         ::testing::Values(SrtpProfile::Aes128CmHmacSha1_80,
                                           SrtpProfile::AeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == SrtpProfile::AeadAes128Gcm ? std::string("AeadAes128Gcm")
                                                                           : std::string("Aes128CmHmacSha1_80");
                         });

}  // namespace
}  // namespace vorn::engine::srtp
