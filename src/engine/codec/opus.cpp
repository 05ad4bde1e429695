// Opus over RTP (RFC 7587): the payload is one Opus packet, so a frame is one RTP payload and
// needs neither a descriptor nor fragmentation.
#include <cstring>
#include <memory>

#include "engine/codec/depacketizer.h"
#include "engine/codec/packetizer.h"

namespace vorn::engine::codec {
namespace {

// RFC 7587 §4.2: the RTP payload is exactly one Opus packet (RFC 6716 §3), which always holds at
// least its TOC byte.
//
//    0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  config |s| c |  frame data (per RFC 6716) ...                |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
class OpusDepacketizer final : public Depacketizer {
 public:
  bool starts_frame(ByteView) const override { return true; }

  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override {
    // One packet is one frame; anything else is not what the format allows.
    if (payloads.size() != 1 || payloads[0].empty()) return std::nullopt;
    return Bytes(payloads[0].begin(), payloads[0].end());
  }

  bool is_keyframe(ByteView) const override { return false; }
};

class OpusPacketizer final : public Packetizer {
 public:
  bool begin(ByteView frame, size_t max_payload) override {
    pending_ = false;
    if (frame.empty() || frame.size() > max_payload) return false;
    frame_ = frame;
    pending_ = true;
    return true;
  }

  std::optional<size_t> next(std::span<uint8_t> out, bool& last) override {
    if (!pending_ || out.size() < frame_.size()) return std::nullopt;
    pending_ = false;
    std::memcpy(out.data(), frame_.data(), frame_.size());
    last = true;
    return frame_.size();
  }

 private:
  ByteView frame_;
  bool pending_ = false;
};

}  // namespace

std::unique_ptr<Depacketizer> make_opus_depacketizer() { return std::make_unique<OpusDepacketizer>(); }
std::unique_ptr<Packetizer> make_opus_packetizer() { return std::make_unique<OpusPacketizer>(); }

}  // namespace vorn::engine::codec
