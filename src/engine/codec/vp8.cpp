#include "engine/codec/vp8.h"

#include <cstring>

namespace vorn::engine::codec {

// RFC 7741 §4.2, the VP8 payload descriptor:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |X|R|N|S|R| PID | (REQUIRED)
//       +-+-+-+-+-+-+-+-+
//  X:   |I|L|T|K| RSV   | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
//  I:   |M| PictureID   | (OPTIONAL; M=1: 15 bits over two bytes)
//       +-+-+-+-+-+-+-+-+
//  M:   | PictureID     |
//       +-+-+-+-+-+-+-+-+
//  L:   |   TL0PICIDX   | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
//  T/K: |TID|Y| KEYIDX  | (OPTIONAL; present when T or K is set)
//       +-+-+-+-+-+-+-+-+
std::optional<Vp8Descriptor> parse_vp8_descriptor(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  Vp8Descriptor d;
  const uint8_t first = payload[0];
  d.non_reference = (first & 0x20) != 0;
  d.start = (first & 0x10) != 0;
  d.partition_id = first & 0x07;
  size_t at = 1;
  if (first & 0x80) {
    if (payload.size() < at + 1) return std::nullopt;
    const uint8_t ext = payload[at++];
    const bool has_picture_id = ext & 0x80;
    const bool has_tl0 = ext & 0x40;
    const bool has_tid = ext & 0x20;
    const bool has_keyidx = ext & 0x10;
    if (has_picture_id) {
      if (payload.size() < at + 1) return std::nullopt;
      if (payload[at] & 0x80) {
        if (payload.size() < at + 2) return std::nullopt;
        d.picture_id = load_be16(payload, at) & 0x7FFF;
        at += 2;
      } else {
        d.picture_id = payload[at] & 0x7F;
        at += 1;
      }
    }
    if (has_tl0) {
      if (payload.size() < at + 1) return std::nullopt;
      d.tl0_pic_idx = payload[at++];
    }
    if (has_tid || has_keyidx) {
      if (payload.size() < at + 1) return std::nullopt;
      const uint8_t b = payload[at++];
      if (has_tid) {
        d.temporal_id = b >> 6;
        d.layer_sync = (b & 0x20) != 0;
      }
      if (has_keyidx) d.key_index = b & 0x1F;
    }
  }
  // A descriptor with no VP8 data after it carries nothing to forward.
  if (at >= payload.size()) return std::nullopt;
  d.size = at;
  return d;
}

// RFC 7741 §4.3, the VP8 payload header that opens the first partition of a frame:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |Size0|H| VER |P|
//       +-+-+-+-+-+-+-+-+
//       |     Size1     |
//       +-+-+-+-+-+-+-+-+
//       |     Size2     |
//       +-+-+-+-+-+-+-+-+
// P is the inverse key-frame flag: 0 for a key frame.
bool vp8_frame_is_keyframe(ByteView frame) { return !frame.empty() && (frame[0] & 0x01) == 0; }

bool Vp8Depacketizer::starts_frame(ByteView payload) const {
  auto d = parse_vp8_descriptor(payload);
  return d && d->start && d->partition_id == 0;
}

std::optional<Bytes> Vp8Depacketizer::assemble(std::span<const ByteView> payloads) const {
  if (payloads.empty()) return std::nullopt;
  size_t total = 0;
  std::optional<uint16_t> picture_id;
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto d = parse_vp8_descriptor(payloads[i]);
    if (!d) return std::nullopt;
    const bool frame_start = d->start && d->partition_id == 0;
    // Exactly one packet, the first, begins partition 0.
    if (frame_start != (i == 0)) return std::nullopt;
    // Packets of one frame carry one picture id.
    if (d->picture_id) {
      if (picture_id && *picture_id != *d->picture_id) return std::nullopt;
      picture_id = d->picture_id;
    }
    total += payloads[i].size() - d->size;
  }
  Bytes frame;
  frame.reserve(total);
  for (ByteView payload : payloads) {
    const size_t skip = parse_vp8_descriptor(payload)->size;
    frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(skip), payload.end());
  }
  return frame;
}

bool Vp8Depacketizer::is_keyframe(ByteView first_payload) const {
  auto d = parse_vp8_descriptor(first_payload);
  if (!d || !d->start || d->partition_id != 0) return false;
  return vp8_frame_is_keyframe(first_payload.subspan(d->size));
}

bool Vp8Packetizer::begin(ByteView frame, size_t max_payload) {
  split_ = {};
  packet_index_ = 0;
  if (frame.empty() || max_payload <= DESCRIPTOR_SIZE) return false;
  split_ = split_evenly(frame.size(), max_payload - DESCRIPTOR_SIZE);
  frame_ = frame;
  offset_ = 0;
  picture_id_ = next_picture_id_;
  next_picture_id_ = static_cast<uint16_t>((next_picture_id_ + 1) & 0x7FFF);
  return true;
}

std::optional<size_t> Vp8Packetizer::next(std::span<uint8_t> out, bool& last) {
  if (packet_index_ >= split_.packets) return std::nullopt;
  const size_t chunk = split_.chunk(packet_index_);
  if (out.size() < DESCRIPTOR_SIZE + chunk) return std::nullopt;
  out[0] = static_cast<uint8_t>(0x80 | (packet_index_ == 0 ? 0x10 : 0x00));  // X, S, PID=0
  out[1] = 0x80;                                                             // I
  store_be16(out, 2, static_cast<uint16_t>(0x8000 | picture_id_));         // M, 15-bit id
  std::memcpy(out.data() + DESCRIPTOR_SIZE, frame_.data() + offset_, chunk);
  offset_ += chunk;
  ++packet_index_;
  last = packet_index_ == split_.packets;
  return DESCRIPTOR_SIZE + chunk;
}

}  // namespace vorn::engine::codec
