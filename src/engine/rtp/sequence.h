#pragma once
// Wrap-aware arithmetic on RTP sequence numbers (16 bits) and timestamps (32 bits): serial
// number comparison (RFC 1982) and unwrapping into 64-bit extended values (RFC 3550 §A.1).
#include <cstdint>
#include <optional>

namespace vorn::engine::rtp {

// True when `a` comes after `b` (less than half the number space ahead).
inline bool seq_newer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}
inline bool timestamp_newer(uint32_t a, uint32_t b) {
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

// Extends 16-bit sequence numbers to 64 bits around the latest one seen, so that reordered
// packets from before a wrap keep their place. The first value unwraps to 2^16 + seq, so that
// a packet from just before it never goes below zero.
class SeqUnwrapper {
 public:
  int64_t unwrap(uint16_t seq) {
    if (!last_) {
      last_ = (int64_t{1} << 16) + seq;
      return *last_;
    }
    const int16_t delta = static_cast<int16_t>(seq - static_cast<uint16_t>(*last_));
    const int64_t value = *last_ + delta;
    if (value > *last_) last_ = value;
    return value;
  }
  // As unwrap, without remembering the value.
  int64_t peek(uint16_t seq) const {
    if (!last_) return (int64_t{1} << 16) + seq;
    return *last_ + static_cast<int16_t>(seq - static_cast<uint16_t>(*last_));
  }

 private:
  std::optional<int64_t> last_;
};

// The same for 32-bit RTP timestamps. The first value unwraps to 2^32 + ts.
class TimestampUnwrapper {
 public:
  int64_t unwrap(uint32_t ts) {
    if (!last_) {
      last_ = (int64_t{1} << 32) + ts;
      return *last_;
    }
    const int32_t delta = static_cast<int32_t>(ts - static_cast<uint32_t>(*last_));
    const int64_t value = *last_ + delta;
    if (value > *last_) last_ = value;
    return value;
  }

 private:
  std::optional<int64_t> last_;
};

}  // namespace vorn::engine::rtp
