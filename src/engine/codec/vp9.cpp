#include "engine/codec/vp9.h"

#include <cstring>

namespace vorn::engine::codec {
namespace {

constexpr uint8_t FLAG_I = 0x80;
constexpr uint8_t FLAG_P = 0x40;
constexpr uint8_t FLAG_L = 0x20;
constexpr uint8_t FLAG_F = 0x10;
constexpr uint8_t FLAG_B = 0x08;
constexpr uint8_t FLAG_E = 0x04;
constexpr uint8_t FLAG_V = 0x02;
constexpr uint8_t FLAG_Z = 0x01;

// Reads the VP9 bitstream's f(n) fields, most significant bit first; a read past the end
// fails and leaves the reader failed.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}
  uint32_t read(unsigned bits) {
    uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
      if (position_ >= data_.size() * 8) {
        failed_ = true;
        return 0;
      }
      const uint8_t byte = data_[position_ / 8];
      value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  bool failed() const { return failed_; }

 private:
  ByteView data_;
  size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace

// RFC 9628 §4.2, the VP9 payload descriptor. Flexible mode (F=1):
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |I|P|L|F|B|E|V|Z| (REQUIRED)
//       +-+-+-+-+-+-+-+-+
//  I:   |M| PICTURE ID  | (REQUIRED in practice; M=1: 15 bits over two bytes)
//       +-+-+-+-+-+-+-+-+
//  M:   | EXTENDED PID  | (RECOMMENDED)
//       +-+-+-+-+-+-+-+-+
//  L:   | TID |U| SID |D| (CONDITIONALLY RECOMMENDED)
//       +-+-+-+-+-+-+-+-+                             -+
//  P,F: | P_DIFF      |N| (CONDITIONALLY REQUIRED)    - up to 3 times
//       +-+-+-+-+-+-+-+-+                             -/
//  V:   | SS            |
//       | ..            |
//       +-+-+-+-+-+-+-+-+
//
// Non-flexible mode (F=0) has no P_DIFF; its layer byte is followed by TL0PICIDX:
//
//  L:   | TID |U| SID |D|
//       +-+-+-+-+-+-+-+-+
//       |   TL0PICIDX   |
//       +-+-+-+-+-+-+-+-+
//
// RFC 9628 §4.2.1, the scalability structure (SS):
//
//       +-+-+-+-+-+-+-+-+
//  V:   | N_S |Y|G|-|-|-|
//       +-+-+-+-+-+-+-+-+              -+
//  Y:   |     WIDTH     | (16 bits)     . - N_S + 1 times
//       |     HEIGHT    | (16 bits)     .
//       +-+-+-+-+-+-+-+-+              -/
//  G:   |      N_G      |
//       +-+-+-+-+-+-+-+-+                           -+
//  N_G: |  T  |U| R |-|-|                            . - N_G times
//       +-+-+-+-+-+-+-+-+              -\            .
//       |    P_DIFF     |               . - R times  .
//       +-+-+-+-+-+-+-+-+              -/            -/
std::optional<Vp9Descriptor> parse_vp9_descriptor(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const uint8_t flags = payload[0];
  Vp9Descriptor d;
  d.inter_predicted = flags & FLAG_P;
  d.flexible = flags & FLAG_F;
  d.begins_frame = flags & FLAG_B;
  d.ends_frame = flags & FLAG_E;
  d.not_reference_for_upper = flags & FLAG_Z;
  size_t at = 1;
  auto have = [&](size_t n) { return payload.size() >= at + n; };

  if (flags & FLAG_I) {
    if (!have(1)) return std::nullopt;
    if (payload[at] & 0x80) {
      if (!have(2)) return std::nullopt;
      d.picture_id = load_be16(payload, at) & 0x7FFF;
      at += 2;
    } else {
      d.picture_id = payload[at] & 0x7F;
      at += 1;
    }
  }
  if (flags & FLAG_L) {
    if (!have(1)) return std::nullopt;
    const uint8_t layer = payload[at++];
    d.temporal_id = layer >> 5;
    d.switching_up = layer & 0x10;
    d.spatial_id = (layer >> 1) & 0x07;
    d.inter_layer_dependency = layer & 0x01;
    if (!d.flexible) {
      if (!have(1)) return std::nullopt;
      d.tl0_pic_idx = payload[at++];
    }
  }
  if (d.flexible && d.inter_predicted) {
    bool more = true;
    while (more) {
      // At most three references; a fourth N bit is malformed.
      if (d.reference_count == d.reference_diffs.size() || !have(1)) return std::nullopt;
      const uint8_t diff = payload[at++];
      d.reference_diffs[d.reference_count++] = diff >> 1;
      more = diff & 0x01;
    }
  }
  if (flags & FLAG_V) {
    if (!have(1)) return std::nullopt;
    const uint8_t ss = payload[at++];
    d.has_scalability_structure = true;
    d.spatial_layers = static_cast<uint8_t>((ss >> 5) + 1);
    if (ss & 0x10) {
      const size_t bytes = size_t{d.spatial_layers} * 4;
      if (!have(bytes)) return std::nullopt;
      d.width = load_be16(payload, at);
      d.height = load_be16(payload, at + 2);
      at += bytes;
    }
    if (ss & 0x08) {
      if (!have(1)) return std::nullopt;
      d.picture_groups = payload[at++];
      for (unsigned g = 0; g < d.picture_groups; ++g) {
        if (!have(1)) return std::nullopt;
        const size_t references = (payload[at++] >> 2) & 0x03;
        if (!have(references)) return std::nullopt;
        at += references;
      }
    }
  }
  if (at >= payload.size()) return std::nullopt;
  d.size = at;
  return d;
}

// VP9 bitstream Annex B, the superframe index after the last frame of a superframe:
//
//   +-------------+---------+-----+---------+-------------+
//   | marker byte | size 0  | ... | size N-1| marker byte |
//   +-------------+---------+-----+---------+-------------+
//   marker byte: 0b110 | bytes_per_framesize_minus_1 (2 bits) | frames_in_superframe_minus_1 (3 bits)
//   sizes: bytes_per_framesize bytes each, little-endian
std::optional<Vp9Superframe> parse_vp9_superframe(ByteView data) {
  if (data.empty()) return std::nullopt;
  const uint8_t marker = data.back();
  if ((marker & 0xE0) != 0xC0) return std::nullopt;
  const size_t frames = (marker & 0x07) + 1;
  const size_t size_bytes = ((marker >> 3) & 0x03) + 1;
  const size_t index_size = 2 + size_bytes * frames;
  if (data.size() < index_size || data[data.size() - index_size] != marker) return std::nullopt;
  const size_t body = data.size() - index_size;
  Vp9Superframe out;
  size_t at = data.size() - index_size + 1;
  size_t offset = 0;
  for (size_t i = 0; i < frames; ++i) {
    size_t size = 0;
    for (size_t b = 0; b < size_bytes; ++b) size |= size_t{data[at + b]} << (8 * b);
    at += size_bytes;
    if (size == 0 || size > body - offset) return std::nullopt;
    out.frames[out.count++] = data.subspan(offset, size);
    offset += size;
  }
  if (offset != body) return std::nullopt;
  return out;
}

bool write_vp9_superframe(std::span<const ByteView> frames, Bytes& out) {
  if (frames.empty() || frames.size() > Vp9Superframe::MAX_FRAMES) return false;
  size_t largest = 0;
  size_t total = 0;
  for (ByteView f : frames) {
    if (f.empty() || f.size() > 0xFFFFFFFFu) return false;
    largest = std::max(largest, f.size());
    total += f.size();
  }
  if (frames.size() == 1) {
    out.insert(out.end(), frames[0].begin(), frames[0].end());
    return true;
  }
  size_t size_bytes = 1;
  while (size_bytes < 4 && (largest >> (8 * size_bytes)) != 0) ++size_bytes;
  const auto marker =
      static_cast<uint8_t>(0xC0 | ((size_bytes - 1) << 3) | (frames.size() - 1));
  out.reserve(out.size() + total + 2 + size_bytes * frames.size());
  for (ByteView f : frames) out.insert(out.end(), f.begin(), f.end());
  out.push_back(marker);
  for (ByteView f : frames) {
    for (size_t b = 0; b < size_bytes; ++b) out.push_back(static_cast<uint8_t>(f.size() >> (8 * b)));
  }
  out.push_back(marker);
  return true;
}

// VP9 bitstream §6.2, the start of the uncompressed header:
//
//   frame_marker f(2) = 2 | profile_low_bit f(1) | profile_high_bit f(1)
//   [reserved_zero f(1) when profile is 3] | show_existing_frame f(1)
//   (show_existing_frame = 0:) frame_type f(1) (0 = KEY_FRAME) | show_frame f(1) | error_resilient_mode f(1)
//   (key frame:) frame_sync_code f(24) = 0x49 0x83 0x42
//                color_config: [ten_or_twelve_bit f(1) when profile >= 2] color_space f(3)
//                  color_space != CS_RGB (7): color_range f(1), [subsampling_x f(1) subsampling_y f(1)
//                                             reserved_zero f(1) when profile is 1 or 3]
//                  color_space == CS_RGB:     [reserved_zero f(1) when profile is 1 or 3]
//                frame_width_minus_1 f(16) | frame_height_minus_1 f(16)
std::optional<Vp9FrameHeader> parse_vp9_frame_header(ByteView frame) {
  BitReader bits(frame);
  if (bits.read(2) != 2) return std::nullopt;
  Vp9FrameHeader h;
  const uint32_t low = bits.read(1);
  const uint32_t high = bits.read(1);
  h.profile = static_cast<uint8_t>((high << 1) | low);
  if (h.profile == 3 && bits.read(1) != 0) return std::nullopt;
  h.show_existing_frame = bits.read(1);
  if (bits.failed()) return std::nullopt;
  if (h.show_existing_frame) return h;
  h.keyframe = bits.read(1) == 0;
  bits.read(2);  // show_frame, error_resilient_mode
  if (bits.failed()) return std::nullopt;
  if (!h.keyframe) return h;
  // The resolution is a bonus: a key frame whose later fields do not read is still one.
  if (bits.read(24) != 0x498342) return h;
  if (h.profile >= 2) bits.read(1);
  const uint32_t color_space = bits.read(3);
  const bool subsampling_bits = h.profile == 1 || h.profile == 3;
  if (color_space != 7) {
    bits.read(1);
    if (subsampling_bits) bits.read(3);
  } else if (subsampling_bits) {
    bits.read(1);
  }
  const uint32_t width = bits.read(16) + 1;
  const uint32_t height = bits.read(16) + 1;
  if (bits.failed() || width > 0xFFFF || height > 0xFFFF) return h;
  h.width = static_cast<uint16_t>(width);
  h.height = static_cast<uint16_t>(height);
  return h;
}

bool vp9_frame_is_keyframe(ByteView frame) {
  if (auto super = parse_vp9_superframe(frame)) frame = super->frames[0];
  auto header = parse_vp9_frame_header(frame);
  return header && header->keyframe;
}

bool Vp9Depacketizer::starts_frame(ByteView payload) const {
  auto d = parse_vp9_descriptor(payload);
  return d && d->begins_frame && d->spatial_id.value_or(0) == 0;
}

std::optional<Bytes> Vp9Depacketizer::assemble(std::span<const ByteView> payloads) const {
  if (payloads.empty() || !starts_frame(payloads[0])) return std::nullopt;
  // The layer frames of the picture, each from its B to its E packet, joined in `body`.
  std::array<std::pair<size_t, size_t>, Vp9Superframe::MAX_FRAMES> layers{};
  size_t layer_count = 0;
  size_t total = 0;
  bool open = false;
  std::optional<uint16_t> picture_id;
  for (ByteView payload : payloads) {
    auto d = parse_vp9_descriptor(payload);
    if (!d || d->begins_frame == open) return std::nullopt;  // B only outside a frame, and needed there
    // All layers of one picture carry its picture id.
    if (d->picture_id) {
      if (picture_id && *picture_id != *d->picture_id) return std::nullopt;
      picture_id = d->picture_id;
    }
    if (d->begins_frame && layer_count == layers.size()) return std::nullopt;
    open = !d->ends_frame;
    total += payload.size() - d->size;
    if (d->ends_frame) ++layer_count;
  }
  if (open) return std::nullopt;

  Bytes body;
  body.reserve(total);
  layer_count = 0;
  size_t start = 0;
  for (ByteView payload : payloads) {
    auto d = parse_vp9_descriptor(payload);
    if (d->begins_frame) start = body.size();
    body.insert(body.end(), payload.begin() + static_cast<std::ptrdiff_t>(d->size), payload.end());
    if (d->ends_frame) layers[layer_count++] = {start, body.size() - start};
  }
  if (layer_count == 1) return body;

  // Several layers become one superframe; a layer that is itself a superframe (a hidden frame
  // with a shown one) gives its frames, as superframes do not nest.
  std::array<ByteView, Vp9Superframe::MAX_FRAMES> frames{};
  size_t frame_count = 0;
  for (size_t i = 0; i < layer_count; ++i) {
    const ByteView layer = ByteView(body).subspan(layers[i].first, layers[i].second);
    Vp9Superframe parts;
    if (auto super = parse_vp9_superframe(layer)) {
      parts = *super;
    } else {
      parts.frames[0] = layer;
      parts.count = 1;
    }
    if (frame_count + parts.count > frames.size()) return std::nullopt;
    for (size_t k = 0; k < parts.count; ++k) frames[frame_count++] = parts.frames[k];
  }
  Bytes sample;
  if (!write_vp9_superframe(std::span<const ByteView>(frames.data(), frame_count), sample)) return std::nullopt;
  return sample;
}

bool Vp9Depacketizer::is_keyframe(ByteView first_payload) const {
  auto d = parse_vp9_descriptor(first_payload);
  return d && d->begins_frame && !d->inter_predicted && d->spatial_id.value_or(0) == 0;
}

size_t Vp9Packetizer::descriptor_size(size_t packet_index) const {
  size_t size = 3;  // flags, 15-bit picture id
  if (!keyframe_) size += 1;  // one P_DIFF
  if (keyframe_ && packet_index == 0) size += 1 + (width_ ? 4 : 0);
  return size;
}

bool Vp9Packetizer::begin(ByteView frame, size_t max_payload) {
  split_ = {};
  packet_index_ = 0;
  if (frame.empty()) return false;
  ByteView first = frame;
  if (auto super = parse_vp9_superframe(frame)) first = super->frames[0];
  auto header = parse_vp9_frame_header(first);
  keyframe_ = header && header->keyframe;
  width_ = keyframe_ ? header->width : std::nullopt;
  height_ = keyframe_ ? header->height : std::nullopt;
  // Every chunk is sized for the largest descriptor (the first packet's), so all fit.
  const size_t descriptor = descriptor_size(0);
  if (max_payload <= descriptor) return false;
  split_ = split_evenly(frame.size(), max_payload - descriptor);
  frame_ = frame;
  offset_ = 0;
  picture_id_ = next_picture_id_;
  next_picture_id_ = static_cast<uint16_t>((next_picture_id_ + 1) & 0x7FFF);
  return true;
}

std::optional<size_t> Vp9Packetizer::next(std::span<uint8_t> out, bool& last) {
  if (packet_index_ >= split_.packets) return std::nullopt;
  const size_t chunk = split_.chunk(packet_index_);
  const size_t descriptor = descriptor_size(packet_index_);
  if (out.size() < descriptor + chunk) return std::nullopt;
  const bool first = packet_index_ == 0;
  const bool final_packet = packet_index_ + 1 == split_.packets;
  uint8_t flags = FLAG_I | FLAG_F;
  if (!keyframe_) flags |= FLAG_P;
  if (first) flags |= FLAG_B;
  if (final_packet) flags |= FLAG_E;
  if (keyframe_ && first) flags |= FLAG_V;
  size_t at = 0;
  out[at++] = flags;
  store_be16(out, at, static_cast<uint16_t>(0x8000 | picture_id_));
  at += 2;
  if (!keyframe_) out[at++] = 1 << 1;  // P_DIFF 1, N=0
  if (keyframe_ && first) {
    // N_S=0 (one spatial layer), Y when the resolution is known, G=0.
    out[at++] = width_ ? 0x10 : 0x00;
    if (width_) {
      store_be16(out, at, *width_);
      store_be16(out, at + 2, *height_);
      at += 4;
    }
  }
  std::memcpy(out.data() + at, frame_.data() + offset_, chunk);
  offset_ += chunk;
  ++packet_index_;
  last = final_packet;
  return at + chunk;
}

}  // namespace vorn::engine::codec
