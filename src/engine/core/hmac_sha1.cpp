// The low-level SHA-1 calls are deprecated in OpenSSL 3.0 but still supported; they are the only
// SHA-1 whose state can be copied without allocating.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/core/hmac_sha1.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vorn::engine {

HmacSha1::HmacSha1(ByteView key) {
  // Starts zeroed, which pads the key as HMAC requires: a 20-byte key, or the 20-byte hash of a
  // long one, is followed by 44 zeros.
  std::array<uint8_t, BLOCK_SIZE> block{};
  if (key.size() > BLOCK_SIZE) {
    SHA1(key.data(), key.size(), block.data());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, BLOCK_SIZE> pad;
  for (size_t i = 0; i < BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, pad.data(), pad.size());
  for (size_t i = 0; i < BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad.data(), pad.size());
  // Both buffers still reveal the key, `pad` after a XOR with 0x5c. A plain memset of dying
  // buffers could be optimised away.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha1::~HmacSha1() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

HmacSha1::Digest HmacSha1::mac(std::initializer_list<ByteView> parts) const {
  Digest digest;
  // Works on a copy, so the keyed state stays as the constructor left it and one object can serve
  // any number of messages.
  SHA_CTX c = inner_;
  for (ByteView part : parts)
    if (!part.empty()) SHA1_Update(&c, part.data(), part.size());
  SHA1_Final(digest.data(), &c);
  c = outer_;
  SHA1_Update(&c, digest.data(), digest.size());
  SHA1_Final(digest.data(), &c);
  OPENSSL_cleanse(&c, sizeof c);
  return digest;
}

}  // namespace vorn::engine
