#pragma once
// All media of one connection: decrypted RTP and RTCP in, samples and key-frame requests out,
// and the RTP and RTCP packets to encrypt and send. The transport stack feeds it and drains it
// beside SRTP; the connection configures it from every completed description exchange and
// passes it the samples and key-frame requests of the SFU.
//
// Receiving: packets are matched to a media by their MID header extension, then the media's
// a=ssrc lines, then a payload type only one media uses (RFC 8843 §9.2); a simulcast layer is
// told by its RtpStreamId, a retransmission stream by its RepairedRtpStreamId, its ssrc-group
// FID or its payload type (RFC 4588). Learnt SSRCs are kept, so later packets without the
// extensions still map. Every stream gets its own ReceiveStream (reordering, NACK, frames).
//
// Feedback out: generic NACK as the streams ask for it, transport-wide congestion control
// feedback every FEEDBACK_INTERVAL while media with the transport sequence number arrives,
// receiver (or sender) reports with SDES every REPORT_INTERVAL, PLI and FIR on request.
// Feedback in: NACK (answered from the send buffers), PLI and FIR (KeyframeRequested for the own
// media they name), sender reports (for the receiver reports' LSR/DLSR). No bandwidth
// estimation is configured: REMB and transport-wide feedback from the peer are read and ignored.
//
// Sans-IO and single-threaded like the connection; time comes with every call.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/depacketizer.h"
#include "engine/core/bytes.h"
#include "engine/core/random.h"
#include "engine/core/time.h"
#include "engine/media/receive_stream.h"
#include "engine/media/send_stream.h"
#include "engine/rtcp/transport_feedback.h"
#include "engine/rtp/header_extensions.h"
#include "engine/rtp/rtp_packet.h"
#include "engine/rtp/sequence.h"
#include "engine/types.h"

namespace vorn::engine::media {

// One negotiated media section, as the media session needs it.
struct MediaDescription {
  Mid mid;
  MediaKind kind = MediaKind::Audio;
  bool receives = false;             // the remote side sends on it
  std::vector<CodecParams> codecs;   // the codec table entries of its payload types
  std::vector<std::pair<uint8_t, std::string>> extensions;  // id, URI
  std::vector<Rid> remote_rids;      // simulcast layers the remote side sends
  std::vector<uint32_t> remote_ssrcs;                        // from a=ssrc lines
  std::vector<std::pair<uint32_t, uint32_t>> remote_repairs;  // (RTX SSRC, its main SSRC): ssrc-group FID
  // Own media: the SSRC this side sends with, and its RTX SSRC for video.
  std::optional<uint32_t> send_ssrc;
  std::optional<uint32_t> send_rtx_ssrc;
};

struct MediaSessionConfig {
  size_t reorder_window_audio = 15;
  size_t reorder_window_video = 30;
  size_t send_buffer_audio = AUDIO_SEND_BUFFER;
  size_t send_buffer_video = VIDEO_SEND_BUFFER;
  size_t max_packet_size = 1200;  // whole UDP payload after SRTP
  size_t srtp_overhead = 16;
  std::string cname;
};

// Transport-wide feedback leaves this often while packets with the sequence number arrive;
// browsers need it well under 100 ms for their bandwidth estimate to grow.
inline constexpr Duration FEEDBACK_INTERVAL = std::chrono::milliseconds(50);
inline constexpr Duration REPORT_INTERVAL = std::chrono::seconds(1);
// RTCP waiting to be polled beyond this is dropped, oldest first: the caller stopped polling.
inline constexpr size_t MAX_QUEUED_RTCP = 64;
// Streams per media: the simulcast layers (or the one stream) and as many retransmission
// streams. A sender that changes its SSRC replaces the stream of that layer.
inline constexpr size_t MAX_RECEIVE_STREAMS = 64;

// RTCP messages received, by kind, for logs and tests. `unparsed`: packets of which nothing
// parsed (none of the kinds read here, or malformed from the first header on).
struct RtcpCounters {
  uint64_t sender_reports = 0, receiver_reports = 0, sdes = 0, bye = 0, nack = 0, pli = 0, fir = 0, remb = 0,
           transport_feedback = 0, unparsed = 0;
};

class MediaSession {
 public:
  MediaSession(MediaSessionConfig config, RandomSource& random);
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  // The media of the latest completed exchange, in section order, and the connection's codec
  // table. Streams of media that stay keep their state; those of media gone or no longer
  // received are dropped.
  void configure(std::vector<MediaDescription> media, std::span<const CodecParams> codec_table);

  // One decrypted packet each.
  void handle_rtp(Instant now, ByteView packet);
  void handle_rtcp(Instant now, ByteView packet);

  // MediaSample and KeyframeRequested, in the order they arose.
  std::optional<EngineEvent> poll_event();

  struct Outgoing {
    size_t size = 0;
    bool rtcp = false;
  };
  // The next packet to protect and send, written into `out` (at least max_packet_size bytes):
  // RTCP first, then media of the own streams in turn. None when nothing waits.
  std::optional<Outgoing> poll_packet(Instant now, std::span<uint8_t> out);
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);

  // Refused (kind Media) for a mid without an own send stream, or a payload type that is not
  // one of that media's, or when more than MAX_QUEUED_SAMPLES samples wait in it.
  std::expected<void, EngineError> write_sample(const Mid& mid, uint8_t payload_type, Instant network_time,
                                                SampleTime time, Bytes payload);
  // Refused when no payload type of the codec table carries the feedback, or when no stream of
  // `mid` (and `rid`, when given) has been received. Replaces a request not sent yet.
  std::expected<void, EngineError> ask_keyframe(const Mid& mid, std::optional<Rid> rid, KeyframeKind kind);

  bool sends(const Mid& mid) const;
  size_t receive_stream_count() const { return receive_.size(); }
  // For tests and logs.
  const ReceiveStreamCounters* receive_counters(const Mid& mid, std::optional<Rid> rid) const;
  const RtcpCounters& rtcp_counters() const { return rtcp_counters_; }

 private:
  struct Media {
    MediaDescription description;
    rtp::ExtensionIds ids;
    std::unique_ptr<SendStream> send;
    uint8_t last_fir_sequence = 0;  // of the FIRs the peer sent for our stream
    bool fir_seen = false;
  };
  struct Receiving {
    uint32_t ssrc = 0;
    Mid mid;
    std::optional<Rid> rid;
    std::unique_ptr<ReceiveStream> stream;
    std::optional<KeyframeKind> keyframe_request;
    uint8_t fir_sequence = 0;
  };
  struct Repair {
    uint32_t rtx_ssrc = 0;
    uint32_t main_ssrc = 0;
  };

  Media* find_media(const Mid& mid);
  const Media* find_media(const Mid& mid) const;
  Receiving* find_receiving(uint32_t ssrc);
  // The stream a packet of an SSRC not seen yet belongs to (its main stream when it is a
  // retransmission stream); none when it matches no received media.
  Receiving* learn(const rtp::RtpPacketView& packet, bool& is_repair);
  Receiving& add_receiving(uint32_t ssrc, const Media& media, std::optional<Rid> rid);
  void set_depacketizers(Receiving& receiving, const Media& media);
  void drain(Instant now, Receiving& receiving);
  void note_transport_sequence(Instant now, uint16_t sequence);
  void flush_feedback();
  void queue_report(Instant now);
  void queue_rtcp(Bytes packet);
  void queue_keyframe_requests();
  Bytes rtcp_with_empty_report();
  const CodecParams* params_for(const Media& media, uint8_t payload_type) const;

  MediaSessionConfig config_;
  RandomSource& random_;
  uint32_t rtcp_ssrc_ = 0;  // sender SSRC of our feedback and receiver reports
  std::vector<CodecParams> codec_table_;
  std::vector<Media> media_;
  rtp::ExtensionIds ids_;  // the connection's: one id per URI across the bundle
  std::vector<std::pair<Codec, std::unique_ptr<codec::Depacketizer>>> depacketizers_;
  std::vector<Receiving> receive_;
  std::vector<Repair> repairs_;
  std::vector<EngineEvent> events_;  // a queue from events_head_ on; cleared whenever drained
  size_t events_head_ = 0;
  std::deque<Bytes> rtcp_;
  std::vector<Bytes> spare_rtcp_;  // sent packets' buffers, for the next ones
  bool keyframe_requests_ = false;
  size_t next_sender_ = 0;  // round robin over the media
  uint16_t transport_sequence_ = 0;  // of our own packets, when negotiated

  // Transport-wide feedback: arrivals not reported yet, in arrival order.
  rtp::SeqUnwrapper feedback_unwrapper_;
  std::vector<std::pair<int64_t, int64_t>> arrivals_;  // unwrapped sequence, arrival µs
  int64_t feedback_reported_up_to_ = -1;               // highest sequence already reported
  uint8_t feedback_count_ = 0;
  std::optional<Instant> feedback_due_;
  uint32_t feedback_media_ssrc_ = 0;
  rtcp::TransportFeedbackBuilder feedback_builder_;

  std::optional<Instant> report_due_;
  RtcpCounters rtcp_counters_;
  Bytes scratch_;  // RTCP being built
};

}  // namespace vorn::engine::media
