#include "bench/load/send_buffers.h"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench/forward/media_model.h"
#include "engine/core/random.h"
#include "engine/engine_connection.h"
#include "engine/media/media_session.h"
#include "engine/media/send_stream.h"

namespace vorn::bench {

namespace {

// Slots filled before the first reading, so that what a stream sets up at its first packet (its
// packetizer, its write queue) is left out of the cost per slot.
constexpr size_t WARM_SLOTS = 100;

size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

SendBufferCost measure() {
  const engine::EngineConfig defaults = engine::engine_defaults();
  SendBufferCost cost;
  cost.video_slots = defaults.send_buffer_video;
  std::optional<engine::CodecParams> vp8;
  for (const engine::CodecParams& entry : defaults.codecs)
    if (entry.codec == engine::Codec::Vp8 && entry.rtx_payload_type) {
      vp8 = entry;
      break;
    }
  if (!vp8 || cost.video_slots <= WARM_SLOTS) return cost;

  // As MediaSession builds the send stream of a video media: its kind's buffer, the session's
  // packet size and SRTP overhead.
  const engine::media::MediaSessionConfig session;
  engine::media::SendStreamConfig config = engine::media::SendStreamConfig::for_kind(engine::MediaKind::Video, 1, 2);
  config.send_buffer = defaults.send_buffer_video;
  config.max_packet_size = session.max_packet_size;
  config.srtp_overhead = session.srtp_overhead;
  auto audio_config = engine::media::SendStreamConfig::for_kind(engine::MediaKind::Audio, 3, std::nullopt);
  audio_config.send_buffer = defaults.send_buffer_audio;

  engine::SeededRandom random(1);
  std::vector<uint8_t> out(2048);
  const size_t before = heap_in_use();
  auto stream = std::make_unique<engine::media::SendStream>(config, random);
  cost.empty_stream_bytes = static_cast<double>(heap_in_use() - before);
  {
    const size_t audio_before = heap_in_use();
    const engine::media::SendStream audio(audio_config, random);
    cost.audio_stream_bytes = static_cast<double>(heap_in_use() - audio_before);
  }

  // Delta frames of the benchmark's size, each written and sent before the next, so the write
  // queue stays at its smallest and one frame's payload is held at either reading.
  const Clock::time_point start = Clock::now();
  uint32_t frame = 0;
  auto fill_to = [&](size_t slots) {
    while (stream->buffered_packets() < slots) {
      const Stamp stamp{0, 0, Kind::Video, false, frame};
      (void)stream->write(*vp8, start, engine::SampleTime{uint64_t{frame} * 3000, vp8->clock_rate},
                          make_frame(stamp, VIDEO_DELTA_BYTES));
      ++frame;
      while (stream->poll_packet(start, out, {})) {
      }
    }
  };
  fill_to(WARM_SLOTS);
  const size_t warm = heap_in_use();
  const size_t warm_slots = stream->buffered_packets();
  fill_to(cost.video_slots);
  const size_t filled_slots = stream->buffered_packets();
  if (filled_slots > warm_slots)
    cost.filled_slot_bytes =
        static_cast<double>(heap_in_use() - warm) / static_cast<double>(filled_slots - warm_slots);
  return cost;
}

}  // namespace

const SendBufferCost& send_buffer_cost() {
  static const SendBufferCost cost = measure();
  return cost;
}

std::string describe(const SendBufferCost& cost) {
  return fmt::format(
      "Send buffers (the engine's SendStream, measured here): a video send stream keeps {} packets, {:.0f} KiB of\n"
      "slots from the start and {:.0f} bytes more per slot filled ({:.0f} KiB full); an audio send stream has no RTX\n"
      "SSRC and keeps none ({:.0f} bytes).",
      cost.video_slots, cost.empty_stream_bytes / 1024.0, cost.filled_slot_bytes,
      cost.bytes(1, cost.video_slots) / 1024.0, cost.audio_stream_bytes);
}

}  // namespace vorn::bench
