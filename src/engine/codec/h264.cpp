#include "engine/codec/h264.h"

#include <algorithm>
#include <cstring>

namespace vorn::engine::codec {
namespace {

constexpr std::array<uint8_t, 4> START_CODE = {0, 0, 0, 1};

uint8_t nal_type(uint8_t header) { return header & 0x1F; }

void append_unit(Bytes& out, ByteView unit) {
  out.insert(out.end(), START_CODE.begin(), START_CODE.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

// The NAL units of one STAP-A payload, or false when a size runs past the end, a unit is empty
// or there is none. Calls `each` on every unit.
template <typename Each>
bool for_each_aggregated(ByteView payload, Each&& each) {
  size_t at = 1;
  size_t count = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 2) return false;
    const size_t size = load_be16(payload, at);
    at += 2;
    if (size == 0 || payload.size() - at < size) return false;
    each(payload.subspan(at, size));
    at += size;
    ++count;
  }
  return count > 0;
}

}  // namespace

bool split_annex_b(ByteView frame, std::vector<ByteView>& units) {
  // Finds the next 00 00 01 at or after `from`; frame.size() when there is none.
  auto find_start = [&](size_t from) {
    for (size_t i = from; i + 2 < frame.size(); ++i) {
      if (frame[i + 2] > 1) {
        i += 2;  // none of the next two positions can start 00 00 01
        continue;
      }
      if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) return i;
    }
    return frame.size();
  };
  size_t start = find_start(0);
  // Only zero bytes (of a 4-byte start code) may come before the first start code.
  if (start == frame.size()) return false;
  for (size_t i = 0; i < start; ++i) {
    if (frame[i] != 0) return false;
  }
  while (start < frame.size()) {
    const size_t begin = start + 3;
    const size_t next = find_start(begin);
    size_t end = next;
    // Zero bytes before a start code belong to it (or are trailing_zero_8bits), not to the unit.
    while (end > begin && frame[end - 1] == 0) --end;
    if (end > begin) units.push_back(frame.subspan(begin, end - begin));
    start = next;
  }
  return true;
}

bool h264_frame_is_keyframe(ByteView frame) {
  // Scans start codes directly, so the test allocates nothing.
  for (size_t i = 0; i + 3 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      if (nal_type(frame[i + 3]) == H264_NAL_IDR) return true;
      i += 2;
    }
  }
  return false;
}

// RFC 6184 §5.2, the first payload byte is a NAL unit header or, for aggregation and
// fragmentation packets, has that form with the packet type:
//
//   +---------------+
//   |0|1|2|3|4|5|6|7|
//   +-+-+-+-+-+-+-+-+
//   |F|NRI|  Type   |   Type 1-23: single NAL unit packet (§5.6); 24: STAP-A (§5.7.1);
//   +---------------+   28: FU-A (§5.8); 25, 26, 27, 29 (STAP-B, MTAP, FU-B), 0, 30, 31 refused
//
// STAP-A (§5.7.1): the STAP-A NAL header, then per unit a 16-bit size and the NAL unit:
//
//    0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |STAP-A NAL HDR |         NALU 1 Size           | NALU 1 HDR    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         NALU 1 Data ...       | NALU 2 Size   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// FU-A (§5.8): FU indicator (F, NRI of the unit, type 28), FU header, a fragment of the unit
// without its NAL header:
//
//   +---------------+---------------+
//   |F|NRI|  28     |S|E|R|  Type   |  fragment ...
//   +---------------+---------------+
bool H264Depacketizer::starts_frame(ByteView payload) const {
  if (payload.empty()) return false;
  if (nal_type(payload[0]) != H264_NAL_FU_A) return true;
  return payload.size() >= 2 && (payload[1] & 0x80) != 0;
}

std::optional<Bytes> H264Depacketizer::assemble(std::span<const ByteView> payloads) const {
  if (payloads.empty()) return std::nullopt;
  Bytes frame;
  size_t total = 0;
  for (ByteView payload : payloads) total += payload.size() + START_CODE.size();
  frame.reserve(total);
  int fragmented_type = -1;  // the original type of the FU-A in progress, -1 when none
  for (ByteView payload : payloads) {
    if (payload.empty()) return std::nullopt;
    const uint8_t type = nal_type(payload[0]);
    if (type >= 1 && type <= 23) {
      if (fragmented_type >= 0) return std::nullopt;
      append_unit(frame, payload);
    } else if (type == H264_NAL_STAP_A) {
      if (fragmented_type >= 0) return std::nullopt;
      if (!for_each_aggregated(payload, [&](ByteView unit) { append_unit(frame, unit); })) return std::nullopt;
    } else if (type == H264_NAL_FU_A) {
      if (payload.size() < 3) return std::nullopt;
      const uint8_t fu_header = payload[1];
      const bool start = fu_header & 0x80;
      const bool end = fu_header & 0x40;
      const uint8_t original_type = nal_type(fu_header);
      // §5.8: S and E are never both set; a start inside another unit or a piece without its
      // start means fragments are missing.
      if (start && end) return std::nullopt;
      if (start == (fragmented_type >= 0)) return std::nullopt;
      if (fragmented_type >= 0 && fragmented_type != original_type) return std::nullopt;
      if (start) {
        frame.insert(frame.end(), START_CODE.begin(), START_CODE.end());
        frame.push_back(static_cast<uint8_t>((payload[0] & 0xE0) | original_type));
        fragmented_type = original_type;
      }
      frame.insert(frame.end(), payload.begin() + 2, payload.end());
      if (end) fragmented_type = -1;
    } else {
      return std::nullopt;
    }
  }
  if (fragmented_type >= 0) return std::nullopt;
  return frame;
}

bool H264Depacketizer::is_keyframe(ByteView first_payload) const {
  if (first_payload.empty()) return false;
  const uint8_t type = nal_type(first_payload[0]);
  if (type == H264_NAL_IDR || type == H264_NAL_SPS || type == H264_NAL_PPS) return true;
  if (type == H264_NAL_STAP_A) {
    bool key = false;
    const bool valid = for_each_aggregated(first_payload, [&](ByteView unit) {
      const uint8_t t = nal_type(unit[0]);
      key = key || t == H264_NAL_IDR || t == H264_NAL_SPS;
    });
    return valid && key;
  }
  if (type == H264_NAL_FU_A) {
    return first_payload.size() >= 2 && (first_payload[1] & 0x80) && nal_type(first_payload[1]) == H264_NAL_IDR;
  }
  return false;
}

bool H264Packetizer::begin(ByteView frame, size_t max_payload) {
  units_.clear();
  unit_index_ = 0;
  fragments_ = {};
  if (!split_annex_b(frame, units_) || units_.empty()) {
    units_.clear();
    return false;
  }
  // Mode 0 cannot send a unit over the budget; an FU-A needs its two header bytes and at least
  // one byte of the unit.
  const bool can_fragment = mode_ == 1 && max_payload >= 3;
  for (ByteView unit : units_) {
    if (unit.size() > max_payload && !can_fragment) {
      units_.clear();
      return false;
    }
  }
  max_payload_ = max_payload;
  return true;
}

size_t H264Packetizer::aggregate_count(size_t first) const {
  if (mode_ != 1) return 1;
  size_t size = 1;  // STAP-A header
  size_t count = 0;
  for (size_t i = first; i < units_.size(); ++i) {
    // STAP-A sizes are 16 bits; units over the budget are fragmented, never aggregated.
    if (units_[i].size() > max_payload_ || units_[i].size() > 0xFFFF) break;
    if (size + 2 + units_[i].size() > max_payload_) break;
    size += 2 + units_[i].size();
    ++count;
  }
  return count;
}

std::optional<size_t> H264Packetizer::next(std::span<uint8_t> out, bool& last) {
  if (unit_index_ >= units_.size()) return std::nullopt;
  if (out.size() < max_payload_) return std::nullopt;
  const ByteView unit = units_[unit_index_];

  if (unit.size() > max_payload_) {
    // FU-A: the unit's header is rebuilt by the receiver from the FU indicator and header.
    if (fragments_.packets == 0) {
      fragments_ = split_evenly(unit.size() - 1, max_payload_ - 2);
      fragment_index_ = 0;
      fragment_offset_ = 1;
    }
    const size_t chunk = fragments_.chunk(fragment_index_);
    const bool first = fragment_index_ == 0;
    const bool final_fragment = fragment_index_ + 1 == fragments_.packets;
    out[0] = static_cast<uint8_t>((unit[0] & 0xE0) | H264_NAL_FU_A);
    out[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (final_fragment ? 0x40 : 0) | nal_type(unit[0]));
    std::memcpy(out.data() + 2, unit.data() + fragment_offset_, chunk);
    fragment_offset_ += chunk;
    ++fragment_index_;
    if (final_fragment) {
      fragments_ = {};
      ++unit_index_;
    }
    last = unit_index_ == units_.size();
    return 2 + chunk;
  }

  const size_t count = aggregate_count(unit_index_);
  if (count < 2) {
    std::memcpy(out.data(), unit.data(), unit.size());
    ++unit_index_;
    last = unit_index_ == units_.size();
    return unit.size();
  }
  // STAP-A: F is set when any unit has it, NRI is the highest of the units' (§5.7).
  uint8_t forbidden = 0;
  uint8_t nri = 0;
  size_t at = 1;
  for (size_t i = unit_index_; i < unit_index_ + count; ++i) {
    const ByteView u = units_[i];
    forbidden |= u[0] & 0x80;
    nri = std::max<uint8_t>(nri, u[0] & 0x60);
    store_be16(out, at, static_cast<uint16_t>(u.size()));
    std::memcpy(out.data() + at + 2, u.data(), u.size());
    at += 2 + u.size();
  }
  out[0] = static_cast<uint8_t>(forbidden | nri | H264_NAL_STAP_A);
  unit_index_ += count;
  last = unit_index_ == units_.size();
  return at;
}

}  // namespace vorn::engine::codec
