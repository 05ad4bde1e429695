#pragma once
// The sending half of one send-only media of a connection: one SSRC and, for video, an RTX SSRC
// (RFC 4588). The SFU writes whole frames; later polls packetize them with the payload type the
// caller chose, number the packets continuously, rebase the timestamps onto the stream's own
// random offset, keep what was sent for retransmission and count it for sender reports.
//
// Single-threaded, like the connection that owns it. write() may be called at any time;
// poll_packet() is called by the connection's output pump until it returns none; handle_nack()
// when a generic NACK for this SSRC arrives; sender_info() when a sender report is due.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/codec/packetizer.h"
#include "engine/core/bytes.h"
#include "engine/core/random.h"
#include "engine/core/time.h"
#include "engine/rtp/rtp_writer.h"
#include "engine/types.h"

namespace vorn::engine::media {

inline constexpr size_t AUDIO_SEND_BUFFER = 50;
inline constexpr size_t VIDEO_SEND_BUFFER = 1000;
inline constexpr size_t MAX_QUEUED_SAMPLES = 100;

struct SendStreamConfig {
  MediaKind kind = MediaKind::Video;
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;     // video
  size_t send_buffer = 1000;            // packets kept for retransmission: 50 audio, 1000 video
  size_t max_queued_samples = 100;      // a write finding more than this many queued is refused
  size_t max_packet_size = 1200;        // the whole UDP payload after SRTP
  size_t srtp_overhead = 16;            // bytes SRTP adds (16 AES-GCM, 10 AES-CM)

  // The defaults for a media of `kind`: the send buffer of its kind, the rest as above.
  static SendStreamConfig for_kind(MediaKind kind, uint32_t ssrc, std::optional<uint32_t> rtx_ssrc);
};

// Header extension values the caller wants on every packet of this stream (ids 0 = not negotiated).
struct PacketExtensions {
  uint8_t mid_id = 0;
  std::string_view mid;
  uint8_t abs_send_time_id = 0;
  uint8_t transport_cc_id = 0;  // the connection-wide transport sequence number is taken from *transport_sequence and incremented
  uint16_t* transport_sequence = nullptr;
};

// Makes the packetizer of a payload type; none when its codec has none.
using PacketizerFactory = std::function<std::unique_ptr<codec::Packetizer>(const CodecParams&)>;

class SendStream {
 public:
  // Random initial sequence numbers (media and RTX) and timestamp offset (RFC 3550 §5.1).
  SendStream(SendStreamConfig config, RandomSource& random);
  // The same with packetizers from `packetizers` instead of codec::make_packetizer.
  SendStream(SendStreamConfig config, RandomSource& random, PacketizerFactory packetizers);
  ~SendStream();
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;

  const SendStreamConfig& config() const { return config_; }

  // `params`: the codec table entry of the chosen payload type (its payload_type, rtx_payload_type, codec, clock
  // rate, packetization mode). Refused (EngineError kind Media, with a text that says so) when more than
  // max_queued_samples samples already wait; the sample is then dropped.
  std::expected<void, EngineError> write(const CodecParams& params, Instant network_time, SampleTime time, Bytes payload);
  // Samples written and not yet taken up by poll_packet (the frame being packetized is not counted).
  size_t queued_samples() const { return queue_count_; }
  // True when poll_packet would produce something (retransmissions or queued samples). A queued sample that turns
  // out not to be packetizable is only found out by poll_packet, which then skips it and may return none.
  bool has_pending() const;
  // Writes the next unprotected RTP packet into `out` (at least max_packet_size bytes) and returns its size: first
  // pending retransmissions (RTX packets: RTX SSRC and payload type, own RTX sequence numbers, the original timestamp,
  // payload = original sequence number (2 bytes) + original payload), then the next packet of the queued samples.
  // None when nothing is pending. A sample that cannot be packetized (no packetizer for its codec, begin() refused)
  // is skipped. `now` stamps abs-send-time. The extensions should stay the same within a frame: a frame whose
  // header grows while it is being sent is abandoned rather than sent over the size limit.
  std::optional<size_t> poll_packet(Instant now, std::span<uint8_t> out, const PacketExtensions& extensions);
  // The receiver asked for these sequence numbers again (generic NACK): those still in the send buffer are queued for
  // retransmission over RTX (once per NACK; duplicates within one NACK ignored); others and streams without RTX ignore it.
  // A packet already waiting for retransmission is not queued a second time.
  void handle_nack(std::span<const uint16_t> sequences);

  // The sender-report fields: packets and payload octets sent (RTX excluded, RFC 3550), and the RTP timestamp that
  // corresponds to `now` (extrapolated from the last sample's timestamp and its network time with the clock rate).
  // None before the first packet.
  struct SenderInfo {
    uint32_t rtp_timestamp;
    uint32_t packet_count;
    uint32_t octet_count;
  };
  std::optional<SenderInfo> sender_info(Instant now) const;

  // Packets the send buffer holds (at most config().send_buffer; none without an RTX SSRC).
  size_t buffered_packets() const;

 private:
  struct QueuedSample {
    CodecParams params;
    Instant network_time{};
    SampleTime time;
    Bytes payload;
  };
  struct SentPacket {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint8_t payload_type = 0;
    std::optional<uint8_t> rtx_payload_type;
    bool marker = false;
    bool retransmit_pending = false;
    Bytes payload;  // keeps its capacity when the slot is reused
  };
  struct PacketizerEntry {
    uint8_t payload_type = 0;
    Codec codec = Codec::Unknown;
    std::optional<uint8_t> packetization_mode;
    std::unique_ptr<codec::Packetizer> packetizer;
  };

  codec::Packetizer* packetizer_for(const CodecParams& params);
  // Takes the next queued sample up and begins it; false when the queue is empty.
  bool begin_next_frame(size_t header_size, size_t packet_limit);
  uint32_t next_timestamp(const QueuedSample& sample);
  SentPacket* find_sent(uint16_t sequence);
  std::optional<size_t> poll_retransmission(std::span<uint8_t> out, size_t packet_limit,
                                            std::span<const rtp::HeaderExtension> extensions);

  SendStreamConfig config_;
  PacketizerFactory packetizers_factory_;
  std::vector<PacketizerEntry> packetizers_;

  // Written samples, a ring that grows up to max_queued_samples + 1 and then only reuses its slots.
  std::vector<QueuedSample> queue_;
  size_t queue_head_ = 0;
  size_t queue_count_ = 0;

  // The frame being packetized.
  bool frame_active_ = false;
  QueuedSample frame_;
  codec::Packetizer* frame_packetizer_ = nullptr;
  uint32_t frame_timestamp_ = 0;
  size_t frame_max_payload_ = 0;

  uint16_t next_sequence_ = 0;
  uint16_t next_rtx_sequence_ = 0;
  uint32_t timestamp_offset_ = 0;

  // Timestamp rebasing: the outgoing timestamp (before the offset, unwrapped) of the anchor
  // sample, whose source ticks and clock rates are kept; later samples count from it.
  bool anchored_ = false;
  uint64_t anchor_ticks_ = 0;
  uint32_t anchor_source_rate_ = 0;
  uint32_t anchor_rate_ = 0;
  uint64_t anchor_out_ = 0;
  uint64_t last_ticks_ = 0;
  uint64_t last_out_ = 0;
  Instant last_network_time_{};

  // The send buffer: a ring of slots indexed by the count of media packets sent.
  std::vector<SentPacket> sent_;
  uint64_t sent_total_ = 0;
  // Sequence numbers waiting for retransmission, a ring as large as the send buffer: media
  // packets go out only when it is empty, so no slot is reused while it is referenced here.
  std::vector<uint16_t> retransmit_;
  size_t retransmit_head_ = 0;
  size_t retransmit_count_ = 0;

  // Sender-report counters and the last sample sent.
  bool sent_any_ = false;
  uint32_t packet_count_ = 0;
  uint32_t octet_count_ = 0;
  uint32_t last_timestamp_ = 0;
  uint32_t last_clock_rate_ = 0;
  Instant last_sample_network_time_{};
};

}  // namespace vorn::engine::media
