#pragma once
// Splits one frame (a sample as depacketizers produce it) into RTP payloads of one codec. The
// packetizer writes each payload into a buffer of the caller's, so the send path allocates
// nothing per packet. State that lasts across frames (VP8 and VP9 picture ids) lives inside.
#include <memory>
#include <optional>
#include <span>

#include "engine/core/bytes.h"
#include "engine/types.h"

namespace vorn::engine::codec {

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Starts a frame. `frame` must stay valid until next() has returned none. `max_payload` is the
  // largest RTP payload allowed (the packet budget less the RTP header and extensions). False
  // when the frame cannot be sent in this format (empty, malformed, or a NAL unit too large for
  // H.264 packetization mode 0); the frame is then skipped.
  virtual bool begin(ByteView frame, size_t max_payload) = 0;
  // Writes the next payload of the frame into `out` (at least max_payload bytes) and returns its
  // size; none once the frame is done. `last` is set on the frame's last payload (marker bit).
  virtual std::optional<size_t> next(std::span<uint8_t> out, bool& last) = 0;
};

// By codec and, for H.264, packetization mode (absent counts as 0); none for codecs without a
// packetizer.
std::unique_ptr<Packetizer> make_packetizer(const CodecParams& params);

// True when the frame (as depacketizers produce it) is a key frame.
bool frame_is_keyframe(Codec codec, ByteView frame);

}  // namespace vorn::engine::codec
