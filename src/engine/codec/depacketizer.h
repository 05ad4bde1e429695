#pragma once
// What a receive stream needs to know about one codec's RTP payload format: where frames begin
// and end, how the payloads of one frame join into the frame handed on as a sample, and whether
// a frame is a key frame. Pure functions over borrowed payloads; no state between frames.
#include <memory>
#include <optional>
#include <span>

#include "engine/core/bytes.h"
#include "engine/types.h"

namespace vorn::engine::codec {

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // True when a packet with this payload can be the first of a frame (VP8: S bit with partition
  // 0; VP9: B bit of the picture's first layer; H.264: anything but an FU-A without its S bit;
  // Opus: always).
  virtual bool starts_frame(ByteView payload) const = 0;
  // The whole frame from the payloads of all its packets, in sequence order, the first one
  // starting the frame and the last one carrying the marker bit. None when they do not make a
  // valid frame (the frame is then dropped, never handed on damaged).
  virtual std::optional<Bytes> assemble(std::span<const ByteView> payloads) const = 0;
  // True when the frame that starts with this payload is a key frame (an intra frame that needs
  // no earlier one). Opus: always false.
  virtual bool is_keyframe(ByteView first_payload) const = 0;
};

// For Opus, VP8, VP9 and H.264; none for other codecs (their packets are not handed on).
std::unique_ptr<Depacketizer> make_depacketizer(Codec codec);

}  // namespace vorn::engine::codec
