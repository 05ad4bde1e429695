#pragma once
// Near-equal split of a frame (or a NAL unit) into packets: with the fewest packets that fit a
// budget, sizes differ by at most one byte, so no packet is a small leftover.
#include <cstddef>

namespace vorn::engine::codec {

struct EqualSplit {
  size_t packets = 0;
  size_t base = 0;    // size of the shorter chunks
  size_t longer = 0;  // how many chunks, the first ones, are one byte longer
  size_t chunk(size_t index) const { return base + (index < longer ? 1 : 0); }
};

// Zero packets when `size` or `budget` is zero.
inline EqualSplit split_evenly(size_t size, size_t budget) {
  EqualSplit split;
  if (size == 0 || budget == 0) return split;
  split.packets = (size + budget - 1) / budget;
  split.base = size / split.packets;
  split.longer = size % split.packets;
  return split;
}

}  // namespace vorn::engine::codec
