#pragma once
// Shared by the codec tests: runs a packetizer over one frame, feeds payloads to a depacketizer,
// and builds VP9 frame headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"

namespace vorn::engine::codec::harness {

struct Packets {
  std::vector<Bytes> payloads;
  std::vector<bool> last;  // the `last` flag next() gave each payload
};

// All payloads of one frame. Checks, as it goes, that each fits max_payload and that only the
// final one says `last`. Empty when begin() refuses.
inline Packets packetize(Packetizer& packetizer, ByteView frame, size_t max_payload) {
  Packets out;
  if (!packetizer.begin(frame, max_payload)) return out;
  // A larger buffer than promised, so an overrun of max_payload shows as a size, not a crash.
  std::vector<uint8_t> buffer(max_payload + 64, 0xEE);
  for (size_t guard = 0; guard < 100000; ++guard) {
    bool last = false;
    auto size = packetizer.next(buffer, last);
    if (!size) break;
    EXPECT_LE(*size, max_payload);
    out.payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*size));
    out.last.push_back(last);
  }
  EXPECT_FALSE(out.payloads.empty());
  for (size_t i = 0; i < out.last.size(); ++i) EXPECT_EQ(out.last[i], i + 1 == out.last.size()) << "payload " << i;
  bool ignored = false;
  EXPECT_FALSE(packetizer.next(buffer, ignored)) << "next() after the last payload";
  return out;
}

inline std::vector<ByteView> views(const std::vector<Bytes>& payloads) {
  return {payloads.begin(), payloads.end()};
}

inline std::optional<Bytes> assemble(const Depacketizer& depacketizer, const std::vector<Bytes>& payloads) {
  auto v = views(payloads);
  return depacketizer.assemble(v);
}

inline Bytes pattern(size_t size, uint8_t seed = 1) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Writes VP9 bitstream fields f(n), most significant bit first.
class BitWriter {
 public:
  void put(uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (position_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (position_ % 8));
      ++position_;
    }
  }
  Bytes finish(size_t padding = 4) {
    bytes_.insert(bytes_.end(), padding, 0x5A);  // stands for the rest of the frame
    return bytes_;
  }

 private:
  Bytes bytes_;
  size_t position_ = 0;
};

// The start of a VP9 frame's uncompressed header (VP9 bitstream §6.2).
// `body` bytes stand for the rest of the frame.
inline Bytes vp9_frame(uint8_t profile, bool key, uint16_t width = 640, uint16_t height = 480,
                       uint8_t color_space = 2, size_t body = 4) {
  BitWriter w;
  w.put(2, 2);  // frame_marker
  w.put(profile & 1, 1);
  w.put(profile >> 1, 1);
  if (profile == 3) w.put(0, 1);
  w.put(0, 1);  // show_existing_frame
  w.put(key ? 0 : 1, 1);
  w.put(1, 1);  // show_frame
  w.put(0, 1);  // error_resilient_mode
  if (key) {
    w.put(0x498342, 24);
    if (profile >= 2) w.put(0, 1);  // ten_or_twelve_bit
    w.put(color_space, 3);
    if (color_space != 7) {
      w.put(0, 1);  // color_range
      if (profile == 1 || profile == 3) w.put(0b100, 3);
    } else if (profile == 1 || profile == 3) {
      w.put(0, 1);
    }
    w.put(width - 1u, 16);
    w.put(height - 1u, 16);
  }
  return w.finish(body);
}

}  // namespace vorn::engine::codec::harness
