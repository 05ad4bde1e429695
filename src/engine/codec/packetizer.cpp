#include "engine/codec/packetizer.h"

#include "engine/codec/h264.h"
#include "engine/codec/vp8.h"
#include "engine/codec/vp9.h"

namespace vorn::engine::codec {

std::unique_ptr<Packetizer> make_opus_packetizer();  // opus.cpp

std::unique_ptr<Packetizer> make_packetizer(const CodecParams& params) {
  switch (params.codec) {
    case Codec::Opus:
      return make_opus_packetizer();
    case Codec::Vp8:
      return std::make_unique<Vp8Packetizer>();
    case Codec::Vp9:
      return std::make_unique<Vp9Packetizer>();
    case Codec::H264: {
      // Interleaved mode (2) is never negotiated here and has no packetizer.
      const uint8_t mode = params.format.packetization_mode.value_or(0);
      if (mode > 1) return nullptr;
      return std::make_unique<H264Packetizer>(mode);
    }
    default:
      return nullptr;
  }
}

bool frame_is_keyframe(Codec codec, ByteView frame) {
  switch (codec) {
    case Codec::Vp8:
      return vp8_frame_is_keyframe(frame);
    case Codec::Vp9:
      return vp9_frame_is_keyframe(frame);
    case Codec::H264:
      return h264_frame_is_keyframe(frame);
    default:
      return false;
  }
}

}  // namespace vorn::engine::codec
