#pragma once
// HMAC-SHA1 (RFC 2104, FIPS 180-4) and CRC-32 (ISO 3309) for STUN's MESSAGE-INTEGRITY and
// FINGERPRINT. Written here rather than taken from OpenSSL because the datagram-ownership test
// runs for every received STUN message and must not allocate: a key's inner and outer hash
// states are computed once and copied per message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/core/bytes.h"

namespace vorn::engine::stun {

class Sha1 {
 public:
  static constexpr size_t DIGEST_SIZE = 20;
  static constexpr size_t BLOCK_SIZE = 64;
  using Digest = std::array<uint8_t, DIGEST_SIZE>;

  Sha1();
  void update(ByteView data);
  Digest finish();

 private:
  void compress(const uint8_t* block);
  std::array<uint32_t, 5> state_;
  std::array<uint8_t, BLOCK_SIZE> buffer_{};
  size_t buffered_ = 0;
  uint64_t total_bytes_ = 0;
};

class HmacSha1Key {
 public:
  HmacSha1Key() : HmacSha1Key(ByteView{}) {}
  explicit HmacSha1Key(ByteView key);
  // The MAC of the concatenation of `parts`.
  Sha1::Digest mac(std::initializer_list<ByteView> parts) const;

 private:
  Sha1 inner_;
  Sha1 outer_;
};

// CRC-32 with the reflected polynomial 0xEDB88320, as zlib and RFC 1952 compute it.
uint32_t crc32(ByteView data);

}  // namespace vorn::engine::stun
