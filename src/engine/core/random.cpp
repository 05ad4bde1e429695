#include "engine/core/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::engine {

uint32_t RandomSource::next_u32() {
  uint8_t b[4];
  fill(b);
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

uint64_t RandomSource::next_u64() {
  uint8_t b[8];
  fill(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

uint32_t RandomSource::uniform(uint32_t bound) {
  // Rejection sampling: draw again when the value falls in the incomplete last block.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t v = next_u32();
    if (v < limit) return v % bound;
  }
}

void OpensslRandom::fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("OpenSSL RAND_bytes failed\n", stderr);
    std::abort();
  }
}

void SeededRandom::fill(std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<uint8_t>(z >> (8 * k));
  }
}

std::shared_ptr<RandomSource> default_random() {
  static auto source = std::make_shared<OpensslRandom>();
  return source;
}

std::string random_text(RandomSource& random, std::string_view alphabet, size_t length) {
  std::string out(length, ' ');
  for (auto& c : out) c = alphabet[random.uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

}  // namespace vorn::engine
