#pragma once
// The synthetic media every benchmark peer publishes, the same for the baseline forwarder and
// for the SFU: VP8 at 30 frames/s and about 1.5 Mbit/s with a key frame every 2 s, and Opus at
// 50 packets/s. Every frame carries a stamp with its send time on the steady clock, so the
// receiving side of the generator (same machine, same clock) measures the delay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

enum class Kind : uint8_t { Audio = 0, Video = 1 };

constexpr auto VIDEO_FRAME_INTERVAL = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr auto AUDIO_PACKET_INTERVAL = std::chrono::milliseconds(20);
constexpr uint32_t FRAMES_PER_KEYFRAME = 60;
// 23808 + 59 * 5952 bytes every 2 s is 1.5 Mbit/s; a key frame is four delta frames.
constexpr size_t VIDEO_DELTA_BYTES = 5952;
constexpr size_t VIDEO_KEY_BYTES = 4 * VIDEO_DELTA_BYTES;
constexpr size_t AUDIO_FRAME_BYTES = 80;  // 32 kbit/s
// RTP payload per packet, so that an RTP packet with its 12-byte header is at most 1200 bytes.
constexpr size_t RTP_PAYLOAD_MAX = 1188;
constexpr uint8_t VP8_PAYLOAD_TYPE = 96;
constexpr uint8_t OPUS_PAYLOAD_TYPE = 111;

// The stamp, big-endian, 16 bytes:
//   0: send time, nanoseconds of the steady clock (64 bits)
//   8: publisher index (16 bits)   10: kind (8)   11: 1 for a key frame (8)
//  12: frame number of this publisher and kind (32 bits)
struct Stamp {
  static constexpr size_t SIZE = 16;
  uint64_t send_ns = 0;
  uint16_t publisher = 0;
  Kind kind = Kind::Audio;
  bool keyframe = false;
  uint32_t frame = 0;

  void write(uint8_t* out) const {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(send_ns >> (56 - 8 * i));
    out[8] = static_cast<uint8_t>(publisher >> 8);
    out[9] = static_cast<uint8_t>(publisher);
    out[10] = static_cast<uint8_t>(kind);
    out[11] = keyframe ? 1 : 0;
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(frame >> (24 - 8 * i));
  }
  static std::optional<Stamp> read(const uint8_t* in, size_t len) {
    if (len < SIZE || in[10] > 1) return std::nullopt;
    Stamp s;
    for (int i = 0; i < 8; ++i) s.send_ns = (s.send_ns << 8) | in[i];
    s.publisher = static_cast<uint16_t>((in[8] << 8) | in[9]);
    s.kind = static_cast<Kind>(in[10]);
    s.keyframe = in[11] == 1;
    for (int i = 0; i < 4; ++i) s.frame = (s.frame << 8) | in[12 + i];
    return s;
  }
};

inline uint64_t steady_ns(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Where the stamp sits in a media frame: after the 10 bytes of a VP8 key-frame header (delta
// frames keep the same offset), after the one TOC byte of an Opus packet.
constexpr size_t stamp_offset(Kind kind) { return kind == Kind::Video ? 10 : 1; }

// A well-formed media frame of `size` bytes (RFC 6386 §9.1 for VP8: frame tag, and for key
// frames the start code and a 640x480 size; RFC 6716 §3.1 for the Opus TOC byte) with the stamp.
inline std::vector<uint8_t> make_frame(const Stamp& stamp, size_t size) {
  std::vector<uint8_t> frame(size, 0);
  if (stamp.kind == Kind::Video) {
    // Frame tag: bit 0 clear for a key frame, version 0, show_frame set, first partition size.
    const uint32_t first_partition = static_cast<uint32_t>(size / 2);
    const uint32_t tag = (stamp.keyframe ? 0u : 1u) | (1u << 4) | (first_partition << 5);
    frame[0] = static_cast<uint8_t>(tag);
    frame[1] = static_cast<uint8_t>(tag >> 8);
    frame[2] = static_cast<uint8_t>(tag >> 16);
    if (stamp.keyframe) {
      frame[3] = 0x9d;
      frame[4] = 0x01;
      frame[5] = 0x2a;
      frame[6] = 640 & 0xff;
      frame[7] = 640 >> 8;
      frame[8] = 480 & 0xff;
      frame[9] = 480 >> 8;
    }
  } else {
    frame[0] = 0x78;  // config 15 (hybrid, fullband, 20 ms), mono, one frame
  }
  stamp.write(frame.data() + stamp_offset(stamp.kind));
  for (size_t i = stamp_offset(stamp.kind) + Stamp::SIZE; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7);
  return frame;
}

// One frame that a publisher is due to send.
struct MediaEvent {
  Clock::time_point time;
  Kind kind;
  uint32_t frame;
  bool keyframe;
  size_t size;
};

// The frames of one publisher in time order, from `start`, its video and audio shifted by
// `phase` (a fraction of an interval) so that publishers do not all send at the same instant.
class PublisherSchedule {
 public:
  PublisherSchedule(Clock::time_point start, double phase)
      : next_video_(start + std::chrono::duration_cast<Clock::duration>(VIDEO_FRAME_INTERVAL * phase)),
        next_audio_(start + std::chrono::duration_cast<Clock::duration>(AUDIO_PACKET_INTERVAL * phase)) {}

  Clock::time_point next_time() const { return std::min(next_video_, next_audio_); }

  // The next frame, and moves on past it. A forced key frame (the receiver asked for one)
  // replaces the next delta frame.
  MediaEvent take() {
    if (next_audio_ <= next_video_) {
      MediaEvent e{next_audio_, Kind::Audio, audio_frame_++, false, AUDIO_FRAME_BYTES};
      next_audio_ += AUDIO_PACKET_INTERVAL;
      return e;
    }
    const bool key = video_frame_ % FRAMES_PER_KEYFRAME == 0 || force_keyframe_;
    force_keyframe_ = false;
    MediaEvent e{next_video_, Kind::Video, video_frame_++, key, key ? VIDEO_KEY_BYTES : VIDEO_DELTA_BYTES};
    next_video_ += VIDEO_FRAME_INTERVAL;
    return e;
  }
  void force_keyframe() { force_keyframe_ = true; }

 private:
  Clock::time_point next_video_;
  Clock::time_point next_audio_;
  uint32_t video_frame_ = 0;
  uint32_t audio_frame_ = 0;
  bool force_keyframe_ = false;
};

}  // namespace vorn::bench
