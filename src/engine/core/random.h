#pragma once
// The engine's one source of randomness. Connections draw ICE credentials, certificate serials,
// SSRCs, mids and transaction ids from it; production uses OpenSSL's RAND_bytes, tests a seeded
// generator so that runs repeat.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorn::engine {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;

  uint32_t next_u32();
  uint64_t next_u64();
  // Uniform in [0, bound), without modulo bias. bound must be > 0.
  uint32_t uniform(uint32_t bound);
};

// RAND_bytes; aborts the process if OpenSSL's generator fails, which only happens when the
// system cannot seed it at all.
class OpensslRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override;
};

// Deterministic (SplitMix64). For tests only: it is not a cryptographic generator.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

std::shared_ptr<RandomSource> default_random();

// `length` characters drawn uniformly from `alphabet` (ICE credentials, mids, track ids).
std::string random_text(RandomSource& random, std::string_view alphabet, size_t length);

}  // namespace vorn::engine
