// Every browser's RTP payloads go through a depacketizer, and every frame it gives goes through
// a packetizer again: whatever the bytes, both must stay within their buffers, and for VP8, VP9
// and Opus the packets of a frame must give that frame back.
//
// Input: one byte choosing the codec (and H.264 mode), then payloads, each preceded by a length
// byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::engine;
  using namespace vorn::engine::codec;
  if (size < 1) return 0;
  static constexpr Codec CODECS[] = {Codec::Opus, Codec::Vp8, Codec::Vp9, Codec::H264, Codec::H264};
  const uint8_t choice = data[0] % 5;
  CodecParams params;
  params.codec = CODECS[choice];
  if (choice == 4) params.format.packetization_mode = 1;
  std::vector<ByteView> payloads;
  for (size_t at = 1; at < size;) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    payloads.emplace_back(data + at + 1, length);
    at += 1 + length;
  }
  auto depacketizer = make_depacketizer(params.codec);
  for (ByteView p : payloads) {
    (void)depacketizer->starts_frame(p);
    (void)depacketizer->is_keyframe(p);
  }
  auto frame = depacketizer->assemble(payloads);
  if (!frame) return 0;
  (void)frame_is_keyframe(params.codec, *frame);
  auto packetizer = make_packetizer(params);
  for (size_t max_payload : {1u, 3u, 9u, 64u, 1200u}) {
    if (!packetizer->begin(*frame, max_payload)) continue;
    std::vector<Bytes> packets;
    std::vector<uint8_t> out(max_payload);
    bool last = false;
    while (auto n = packetizer->next(out, last)) {
      if (*n > max_payload) std::abort();
      packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
      if (last) break;
    }
    if (!last) std::abort();
    std::vector<ByteView> views(packets.begin(), packets.end());
    auto again = depacketizer->assemble(views);
    if (params.codec != Codec::H264 && again != frame) std::abort();
  }
  return 0;
}
