#pragma once
// The receiving side of one RTP stream (one SSRC; a simulcast layer is a stream of its own):
// reordering, generic NACK (RFC 4585 §6.2.1) for lost video packets, repair from RTX (RFC 4588,
// unwrapped by the caller), frame assembly with the codec's depacketizer, and the statistics of
// a receiver report block (RFC 3550 §6.4.1, §A.3, §A.8).
//
// Sans-IO: the caller passes the time with every call. After any call that may change the
// state (handle_packet, handle_repair, handle_timeout), the caller takes the frames (poll_frame
// until none), the NACKs (poll_nacks) and the next wake-up (poll_timeout). Spurious calls do
// nothing. All on one thread.
//
// Memory is bounded whatever the sender does: a ring of a fixed number of packet slots (their
// byte buffers keep their capacity, so steady state allocates nothing per packet), a fixed
// number of frames waiting to be polled, and a list of missing packets no longer than the ring.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/codec/depacketizer.h"
#include "engine/core/bytes.h"
#include "engine/core/time.h"
#include "engine/rtcp/report_block.h"
#include "engine/rtp/sequence.h"
#include "engine/types.h"

namespace vorn::engine::media {

struct ReceiveStreamConfig {
  MediaKind kind = MediaKind::Video;
  uint32_t clock_rate = 90000;
  size_t reorder_window = 30;  // packets: 15 for audio, 30 for video
  bool nack = true;            // ask for lost packets again (video with "nack" negotiated)
};

struct ReceivedFrame {
  uint8_t payload_type = 0;
  int64_t timestamp = 0;   // extended RTP timestamp (TimestampUnwrapper)
  Instant network_time{};  // arrival of the frame's last packet to arrive
  bool contiguous = true;  // false when an unrepaired gap came right before this frame
  bool keyframe = false;
  Bytes payload;  // the whole frame (one allocation per frame)
};

// Counters for logs and tests; they only grow (except held_packets).
struct ReceiveStreamCounters {
  uint64_t frames_delivered = 0;
  uint64_t frames_dropped = 0;      // incomplete when given up, refused by assemble, or not polled in time
  uint64_t packets_given_up = 0;    // missing packets no longer waited for
  uint64_t packets_discarded = 0;   // duplicates, too old, far off, or not the start of a frame
  uint64_t nacks_sent = 0;          // sequence numbers returned by poll_nacks, resends included
  uint64_t resets = 0;              // sequence restarts
  size_t held_packets = 0;          // packets in the ring now
};

// Hold time of a missing packet when no NACK is sent (audio, or video without "nack"): reordering
// only, so that audio is never held for long.
inline constexpr Duration REORDER_HOLD = std::chrono::milliseconds(40);
// With NACK: first request at once, resent at this interval, a bounded number of times, and the
// packet given up after NACK_GIVE_UP at the latest.
inline constexpr Duration NACK_RESEND_INTERVAL = std::chrono::milliseconds(50);
inline constexpr uint8_t MAX_NACK_SENDS = 10;
inline constexpr Duration NACK_GIVE_UP = std::chrono::milliseconds(1000);
// A packet this far ahead of the highest (or behind the oldest awaited) is not reordering: two
// such packets in sequence restart the stream (RFC 3550 §A.1 probation); single ones are dropped.
inline constexpr int64_t MAX_SEQUENCE_JUMP = 3000;
// Ring sizes. Video keeps room for a large key frame held while one of its packets is repaired.
inline constexpr size_t VIDEO_RING_SLOTS = 1024;
inline constexpr size_t AUDIO_RING_SLOTS = 64;
inline constexpr size_t MAX_REORDER_WINDOW = 512;
// Whole frames waiting for poll_frame; beyond that the oldest is dropped.
inline constexpr size_t MAX_READY_FRAMES = 64;
// Larger payloads are not kept (they take their number and break their frame), so that the ring's
// buffers stay small whatever arrives.
inline constexpr size_t MAX_PAYLOAD_SIZE = 2048;

class ReceiveStream {
 public:
  ReceiveStream(uint32_t ssrc, ReceiveStreamConfig config);
  uint32_t ssrc() const { return ssrc_; }

  // The depacketizer for a payload type (the stream does not own it; it outlives the stream).
  // Packets of a payload type without one are dropped; they still count in the statistics and
  // keep their sequence number, so they make no gap (DTMF or padding in the same sequence).
  void set_depacketizer(uint8_t payload_type, const codec::Depacketizer* depacketizer);
  // One media packet; `payload` is borrowed and copied into the stream's own slot. An empty
  // payload (padding only) takes its sequence number and is not handed on.
  void handle_packet(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                     uint8_t payload_type, ByteView payload);
  // A retransmitted packet (the original sequence number and payload out of an RTX packet). Counts
  // as received when it fills a hole, not as a new packet for the highest sequence or jitter.
  void handle_repair(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                     uint8_t payload_type, ByteView payload);
  // Frames in order, as soon as they are whole and all earlier ones were handed on or given up.
  // Audio: every packet is a frame of its own (its marker bit means a talkspurt, RFC 3551 §4.1).
  std::optional<ReceivedFrame> poll_frame();
  // Sequence numbers to ask for again now (empty when none); video with nack only.
  std::vector<uint16_t> poll_nacks(Instant now);
  // The next time handle_timeout must run (a NACK to resend, a missing packet to give up), none
  // when idle. A NACK due now makes this `now` until poll_nacks took it.
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  // The block for our next receiver report about this stream; starts a new fraction-lost
  // interval. None before any packet.
  std::optional<rtcp::ReportBlock> report_block(Instant now);
  // The sender's report arrived: keeps the middle 32 bits of its NTP time and the arrival for
  // LSR/DLSR.
  void handle_sender_report(Instant now, uint64_t ntp_time);

  const ReceiveStreamCounters& counters() const { return counters_; }
  size_t ring_slots() const { return slots_.size(); }

 private:
  struct Slot {
    int64_t sequence = -1;  // extended; meaningful while `held`
    bool held = false;
    bool skip = false;  // no depacketizer or no payload: keeps its number, never part of a frame
    bool marker = false;
    uint8_t payload_type = 0;
    uint32_t timestamp = 0;
    Instant arrival{};
    Bytes payload;  // keeps its capacity between packets
  };
  struct Missing {
    int64_t sequence = 0;
    Instant detected{};
    Instant next_nack{};
    uint8_t nacks = 0;
  };

  void receive_packet(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                      uint8_t payload_type, ByteView payload, bool repair);
  void start(int64_t extended, Instant now);
  void restart(Instant now);
  void fill(Slot& slot, int64_t extended, Instant now, uint32_t timestamp, bool marker,
            uint8_t payload_type, ByteView payload) const;
  const codec::Depacketizer* depacketizer_for(uint8_t payload_type) const {
    return depacketizers_[payload_type & 0x7F];
  }
  void update_jitter(Instant now, uint32_t timestamp);
  void extend_backwards(int64_t first, Instant now);
  Slot& slot_at(int64_t extended) { return slots_[static_cast<size_t>(extended) & slot_mask_]; }
  const Slot& slot_at(int64_t extended) const {
    return slots_[static_cast<size_t>(extended) & slot_mask_];
  }
  bool is_held(int64_t extended) const {
    const Slot& s = slot_at(extended);
    return s.held && s.sequence == extended;
  }
  void release(Slot& slot);
  bool starts_frame(const Slot& slot) const;
  // Drops everything before `limit` (held packets and missing entries) and moves the head there.
  void flush_before(int64_t limit);
  void give_up_oldest_missing();
  void enforce_window();
  void give_up_expired(Instant now);
  size_t held_beyond_outside_frame(int64_t missing) const;
  void advance();
  void drop_range(int64_t first, int64_t end);
  void deliver(int64_t first, int64_t last);
  void push_ready(ReceivedFrame frame);
  Duration hold() const { return nack_ ? NACK_GIVE_UP : REORDER_HOLD; }

  uint32_t ssrc_;
  ReceiveStreamConfig config_;
  bool nack_;
  std::vector<const codec::Depacketizer*> depacketizers_;  // by payload type, 128 entries

  // Reordering. Every sequence in [next_, highest_] is held or missing; before next_ all were
  // handed on or given up.
  bool started_ = false;
  rtp::SeqUnwrapper unwrapper_;
  rtp::TimestampUnwrapper timestamp_unwrapper_;
  std::vector<Slot> slots_;
  size_t slot_mask_ = 0;
  int64_t next_ = 0;
  int64_t highest_ = 0;
  int64_t frame_scan_ = 0;  // the head frame was checked up to here (exclusive)
  std::vector<Missing> missing_;  // sorted by sequence, capacity reserved to the ring size
  bool previous_ended_ = true;    // it carried the marker bit (or was not part of a frame)
  std::optional<uint32_t> previous_timestamp_;
  bool gap_pending_ = false;  // the next frame handed on is not contiguous
  // Until the head first moves, an earlier packet (reordered before the first one) still has its
  // place, and a first packet that starts no frame waits for them until start_hold_until_.
  bool head_fixed_ = false;
  Instant start_hold_until_{};
  std::vector<ByteView> views_;

  // A far-off packet waits here for its successor, which confirms a restart.
  Slot probation_;
  uint16_t probation_sequence_ = 0;

  // Frames waiting for poll_frame: a ring of MAX_READY_FRAMES.
  std::vector<ReceivedFrame> ready_;
  size_t ready_head_ = 0;
  size_t ready_count_ = 0;

  // Statistics (RFC 3550 §A.3, §A.8), in the extended numbers of the unwrapper.
  int64_t base_sequence_ = 0;
  int64_t max_sequence_ = 0;
  int64_t received_ = 0;
  int64_t expected_prior_ = 0;
  int64_t received_prior_ = 0;
  bool arrival_base_set_ = false;
  Instant arrival_base_{};
  std::optional<uint32_t> last_transit_;
  int64_t jitter_q4_ = 0;  // jitter times 16 (RFC 3550 §A.8)
  std::optional<uint32_t> last_sender_report_;
  Instant last_sender_report_arrival_{};

  ReceiveStreamCounters counters_;
};

}  // namespace vorn::engine::media
