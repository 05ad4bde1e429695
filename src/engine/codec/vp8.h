#pragma once
// VP8 over RTP (RFC 7741): the payload descriptor, the depacketizer that strips it and joins the
// partitions of one frame, and the packetizer that writes it again with a picture id of its own.
#include <cstdint>
#include <optional>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"
#include "engine/codec/payload_split.h"
#include "engine/core/bytes.h"

namespace vorn::engine::codec {

struct Vp8Descriptor {
  bool non_reference = false;  // N
  bool start = false;          // S: first packet of a partition
  uint8_t partition_id = 0;    // PID
  std::optional<uint16_t> picture_id;  // 7 or 15 bits
  std::optional<uint8_t> tl0_pic_idx;
  std::optional<uint8_t> temporal_id;
  bool layer_sync = false;            // Y, meaningful with temporal_id
  std::optional<uint8_t> key_index;   // KEYIDX
  size_t size = 0;                    // bytes of descriptor before the VP8 data
};

// None when the descriptor is truncated or nothing follows it.
std::optional<Vp8Descriptor> parse_vp8_descriptor(ByteView payload);

// True when the frame (the VP8 data of one picture) is a key frame: the P bit of its payload
// header is 0 (RFC 7741 §4.3).
bool vp8_frame_is_keyframe(ByteView frame);

class Vp8Depacketizer final : public Depacketizer {
 public:
  bool starts_frame(ByteView payload) const override;
  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override;
  bool is_keyframe(ByteView first_payload) const override;
};

// Every payload carries a 4-byte descriptor: X=1, I=1 and a 15-bit picture id that goes up by
// one per frame (wrapping after 0x7FFF); S=1 and PID=0 on the frame's first packet.
class Vp8Packetizer final : public Packetizer {
 public:
  static constexpr size_t DESCRIPTOR_SIZE = 4;
  explicit Vp8Packetizer(uint16_t first_picture_id = 0) : next_picture_id_(first_picture_id & 0x7FFF) {}

  bool begin(ByteView frame, size_t max_payload) override;
  std::optional<size_t> next(std::span<uint8_t> out, bool& last) override;

  // The picture id the next frame will carry.
  uint16_t next_picture_id() const { return next_picture_id_; }

 private:
  ByteView frame_;
  size_t offset_ = 0;
  EqualSplit split_;
  size_t packet_index_ = 0;  // of the next payload; equals split_.packets once the frame is done
  uint16_t picture_id_ = 0;
  uint16_t next_picture_id_ = 0;
};

}  // namespace vorn::engine::codec
