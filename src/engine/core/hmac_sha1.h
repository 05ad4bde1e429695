#pragma once
// HMAC-SHA1 (RFC 2104) for STUN's MESSAGE-INTEGRITY and SRTP's authentication tag, on OpenSSL's
// low-level SHA-1. Its state is a plain struct: the SHA-1 states after the key XOR ipad and the
// key XOR opad are computed once per key and copied per message, so a MAC allocates nothing
// (every EVP digest or MAC copy or re-initialisation allocates). A value type: copy freely; the
// key material is cleansed when an object dies.
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/core/bytes.h"

namespace vorn::engine {

class HmacSha1 {
 public:
  static constexpr size_t DIGEST_SIZE = 20;
  static constexpr size_t BLOCK_SIZE = 64;
  using Digest = std::array<uint8_t, DIGEST_SIZE>;

  HmacSha1() : HmacSha1(ByteView{}) {}
  // A key longer than the block is hashed first (RFC 2104 §2).
  explicit HmacSha1(ByteView key);
  HmacSha1(const HmacSha1&) = default;
  HmacSha1& operator=(const HmacSha1&) = default;
  ~HmacSha1();

  // The MAC of the concatenation of `parts`.
  Digest mac(std::initializer_list<ByteView> parts) const;

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};

}  // namespace vorn::engine
