#include "engine/codec/depacketizer.h"

#include "engine/codec/h264.h"
#include "engine/codec/vp8.h"
#include "engine/codec/vp9.h"

namespace vorn::engine::codec {

std::unique_ptr<Depacketizer> make_opus_depacketizer();  // opus.cpp

std::unique_ptr<Depacketizer> make_depacketizer(Codec codec) {
  switch (codec) {
    case Codec::Opus:
      return make_opus_depacketizer();
    case Codec::Vp8:
      return std::make_unique<Vp8Depacketizer>();
    case Codec::Vp9:
      return std::make_unique<Vp9Depacketizer>();
    case Codec::H264:
      return std::make_unique<H264Depacketizer>();
    default:
      return nullptr;
  }
}

}  // namespace vorn::engine::codec
