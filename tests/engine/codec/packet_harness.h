#pragma once
// Shared by the codec tests: runs a packetizer over one frame and feeds payloads to a
// depacketizer.
#include <gtest/gtest.h>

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

}  // namespace vorn::engine::codec::harness
