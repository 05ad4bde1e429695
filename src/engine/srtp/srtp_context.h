#pragma once
// SRTP and SRTCP (RFC 3711) with the AES128_CM_HMAC_SHA1_80 transform and AEAD_AES_128_GCM
// (RFC 7714), on OpenSSL's EVP ciphers.
//
// One SrtpContext holds the session keys derived from one master key and salt (key derivation
// rate 0). A connection keeps two: one from its local keys to protect, one from the remote keys to
// unprotect. Per-SSRC state (rollover counter, replay window, SRTCP index) lives in small flat
// tables inside the context; cipher and MAC contexts are created once and reused, so the packet
// path allocates nothing once every SSRC has been seen. Not thread-safe: one thread per context.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/core/hmac_sha1.h"
#include "engine/srtp/srtp_profile.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vorn::engine::srtp {

enum class SrtpError : uint8_t {
  BadKeyLength,    // master key or salt of the wrong size for the profile
  CryptoInit,      // OpenSSL refused to set up a cipher or MAC
  Malformed,       // not an RTP/RTCP packet, or shorter than its headers and trailer
  BufferTooSmall,  // the output span cannot hold the result
  AuthFailed,      // tag mismatch
  Replayed,        // index already received
  TooOld,          // index behind the replay window
  TooManyStreams,  // SSRC table full
  Crypto,          // OpenSSL failed on the packet itself
};

std::string_view to_string(SrtpError e);

// Length of the RTP fixed header, its CSRCs and its header extension (RFC 3550 §5.1, §5.3.1):
// the offset of the payload. None when the packet is not version 2 or is too short for them.
std::optional<size_t> rtp_header_size(ByteView packet);

// Sliding window over packet indices (RFC 3711 §3.3.2): the highest index accepted so far and a
// bit per each of the WINDOW - 1 indices below it.
class ReplayWindow {
 public:
  static constexpr uint64_t WINDOW = 128;
  // Ok when `index` has not been accepted and lies inside the window (or ahead of it).
  std::expected<void, SrtpError> check(uint64_t index) const;
  // Call only after the packet has authenticated.
  void accept(uint64_t index);
  uint64_t highest() const { return highest_; }

 private:
  uint64_t highest_ = 0;
  uint64_t bits_[2] = {0, 0};  // bit i of the 128: index highest_ - i was received
  bool any_ = false;
};

// RFC 3711 Appendix A: the 48-bit index of sequence number `seq` given the highest index seen.
uint64_t estimate_rtp_index(uint64_t highest_index, uint16_t seq);

// The AES-CM PRF of RFC 3711 §4.3.3 with key derivation rate 0: `out.size()` bytes of session
// key for `label` (0..5 as in §4.3.1). False only when OpenSSL fails.
bool derive_session_key(ByteView master_key, ByteView master_salt, uint8_t label,
                        std::span<uint8_t> out);

class SrtpContext {
 public:
  // Session keys of one packet kind. AES-CM: a 16-byte key, a 20-byte authentication key and a
  // 14-byte salt; AES-GCM: a 16-byte key, no authentication key and a 12-byte salt.
  struct SessionKeys {
    ByteView encryption_key;
    ByteView auth_key;
    ByteView salt;
  };

  // The master key is 16 bytes; the master salt 14 bytes (AES-CM) or 12 bytes (AES-GCM).
  static std::expected<SrtpContext, SrtpError> create(SrtpProfile profile, ByteView master_key,
                                                      ByteView master_salt);
  // From session keys directly, as the RFC test vectors give them.
  static std::expected<SrtpContext, SrtpError> from_session_keys(SrtpProfile profile,
                                                                 const SessionKeys& rtp,
                                                                 const SessionKeys& rtcp);

  SrtpContext(SrtpContext&&) noexcept;
  SrtpContext& operator=(SrtpContext&&) noexcept;
  ~SrtpContext();

  SrtpProfile profile() const { return profile_; }

  // Each call writes its result to `out` and returns its length. `out` may be the very buffer of
  // `packet` (same start address) to work in place; protect then needs rtp_overhead() or
  // rtcp_overhead() bytes of room after the packet. On an error of unprotect an in-place buffer
  // may hold garbage.
  std::expected<size_t, SrtpError> protect_rtp(ByteView packet, std::span<uint8_t> out);
  std::expected<size_t, SrtpError> unprotect_rtp(ByteView packet, std::span<uint8_t> out);
  std::expected<size_t, SrtpError> protect_rtcp(ByteView packet, std::span<uint8_t> out);
  std::expected<size_t, SrtpError> unprotect_rtcp(ByteView packet, std::span<uint8_t> out);

  static constexpr size_t MAX_STREAMS = 1024;

 private:
  struct CipherFree { void operator()(EVP_CIPHER_CTX* c) const; };
  using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

  // Session keys of one direction of packets (SRTP or SRTCP).
  struct Session {
    uint8_t salt[14] = {};
    CipherCtx encrypt;  // AES-CTR (both ways) or AES-GCM encryption
    CipherCtx decrypt;  // AES-GCM decryption; unused for AES-CM
    HmacSha1 mac;       // unused for AES-GCM
  };
  struct SendRtp { uint32_t ssrc; uint64_t highest_index; };
  struct RecvRtp { uint32_t ssrc; ReplayWindow window; };
  struct SendRtcp { uint32_t ssrc; uint32_t next_index; };
  struct RecvRtcp { uint32_t ssrc; ReplayWindow window; };

  explicit SrtpContext(SrtpProfile profile) : profile_(profile) {}
  bool init_session(Session& s, const SessionKeys& keys);

  bool cm_crypt(Session& s, uint32_t ssrc, uint64_t index, const uint8_t* in, uint8_t* out,
                size_t len);
  static void hmac_tag(const Session& s, ByteView first, ByteView second, uint8_t tag[10]);
  bool gcm_seal(Session& s, const uint8_t iv[12], ByteView aad1, ByteView aad2, const uint8_t* in,
                uint8_t* out, size_t len, uint8_t tag[16]);
  bool gcm_open(Session& s, const uint8_t iv[12], ByteView aad1, ByteView aad2, const uint8_t* in,
                uint8_t* out, size_t len, const uint8_t tag[16]);

  SrtpProfile profile_;
  Session rtp_;
  Session rtcp_;
  std::vector<SendRtp> send_rtp_;
  std::vector<RecvRtp> recv_rtp_;
  std::vector<SendRtcp> send_rtcp_;
  std::vector<RecvRtcp> recv_rtcp_;
};

}  // namespace vorn::engine::srtp
