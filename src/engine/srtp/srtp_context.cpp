#include "engine/srtp/srtp_context.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace vorn::engine::srtp {

namespace {

// RFC 3711 §4.3.1 labels.
constexpr uint8_t LABEL_RTP_ENCRYPTION = 0;
constexpr uint8_t LABEL_RTP_AUTH = 1;
constexpr uint8_t LABEL_RTP_SALT = 2;
constexpr uint8_t LABEL_RTCP_ENCRYPTION = 3;
constexpr uint8_t LABEL_RTCP_AUTH = 4;
constexpr uint8_t LABEL_RTCP_SALT = 5;

constexpr size_t AUTH_KEY_LEN = 20;
constexpr size_t CM_TAG_LEN = 10;
constexpr size_t GCM_TAG_LEN = 16;
constexpr size_t RTCP_HEADER_LEN = 8;  // fixed header and sender SSRC, never encrypted
constexpr uint32_t E_FLAG = 0x80000000u;
constexpr uint32_t MAX_RTCP_INDEX = 0x7fffffffu;
// Larger than any UDP payload; keeps every length within EVP's int.
constexpr size_t MAX_PACKET = 65535;

// Fetched once: an implicit fetch on every EVP_*Init would cost a lookup per packet.
struct Algorithms {
  EVP_CIPHER* aes_ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER* aes_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// The AES-CM PRF of RFC 3711 §4.3.3 with r = 0: the keystream of the master key under the IV
// (master_salt XOR label at octet 7) * 2^16. A 12-byte salt (RFC 7714 §11) fills the left of
// the 112-bit field.
}  // namespace

bool derive_session_key(ByteView master_key, ByteView master_salt, uint8_t label,
                        std::span<uint8_t> out) {
  if (master_key.size() != MASTER_KEY_LEN || master_salt.size() > 14) return false;
  uint8_t iv[16] = {};
  std::copy(master_salt.begin(), master_salt.end(), iv);
  iv[7] ^= label;
  std::fill(out.begin(), out.end(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0;
  bool ok = algorithms().aes_ctr &&
            EVP_EncryptInit_ex2(ctx, algorithms().aes_ctr, master_key.data(), iv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(out.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

namespace {

template <class T>
T* find_stream(std::vector<T>& table, uint32_t ssrc) {
  for (T& s : table)
    if (s.ssrc == ssrc) return &s;
  return nullptr;
}

void move_bytes(ByteView from, uint8_t* to) {
  if (from.data() != to) std::memmove(to, from.data(), from.size());
}

}  // namespace

std::string_view to_string(SrtpError e) {
  switch (e) {
    case SrtpError::BadKeyLength: return "bad master key or salt length";
    case SrtpError::CryptoInit: return "crypto setup failed";
    case SrtpError::Malformed: return "malformed packet";
    case SrtpError::BufferTooSmall: return "output buffer too small";
    case SrtpError::AuthFailed: return "authentication failed";
    case SrtpError::Replayed: return "replayed packet";
    case SrtpError::TooOld: return "packet behind the replay window";
    case SrtpError::TooManyStreams: return "too many SSRCs";
    case SrtpError::Crypto: return "crypto failure";
  }
  return "unknown SRTP error";
}

// RFC 3550 §5.1:
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// |                           timestamp                           |
// |           synchronization source (SSRC) identifier            |
// |            contributing source (CSRC) identifiers (CC)        |
// |      defined by profile       |    extension length (words)   |  if X
// |                        header extension                       |
std::optional<size_t> rtp_header_size(ByteView packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  size_t size = 12 + 4 * size_t{packet[0] & 0x0fu};
  if (packet[0] & 0x10) {
    if (packet.size() < size + 4) return std::nullopt;
    size += 4 + 4 * size_t{load_be16(packet, size + 2)};
  }
  if (packet.size() < size) return std::nullopt;
  return size;
}

std::expected<void, SrtpError> ReplayWindow::check(uint64_t index) const {
  if (!any_ || index > highest_) return {};
  uint64_t behind = highest_ - index;
  if (behind >= WINDOW) return std::unexpected(SrtpError::TooOld);
  if (bits_[behind / 64] & (uint64_t{1} << (behind % 64))) return std::unexpected(SrtpError::Replayed);
  return {};
}

void ReplayWindow::accept(uint64_t index) {
  if (!any_) {
    any_ = true;
    highest_ = index;
    bits_[0] = 1;
    bits_[1] = 0;
    return;
  }
  if (index > highest_) {
    uint64_t shift = index - highest_;
    if (shift >= WINDOW) {
      bits_[0] = bits_[1] = 0;
    } else if (shift >= 64) {
      bits_[1] = bits_[0] << (shift - 64);
      bits_[0] = 0;
    } else {
      bits_[1] = (bits_[1] << shift) | (bits_[0] >> (64 - shift));
      bits_[0] <<= shift;
    }
    bits_[0] |= 1;
    highest_ = index;
    return;
  }
  uint64_t behind = highest_ - index;
  if (behind < WINDOW) bits_[behind / 64] |= uint64_t{1} << (behind % 64);
}

uint64_t estimate_rtp_index(uint64_t highest_index, uint16_t seq) {
  const uint64_t roc = highest_index >> 16;
  const uint16_t s_l = static_cast<uint16_t>(highest_index);
  uint64_t v = roc;
  if (s_l < 32768) {
    if (seq > s_l && seq - s_l > 32768 && roc > 0) v = roc - 1;
  } else if (s_l - 32768 > seq) {
    v = roc + 1;
  }
  return ((v << 16) | seq) & 0xffffffffffffULL;
}

void SrtpContext::CipherFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

SrtpContext::SrtpContext(SrtpContext&&) noexcept = default;
SrtpContext& SrtpContext::operator=(SrtpContext&&) noexcept = default;
SrtpContext::~SrtpContext() = default;

bool SrtpContext::init_session(Session& s, const SessionKeys& keys) {
  const Algorithms& alg = algorithms();
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  if (keys.encryption_key.size() != MASTER_KEY_LEN || keys.salt.size() != master_salt_len(profile_) ||
      keys.auth_key.size() != (gcm ? 0 : AUTH_KEY_LEN))
    return false;
  std::copy(keys.salt.begin(), keys.salt.end(), s.salt);
  s.encrypt.reset(EVP_CIPHER_CTX_new());
  if (!s.encrypt) return false;
  if (gcm) {
    s.decrypt.reset(EVP_CIPHER_CTX_new());
    return s.decrypt &&
           EVP_EncryptInit_ex2(s.encrypt.get(), alg.aes_gcm, keys.encryption_key.data(), nullptr,
                               nullptr) == 1 &&
           EVP_DecryptInit_ex2(s.decrypt.get(), alg.aes_gcm, keys.encryption_key.data(), nullptr,
                               nullptr) == 1;
  }
  s.mac = HmacSha1(keys.auth_key);
  return EVP_EncryptInit_ex2(s.encrypt.get(), alg.aes_ctr, keys.encryption_key.data(), nullptr,
                             nullptr) == 1;
}

std::expected<SrtpContext, SrtpError> SrtpContext::from_session_keys(SrtpProfile profile,
                                                                     const SessionKeys& rtp,
                                                                     const SessionKeys& rtcp) {
  const Algorithms& alg = algorithms();
  if (!alg.aes_ctr || !alg.aes_gcm) return std::unexpected(SrtpError::CryptoInit);
  SrtpContext ctx(profile);
  if (!ctx.init_session(ctx.rtp_, rtp) || !ctx.init_session(ctx.rtcp_, rtcp))
    return std::unexpected(SrtpError::CryptoInit);
  ctx.send_rtp_.reserve(8);
  ctx.recv_rtp_.reserve(8);
  ctx.send_rtcp_.reserve(8);
  ctx.recv_rtcp_.reserve(8);
  return ctx;
}

std::expected<SrtpContext, SrtpError> SrtpContext::create(SrtpProfile profile,
                                                          ByteView master_key,
                                                          ByteView master_salt) {
  if (master_key.size() != MASTER_KEY_LEN || master_salt.size() != master_salt_len(profile))
    return std::unexpected(SrtpError::BadKeyLength);
  const bool gcm = profile == SrtpProfile::AeadAes128Gcm;
  struct Derived {
    uint8_t key[MASTER_KEY_LEN];
    uint8_t auth[AUTH_KEY_LEN];
    uint8_t salt[14];
  } rtp{}, rtcp{};
  const size_t salt_len = master_salt.size();
  auto derive_all = [&](Derived& d, uint8_t enc, uint8_t auth, uint8_t salt) {
    return derive_session_key(master_key, master_salt, enc, d.key) &&
           (gcm || derive_session_key(master_key, master_salt, auth, d.auth)) &&
           derive_session_key(master_key, master_salt, salt, std::span(d.salt, salt_len));
  };
  if (!derive_all(rtp, LABEL_RTP_ENCRYPTION, LABEL_RTP_AUTH, LABEL_RTP_SALT) ||
      !derive_all(rtcp, LABEL_RTCP_ENCRYPTION, LABEL_RTCP_AUTH, LABEL_RTCP_SALT))
    return std::unexpected(SrtpError::CryptoInit);
  auto keys = [&](const Derived& d) {
    return SessionKeys{d.key, gcm ? ByteView{} : ByteView(d.auth), ByteView(d.salt, salt_len)};
  };
  auto ctx = from_session_keys(profile, keys(rtp), keys(rtcp));
  OPENSSL_cleanse(&rtp, sizeof rtp);
  OPENSSL_cleanse(&rtcp, sizeof rtcp);
  return ctx;
}

// RFC 3711 §4.1.1: IV = (k_s * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16).
bool SrtpContext::cm_crypt(Session& s, uint32_t ssrc, uint64_t index, const uint8_t* in,
                           uint8_t* out, size_t len) {
  uint8_t iv[16] = {};
  std::copy(s.salt, s.salt + 14, iv);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  int written = 0;
  return EVP_EncryptInit_ex2(s.encrypt.get(), nullptr, nullptr, iv, nullptr) == 1 &&
         (len == 0 ||
          EVP_EncryptUpdate(s.encrypt.get(), out, &written, in, static_cast<int>(len)) == 1);
}

void SrtpContext::hmac_tag(const Session& s, ByteView first, ByteView second, uint8_t tag[10]) {
  const HmacSha1::Digest digest = s.mac.mac({first, second});
  std::copy(digest.begin(), digest.begin() + CM_TAG_LEN, tag);
}

bool SrtpContext::gcm_seal(Session& s, const uint8_t iv[12], ByteView aad1, ByteView aad2,
                           const uint8_t* in, uint8_t* out, size_t len, uint8_t tag[16]) {
  EVP_CIPHER_CTX* c = s.encrypt.get();
  int n = 0;
  return EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &n, aad1.data(), static_cast<int>(aad1.size())) == 1 &&
         (aad2.empty() ||
          EVP_EncryptUpdate(c, nullptr, &n, aad2.data(), static_cast<int>(aad2.size())) == 1) &&
         (len == 0 || EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1) &&
         EVP_EncryptFinal_ex(c, out + len, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, GCM_TAG_LEN, tag) == 1;
}

bool SrtpContext::gcm_open(Session& s, const uint8_t iv[12], ByteView aad1, ByteView aad2,
                           const uint8_t* in, uint8_t* out, size_t len, const uint8_t tag[16]) {
  EVP_CIPHER_CTX* c = s.decrypt.get();
  int n = 0;
  return EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, aad1.data(), static_cast<int>(aad1.size())) == 1 &&
         (aad2.empty() ||
          EVP_DecryptUpdate(c, nullptr, &n, aad2.data(), static_cast<int>(aad2.size())) == 1) &&
         (len == 0 || EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, GCM_TAG_LEN, const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

namespace {

// RFC 7714 §8.1: IV = (00 00 || SSRC || ROC || SEQ) XOR salt.
void gcm_rtp_iv(const uint8_t salt[12], uint32_t ssrc, uint64_t index, uint8_t iv[12]) {
  uint8_t block[12] = {};
  store_be32(block, 2, ssrc);
  store_be32(block, 6, static_cast<uint32_t>(index >> 16));
  store_be16(block, 10, static_cast<uint16_t>(index));
  for (int i = 0; i < 12; ++i) iv[i] = block[i] ^ salt[i];
}

// RFC 7714 §9.1: IV = (00 00 || SSRC || 00 00 || 0 || SRTCP index) XOR salt.
void gcm_rtcp_iv(const uint8_t salt[12], uint32_t ssrc, uint32_t index, uint8_t iv[12]) {
  uint8_t block[12] = {};
  store_be32(block, 2, ssrc);
  store_be32(block, 8, index & MAX_RTCP_INDEX);
  for (int i = 0; i < 12; ++i) iv[i] = block[i] ^ salt[i];
}

}  // namespace

std::expected<size_t, SrtpError> SrtpContext::protect_rtp(ByteView packet, std::span<uint8_t> out) {
  auto header = rtp_header_size(packet);
  if (!header || packet.size() > MAX_PACKET) return std::unexpected(SrtpError::Malformed);
  const size_t total = packet.size() + rtp_overhead(profile_);
  if (out.size() < total) return std::unexpected(SrtpError::BufferTooSmall);
  const uint32_t ssrc = load_be32(packet, 8);
  const uint16_t seq = load_be16(packet, 2);

  SendRtp* stream = find_stream(send_rtp_, ssrc);
  uint64_t index;
  if (!stream) {
    if (send_rtp_.size() >= MAX_STREAMS) return std::unexpected(SrtpError::TooManyStreams);
    index = seq;
  } else {
    index = estimate_rtp_index(stream->highest_index, seq);
  }

  const size_t payload_len = packet.size() - *header;
  move_bytes(packet.first(*header), out.data());
  uint8_t* payload_out = out.data() + *header;
  const uint8_t* payload_in = packet.data() + *header;
  bool ok;
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    uint8_t iv[12];
    gcm_rtp_iv(rtp_.salt, ssrc, index, iv);
    ok = gcm_seal(rtp_, iv, ByteView(out.data(), *header), {}, payload_in, payload_out,
                  payload_len, out.data() + packet.size());
  } else {
    uint8_t roc[4];
    store_be32(roc, 0, static_cast<uint32_t>(index >> 16));
    ok = cm_crypt(rtp_, ssrc, index, payload_in, payload_out, payload_len);
    hmac_tag(rtp_, ByteView(out.data(), packet.size()), roc, out.data() + packet.size());
  }
  if (!ok) return std::unexpected(SrtpError::Crypto);

  if (!stream)
    send_rtp_.push_back({ssrc, index});
  else if (index > stream->highest_index)
    stream->highest_index = index;
  return total;
}

std::expected<size_t, SrtpError> SrtpContext::unprotect_rtp(ByteView packet,
                                                            std::span<uint8_t> out) {
  const size_t overhead = rtp_overhead(profile_);
  auto header = rtp_header_size(packet);
  if (!header || packet.size() < *header + overhead || packet.size() > MAX_PACKET)
    return std::unexpected(SrtpError::Malformed);
  const size_t plain_len = packet.size() - overhead;
  if (out.size() < plain_len) return std::unexpected(SrtpError::BufferTooSmall);
  const uint32_t ssrc = load_be32(packet, 8);
  const uint16_t seq = load_be16(packet, 2);

  RecvRtp* stream = find_stream(recv_rtp_, ssrc);
  uint64_t index;
  if (!stream) {
    if (recv_rtp_.size() >= MAX_STREAMS) return std::unexpected(SrtpError::TooManyStreams);
    // RFC 3711 §3.3.1: the first packet of an SSRC starts with a rollover counter of zero.
    index = seq;
  } else {
    index = estimate_rtp_index(stream->window.highest(), seq);
    if (auto ok = stream->window.check(index); !ok) return std::unexpected(ok.error());
  }

  const uint8_t* tag = packet.data() + plain_len;
  const size_t payload_len = plain_len - *header;
  bool ok;
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    uint8_t iv[12];
    gcm_rtp_iv(rtp_.salt, ssrc, index, iv);
    ok = gcm_open(rtp_, iv, packet.first(*header), {}, packet.data() + *header,
                  out.data() + *header, payload_len, tag);
    if (!ok) return std::unexpected(SrtpError::AuthFailed);
  } else {
    uint8_t roc[4];
    store_be32(roc, 0, static_cast<uint32_t>(index >> 16));
    uint8_t expected[CM_TAG_LEN];
    hmac_tag(rtp_, packet.first(plain_len), roc, expected);
    if (CRYPTO_memcmp(expected, tag, CM_TAG_LEN) != 0)
      return std::unexpected(SrtpError::AuthFailed);
    if (!cm_crypt(rtp_, ssrc, index, packet.data() + *header, out.data() + *header, payload_len))
      return std::unexpected(SrtpError::Crypto);
  }
  move_bytes(packet.first(*header), out.data());

  if (!stream) {
    recv_rtp_.push_back({ssrc, {}});
    stream = &recv_rtp_.back();
  }
  stream->window.accept(index);
  return plain_len;
}

// RFC 3711 §3.4 (and RFC 7714 §9 for GCM, where the tag precedes the index word):
//  |V=2|P|    RC   |   PT=SR or RR   |             length          |  \ never
//  |                         SSRC of sender                        |  / encrypted
//  |                  ... encrypted portion ...                    |
//  |E|                         SRTCP index                         |  AES-CM: then the tag
std::expected<size_t, SrtpError> SrtpContext::protect_rtcp(ByteView packet,
                                                           std::span<uint8_t> out) {
  if (packet.size() < RTCP_HEADER_LEN || (packet[0] >> 6) != 2 || packet.size() > MAX_PACKET)
    return std::unexpected(SrtpError::Malformed);
  const size_t total = packet.size() + rtcp_overhead(profile_);
  if (out.size() < total) return std::unexpected(SrtpError::BufferTooSmall);
  const uint32_t ssrc = load_be32(packet, 4);

  SendRtcp* stream = find_stream(send_rtcp_, ssrc);
  if (!stream && send_rtcp_.size() >= MAX_STREAMS)
    return std::unexpected(SrtpError::TooManyStreams);
  const uint32_t index = stream ? stream->next_index : 0;
  uint8_t e_index[4];
  store_be32(e_index, 0, E_FLAG | index);

  move_bytes(packet.first(RTCP_HEADER_LEN), out.data());
  const size_t body_len = packet.size() - RTCP_HEADER_LEN;
  bool ok;
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    uint8_t iv[12];
    gcm_rtcp_iv(rtcp_.salt, ssrc, index, iv);
    ok = gcm_seal(rtcp_, iv, ByteView(out.data(), RTCP_HEADER_LEN), e_index,
                  packet.data() + RTCP_HEADER_LEN, out.data() + RTCP_HEADER_LEN, body_len,
                  out.data() + packet.size());
    std::copy(e_index, e_index + 4, out.data() + packet.size() + GCM_TAG_LEN);
  } else {
    ok = cm_crypt(rtcp_, ssrc, index, packet.data() + RTCP_HEADER_LEN,
                  out.data() + RTCP_HEADER_LEN, body_len);
    std::copy(e_index, e_index + 4, out.data() + packet.size());
    hmac_tag(rtcp_, ByteView(out.data(), packet.size() + 4), {}, out.data() + packet.size() + 4);
  }
  if (!ok) return std::unexpected(SrtpError::Crypto);

  const uint32_t next = (index + 1) & MAX_RTCP_INDEX;
  if (stream)
    stream->next_index = next;
  else
    send_rtcp_.push_back({ssrc, next});
  return total;
}

std::expected<size_t, SrtpError> SrtpContext::unprotect_rtcp(ByteView packet,
                                                             std::span<uint8_t> out) {
  const size_t overhead = rtcp_overhead(profile_);
  if (packet.size() < RTCP_HEADER_LEN + overhead || (packet[0] >> 6) != 2 ||
      packet.size() > MAX_PACKET)
    return std::unexpected(SrtpError::Malformed);
  const size_t plain_len = packet.size() - overhead;
  if (out.size() < plain_len) return std::unexpected(SrtpError::BufferTooSmall);
  const uint32_t ssrc = load_be32(packet, 4);
  const bool gcm = profile_ == SrtpProfile::AeadAes128Gcm;
  const size_t index_at = gcm ? packet.size() - 4 : plain_len;
  const uint32_t e_index = load_be32(packet, index_at);
  const bool encrypted = (e_index & E_FLAG) != 0;
  const uint32_t index = e_index & MAX_RTCP_INDEX;

  RecvRtcp* stream = find_stream(recv_rtcp_, ssrc);
  if (!stream && recv_rtcp_.size() >= MAX_STREAMS)
    return std::unexpected(SrtpError::TooManyStreams);
  if (stream)
    if (auto ok = stream->window.check(index); !ok) return std::unexpected(ok.error());

  const size_t body_len = plain_len - RTCP_HEADER_LEN;
  const uint8_t* body_in = packet.data() + RTCP_HEADER_LEN;
  uint8_t* body_out = out.data() + RTCP_HEADER_LEN;
  if (gcm) {
    uint8_t iv[12];
    gcm_rtcp_iv(rtcp_.salt, ssrc, index, iv);
    const uint8_t* tag = packet.data() + plain_len;
    const ByteView e_word = packet.subspan(index_at, 4);
    // Unencrypted SRTCP (E = 0) authenticates the whole packet as associated data.
    bool ok = encrypted ? gcm_open(rtcp_, iv, packet.first(RTCP_HEADER_LEN), e_word, body_in,
                                   body_out, body_len, tag)
                        : gcm_open(rtcp_, iv, packet.first(plain_len), e_word, nullptr,
                                   nullptr, 0, tag);
    if (!ok) return std::unexpected(SrtpError::AuthFailed);
    if (!encrypted) move_bytes(packet.subspan(RTCP_HEADER_LEN, body_len), body_out);
  } else {
    uint8_t expected[CM_TAG_LEN];
    hmac_tag(rtcp_, packet.first(plain_len + 4), {}, expected);
    if (CRYPTO_memcmp(expected, packet.data() + plain_len + 4, CM_TAG_LEN) != 0)
      return std::unexpected(SrtpError::AuthFailed);
    if (encrypted) {
      if (!cm_crypt(rtcp_, ssrc, index, body_in, body_out, body_len))
        return std::unexpected(SrtpError::Crypto);
    } else {
      move_bytes(packet.subspan(RTCP_HEADER_LEN, body_len), body_out);
    }
  }
  move_bytes(packet.first(RTCP_HEADER_LEN), out.data());

  if (!stream) {
    recv_rtcp_.push_back({ssrc, {}});
    stream = &recv_rtcp_.back();
  }
  stream->window.accept(index);
  return plain_len;
}

}  // namespace vorn::engine::srtp
