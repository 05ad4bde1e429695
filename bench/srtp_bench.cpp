// SRTP packet rates: ours beside libsrtp2 on the same 1200-byte RTP packets, and our GCM
// unprotect beside a bare OpenSSL AES-128-GCM decryption of the same packets. Prints figures
// (items_per_second = packets per second); asserts nothing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "engine/srtp/srtp_context.h"

namespace {

using vorn::engine::Bytes;
using vorn::engine::ByteView;
using vorn::engine::load_be16;
using vorn::engine::store_be16;
using vorn::engine::store_be32;
using vorn::engine::srtp::master_salt_len;
using vorn::engine::srtp::rtp_overhead;
using vorn::engine::srtp::SrtpContext;
using vorn::engine::srtp::SrtpProfile;

constexpr size_t PACKET = 1200;
constexpr size_t HEADER = 12;
constexpr uint32_t SSRC = 0x5eed5eed;
constexpr size_t RING = 4096;  // distinct packets per receiver before it must be renewed

SrtpProfile profile_of(const benchmark::State& state) {
  return state.range(0) ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmHmacSha1_80;
}

Bytes key() { return Bytes(16, 0x42); }
Bytes salt(SrtpProfile p) { return Bytes(master_salt_len(p), 0x17); }

Bytes rtp_packet(uint16_t seq) {
  Bytes p(PACKET);
  p[0] = 0x80;
  p[1] = 96;
  store_be16(p, 2, seq);
  store_be32(p, 4, seq * 90u);
  store_be32(p, 8, SSRC);
  for (size_t i = HEADER; i < PACKET; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

srtp_t libsrtp_session(SrtpProfile profile, bool outbound, Bytes& key_salt) {
  static const bool initialized = srtp_init() == srtp_err_status_ok;
  (void)initialized;
  key_salt = key();
  Bytes s = salt(profile);
  key_salt.insert(key_salt.end(), s.begin(), s.end());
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
  policy.key = key_salt.data();
  policy.window_size = 128;
  srtp_t session = nullptr;
  srtp_create(&session, &policy);
  return session;
}

void BM_ProtectOurs(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  auto ctx = SrtpContext::create(profile, key(), salt(profile));
  Bytes packet = rtp_packet(0);
  Bytes out(PACKET + rtp_overhead(profile));
  uint16_t seq = 0;
  for (auto _ : state) {
    store_be16(packet, 2, seq++);
    auto n = ctx->protect_rtp(packet, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PACKET));
}

void BM_ProtectLibsrtp(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  Bytes key_salt;
  srtp_t session = libsrtp_session(profile, true, key_salt);
  const Bytes packet = rtp_packet(0);
  Bytes buf(PACKET + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    // libsrtp works in place: the copy stands for ours writing to a separate buffer.
    std::memcpy(buf.data(), packet.data(), PACKET);
    store_be16(buf, 2, seq++);
    int len = static_cast<int>(PACKET);
    benchmark::DoNotOptimize(srtp_protect(session, buf.data(), &len));
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(session);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PACKET));
}

std::vector<Bytes> protected_ring(SrtpProfile profile) {
  auto tx = SrtpContext::create(profile, key(), salt(profile));
  std::vector<Bytes> ring;
  for (size_t i = 0; i < RING; ++i) {
    Bytes out(PACKET + rtp_overhead(profile));
    auto n = tx->protect_rtp(rtp_packet(static_cast<uint16_t>(i)), out);
    out.resize(*n);
    ring.push_back(std::move(out));
  }
  return ring;
}

void BM_UnprotectOurs(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  const std::vector<Bytes> ring = protected_ring(profile);
  auto rx = SrtpContext::create(profile, key(), salt(profile));
  Bytes out(PACKET);
  size_t i = 0;
  for (auto _ : state) {
    if (i == RING) {
      // The replay window refuses a second pass over the same packets: start a new receiver.
      state.PauseTiming();
      rx = SrtpContext::create(profile, key(), salt(profile));
      i = 0;
      state.ResumeTiming();
    }
    auto n = rx->unprotect_rtp(ring[i++], out);
    if (!n) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnprotectLibsrtp(benchmark::State& state) {
  const SrtpProfile profile = profile_of(state);
  const std::vector<Bytes> ring = protected_ring(profile);
  Bytes key_salt;
  srtp_t session = libsrtp_session(profile, false, key_salt);
  Bytes buf(PACKET + SRTP_MAX_TRAILER_LEN);
  size_t i = 0;
  for (auto _ : state) {
    if (i == RING) {
      state.PauseTiming();
      srtp_dealloc(session);
      session = libsrtp_session(profile, false, key_salt);
      i = 0;
      state.ResumeTiming();
    }
    const Bytes& wire = ring[i++];
    std::memcpy(buf.data(), wire.data(), wire.size());
    int len = static_cast<int>(wire.size());
    if (srtp_unprotect(session, buf.data(), &len) != srtp_err_status_ok)
      state.SkipWithError("libsrtp unprotect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(session);
  state.SetItemsProcessed(state.iterations());
}

// The floor for AEAD_AES_128_GCM unprotect: OpenSSL alone on the same packets, with the session
// key and the per-packet IVs worked out beforehand.
void BM_UnprotectBareOpensslGcm(benchmark::State& state) {
  const SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  const std::vector<Bytes> ring = protected_ring(profile);
  const Bytes master = key(), master_salt = salt(profile);
  uint8_t session_key[16], session_salt[12];
  vorn::engine::srtp::derive_session_key(master, master_salt, 0, session_key);
  vorn::engine::srtp::derive_session_key(master, master_salt, 2, session_salt);
  std::vector<std::array<uint8_t, 12>> ivs(RING);
  for (size_t i = 0; i < RING; ++i) {
    uint8_t block[12] = {};
    store_be32(block, 2, SSRC);
    store_be16(block, 10, load_be16(ring[i], 2));
    for (int b = 0; b < 12; ++b) ivs[i][b] = block[b] ^ session_salt[b];
  }
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, gcm, session_key, nullptr, nullptr);
  Bytes out(PACKET);
  size_t i = 0;
  for (auto _ : state) {
    if (i == RING) i = 0;
    const Bytes& wire = ring[i];
    const int body = static_cast<int>(wire.size() - HEADER - 16);
    int n = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, ivs[i].data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &n, wire.data(), HEADER);
    EVP_DecryptUpdate(ctx, out.data() + HEADER, &n, wire.data() + HEADER, body);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<uint8_t*>(wire.data() + HEADER + body));
    if (EVP_DecryptFinal_ex(ctx, out.data() + HEADER + body, &n) != 1)
      state.SkipWithError("bare decrypt failed");
    std::memcpy(out.data(), wire.data(), HEADER);
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(state.iterations());
}

// Argument 0: AES128_CM_HMAC_SHA1_80, 1: AEAD_AES_128_GCM.
BENCHMARK(BM_ProtectOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_ProtectLibsrtp)->Arg(0)->Arg(1);
BENCHMARK(BM_UnprotectOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_UnprotectLibsrtp)->Arg(0)->Arg(1);
BENCHMARK(BM_UnprotectBareOpensslGcm);

}  // namespace

BENCHMARK_MAIN();
