#pragma once
// The DTLS-SRTP protection profiles the engine negotiates (RFC 5764 §4.1.2, RFC 7714 §14.2) and
// their key sizes. Header-only so that the DTLS layer can name a profile without linking SRTP.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::engine::srtp {

enum class SrtpProfile : uint8_t {
  Aes128CmHmacSha1_80,  // SRTP_AES128_CM_SHA1_80, 0x0001
  AeadAes128Gcm,        // SRTP_AEAD_AES_128_GCM, 0x0007
};

constexpr size_t MASTER_KEY_LEN = 16;

constexpr size_t master_salt_len(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

// Bytes appended to an RTP packet by protect_rtp.
constexpr size_t rtp_overhead(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? 16 : 10;
}

// Bytes appended to an RTCP packet by protect_rtcp: the tag and the E flag with the index.
constexpr size_t rtcp_overhead(SrtpProfile p) { return rtp_overhead(p) + 4; }

constexpr std::string_view to_string(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

}  // namespace vorn::engine::srtp
