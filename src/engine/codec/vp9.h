#pragma once
// VP9 over RTP (RFC 9628): the payload descriptor in flexible and non-flexible mode, the
// depacketizer that joins the spatial layers of one picture into one sample (a superframe when
// there are several), the packetizer that sends a sample as one frame in flexible mode, and the
// few bits of the VP9 bitstream the SFU reads (superframe index, uncompressed header).
#include <array>
#include <cstdint>
#include <optional>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"
#include "engine/codec/payload_split.h"
#include "engine/core/bytes.h"

namespace vorn::engine::codec {

struct Vp9Descriptor {
  bool inter_predicted = false;  // P
  bool flexible = false;         // F
  bool begins_frame = false;     // B
  bool ends_frame = false;       // E
  bool not_reference_for_upper = false;  // Z
  std::optional<uint16_t> picture_id;    // 7 or 15 bits
  // Layer indices (L).
  std::optional<uint8_t> temporal_id;
  std::optional<uint8_t> spatial_id;
  bool switching_up = false;           // U
  bool inter_layer_dependency = false;  // D
  std::optional<uint8_t> tl0_pic_idx;  // non-flexible mode only
  uint8_t reference_count = 0;         // P_DIFF entries (flexible mode, P=1)
  std::array<uint8_t, 3> reference_diffs{};
  // Scalability structure (V): the number of spatial layers, the first layer's resolution
  // when given, and the number of picture-group descriptions.
  bool has_scalability_structure = false;
  uint8_t spatial_layers = 0;
  std::optional<uint16_t> width;
  std::optional<uint16_t> height;
  uint8_t picture_groups = 0;
  size_t size = 0;  // bytes of descriptor before the VP9 data
};

// None when the descriptor is truncated, malformed or nothing follows it.
std::optional<Vp9Descriptor> parse_vp9_descriptor(ByteView payload);

// The frames of a superframe (VP9 bitstream, Annex B), in order.
struct Vp9Superframe {
  static constexpr size_t MAX_FRAMES = 8;
  std::array<ByteView, MAX_FRAMES> frames{};
  size_t count = 0;
};

// None when `data` does not end in a superframe index whose sizes add up to the data before it.
std::optional<Vp9Superframe> parse_vp9_superframe(ByteView data);

// Appends the frames and, when there are two or more, the superframe index after them. False
// (and `out` unchanged) for no frames, more than eight, an empty one or one over 2^32-1 bytes.
bool write_vp9_superframe(std::span<const ByteView> frames, Bytes& out);

// What the uncompressed header of one VP9 frame says (VP9 bitstream §6.2).
struct Vp9FrameHeader {
  uint8_t profile = 0;
  bool show_existing_frame = false;
  bool keyframe = false;
  std::optional<uint16_t> width;  // key frames whose sync code and colour config read
  std::optional<uint16_t> height;
};

std::optional<Vp9FrameHeader> parse_vp9_frame_header(ByteView frame);

// Key frame test on a sample: the uncompressed header of its frame, or of the first frame of a
// superframe, says frame_type KEY_FRAME.
bool vp9_frame_is_keyframe(ByteView frame);

class Vp9Depacketizer final : public Depacketizer {
 public:
  bool starts_frame(ByteView payload) const override;
  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override;
  bool is_keyframe(ByteView first_payload) const override;
};

// One sample is one picture sent as one frame (a superframe whole). Flexible mode: I=1 with a
// 15-bit picture id going up by one per frame; key frames P=0 and, on the first packet, V=1
// with one spatial layer (its resolution when the header gives it); other frames P=1 with one
// P_DIFF of 1.
class Vp9Packetizer final : public Packetizer {
 public:
  explicit Vp9Packetizer(uint16_t first_picture_id = 0) : next_picture_id_(first_picture_id & 0x7FFF) {}

  bool begin(ByteView frame, size_t max_payload) override;
  std::optional<size_t> next(std::span<uint8_t> out, bool& last) override;

  uint16_t next_picture_id() const { return next_picture_id_; }

 private:
  size_t descriptor_size(size_t packet_index) const;

  ByteView frame_;
  size_t offset_ = 0;
  EqualSplit split_;
  size_t packet_index_ = 0;
  bool keyframe_ = false;
  std::optional<uint16_t> width_;
  std::optional<uint16_t> height_;
  uint16_t picture_id_ = 0;
  uint16_t next_picture_id_ = 0;
};

}  // namespace vorn::engine::codec
