#include "engine/core/hmac_sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "engine/core/random.h"

namespace vorn::engine {
namespace {

// Against OpenSSL's one-shot HMAC on messages of every length around the block size, with keys
// shorter than, as long as and longer than a block (hashed first), split into two parts.
TEST(HmacSha1, MatchesOpensslOneShot) {
  SeededRandom random(3);
  for (size_t key_length : {0, 4, 20, 22, 64, 65, 100}) {
    Bytes key(key_length);
    random.fill(key);
    const HmacSha1 ours(key);
    for (size_t n = 0; n < 300; ++n) {
      Bytes data(n);
      random.fill(data);
      uint8_t expected[EVP_MAX_MD_SIZE];
      unsigned expected_length = 0;
      // OpenSSL refuses a null key pointer even for an empty key.
      static const uint8_t NONE[1] = {0};
      HMAC(EVP_sha1(), key.empty() ? NONE : key.data(), static_cast<int>(key.size()),
           data.empty() ? NONE : data.data(), data.size(), expected, &expected_length);
      ASSERT_EQ(expected_length, 20u);
      const size_t split = n / 3;
      auto mac = ours.mac({ByteView(data).first(split), ByteView(data).subspan(split)});
      ASSERT_TRUE(std::equal(mac.begin(), mac.end(), expected)) << "key " << key_length << " n " << n;
    }
  }
}

// RFC 2202 §3 test case 2: a key and data of plain text.
TEST(HmacSha1, Rfc2202Case2) {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  const HmacSha1 mac(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  const HmacSha1::Digest expected = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                     0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
  EXPECT_EQ(mac.mac({ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size())}), expected);
}

// A copy carries the key: both give the same MAC, and using one leaves the other unchanged.
TEST(HmacSha1, CopiesAreIndependentValues) {
  const Bytes key(20, 0x0b), data(50, 0xdd);
  HmacSha1 original(key);
  const auto before = original.mac({data});
  HmacSha1 copy = original;
  EXPECT_EQ(copy.mac({data}), before);
  copy = HmacSha1(Bytes(20, 0x01));
  EXPECT_NE(copy.mac({data}), before);
  EXPECT_EQ(original.mac({data}), before);
}

}  // namespace
}  // namespace vorn::engine
