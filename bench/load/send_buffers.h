#pragma once
// What the engine's send buffers take of the SFU's memory, so that a peer's resident memory can
// be told apart from them. A send stream keeps its last packets for retransmission over RTX, and
// the engine gives only video an RTX SSRC: a video send stream has send_buffer_video slots (1000
// by default), while audio's send_buffer_audio (50) is never allocated. The slots come with the
// stream; each slot's payload storage comes with the first packet that fills it, sized for the
// largest packet (1,184 bytes: 1,200 less the SRTP tag).
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::bench {

struct SendBufferCost {
  size_t video_slots = 0;         // per video send stream, from engine_defaults()
  double empty_stream_bytes = 0;  // the slots of a new video send stream
  double audio_stream_bytes = 0;  // a new audio send stream: no slots without an RTX SSRC
  double filled_slot_bytes = 0;   // what a slot adds once a packet has filled it

  // `streams` video send streams holding `kept_packets` packets between them.
  double bytes(uint64_t streams, uint64_t kept_packets) const {
    return static_cast<double>(streams) * empty_stream_bytes + static_cast<double>(kept_packets) * filled_slot_bytes;
  }
};

// Measured once, on the engine's own SendStream configured as a connection configures it, from
// the heap bytes in use (mallinfo2) as it is built and filled. Call it while no other thread of
// the process allocates (before a run starts its threads).
const SendBufferCost& send_buffer_cost();
// Lines for the head of a table: what a send stream's buffer holds.
std::string describe(const SendBufferCost& cost);

}  // namespace vorn::bench
