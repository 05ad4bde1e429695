#pragma once
// One peer of the load generator: an engine connection on a UDP socket of its own at
// 127.0.0.1, the offering side as a browser is. Its first offer carries audio, video and a data
// channel; once connected it opens the channel, answers the SFU's offers on it
// ({"type":"offer","sdp":...} in, {"type":"answer","sdp":...} out) and, when it publishes,
// writes the synthetic media of media_model.h through the connection's sample writers. A peer
// that does not publish offers its audio and video receive-only.
//
// Counted on the wire: Opus and VP8 RTP datagrams sent and received, retransmissions left out
// (loss is what the publishers sent times the copies the SFU owes, less what arrived, wherever
// it was lost: the SFU drops a frame that misses a packet, so the subscribers' sequence numbers
// would not show it). Counted from the engine: frames written and frames handed out, and the
// delay of every Opus packet (one RTP packet each, so write to arrival is one packet's way
// through the SFU) by its stamp.
//
// The engine is single-threaded per process: every call of every peer, construction and
// destruction included, comes from one thread. The counters may be read from any thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/forward/measure.h"
#include "bench/forward/media_model.h"
#include "engine/engine_connection.h"

namespace vorn::engine::dtls {
class Certificate;
}

namespace vorn::bench {

struct PeerCounters {
  std::atomic<uint64_t> rtp_received{0};
  std::atomic<uint64_t> rtp_sent{0};
  std::atomic<uint64_t> frames_received{0};
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<uint64_t> writes_refused{0};
  std::atomic<uint64_t> offers_answered{0};
  std::atomic<bool> established{false};
  std::atomic<bool> channel_open{false};
  std::atomic<bool> failed{false};
  // Arrival of the latest RTP datagram, steady nanoseconds.
  std::atomic<uint64_t> last_rtp_ns{0};
  // Video sections the SFU sends on with an RTX SSRC, in its latest offer that was answered:
  // the send streams of this peer that keep a send buffer on the SFU's side.
  std::atomic<uint32_t> sfu_video_streams{0};
};

class LoadPeer {
 public:
  LoadPeer(uint16_t index, bool publishes, std::shared_ptr<const engine::dtls::Certificate> certificate);
  LoadPeer(const LoadPeer&) = delete;
  LoadPeer& operator=(const LoadPeer&) = delete;
  ~LoadPeer();

  // Binds the socket; false when it failed (see error()).
  bool bind();
  int fd() const { return fd_; }
  uint16_t index() const { return index_; }

  // The SDP of the first offer, for add_peer.
  std::expected<std::string, std::string> make_offer();
  // Applies the SFU's answer to the first offer.
  std::expected<void, std::string> start(const std::string& answer_sdp);

  // Where frame delays go while `measuring` holds; both belong to the driver thread.
  void attach(DelayHistogram* delays, const std::atomic<bool>* measuring);
  // A publisher starts its media at its first service once connected and allowed. Any thread.
  void allow_publishing() { publishing_allowed_.store(true); }
  // Reads every queued datagram and feeds it in.
  void receive();
  // Timer ticks, frames that are due, the channel, outputs.
  void service(Clock::time_point now);
  // When service wants to be called next.
  Clock::time_point next_wake() const;

  const PeerCounters& counters() const { return counters_; }
  // VP8 RTP that arrived, each of its SFU streams (by SSRC) counted up to `per_stream`: the
  // packets of this peer's streams that the SFU's send buffers of that many slots still hold.
  // Driver thread only.
  uint64_t video_packets_kept(size_t per_stream) const;
  std::string error() const;

 private:
  void drain();
  void on_event(engine::EngineEvent& event);
  void on_channel_message(uint16_t channel, std::string_view text);
  void publish_due(Clock::time_point now);
  void count_video_rtp(uint32_t ssrc);
  void fail(std::string text);

  uint16_t index_;
  bool publishes_;
  std::atomic<bool> publishing_allowed_{false};
  int fd_ = -1;
  engine::SocketAddr local_;
  engine::EngineConnection connection_;
  std::optional<engine::PendingOffer> pending_;
  engine::Mid audio_mid_;
  engine::Mid video_mid_;
  std::optional<uint8_t> opus_type_;
  std::optional<uint8_t> vp8_type_;
  std::optional<PublisherSchedule> schedule_;
  std::optional<uint16_t> channel_;
  Clock::time_point engine_wake_ = Clock::time_point::min();
  Clock::time_point retry_channel_ = Clock::time_point::max();

  DelayHistogram* delays_ = nullptr;
  const std::atomic<bool>* measuring_ = nullptr;
  PeerCounters counters_;
  std::vector<std::pair<uint32_t, uint64_t>> video_rtp_by_ssrc_;  // a handful of streams, searched in order
  std::string error_;  // the first failure; written by the driver thread before `failed`
};

}  // namespace vorn::bench
