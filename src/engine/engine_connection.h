#pragma once
// One peer connection of the engine. Sans-IO: the program owns the UDP socket, feeds every
// received datagram to the connection that accepts it, feeds timer ticks, and polls the
// connection for datagrams to send, its next wake-up time and its events. Nothing here reads a
// clock, performs I/O or starts a thread; all calls come from one thread.
//
// Names. This façade keeps the names the program uses: feed_datagram and feed_timeout give it
// input, next_output hands out what resulted. The layers it composes (IceAgent, DtlsTransport,
// SctpAssociation, TransportStack, MediaSession, ReceiveStream, SendStream) share one dialect,
// so that a reader who knows one knows them all:
// - handle_*: input from the network or the clock, with the time where it matters:
//   handle_receive, handle_datagram, handle_packet, handle_rtp, handle_nack, handle_timeout.
// - poll_*: output, taken until it gives none: poll_transmit (a datagram with its addresses),
//   poll_datagram and poll_packet (bytes for the layer below), poll_event, poll_frame,
//   poll_nacks; and poll_timeout, the next wake-up (none when nothing is scheduled).
// - Anything else the owner asks for is a verb of its own (start, send_text, open_channel,
//   write, close) or configuration (set_*, add_*, configure, update).
// After a handle_* call or a verb, the owner drains the poll_* calls and re-reads poll_timeout.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/random.h"
#include "engine/negotiation/negotiation_state.h"
#include "engine/rtp/header_extensions.h"
#include "engine/sdp/session_description.h"
#include "engine/types.h"

namespace vorn::engine {

namespace dtls {
class Certificate;  // engine/dtls/certificate.h
}
namespace negotiation {
struct Exchange;  // engine/negotiation/jsep.h
}
struct ConnectionState;    // engine/connection_state.h
struct Receive;            // engine/core/datagram.h: one received datagram, classified

// The configuration of one connection. Every connection of the program uses engine_defaults().
struct EngineConfig {
  std::vector<CodecParams> codecs;          // the codec table, in order
  std::vector<negotiation::HeaderExtension> header_extensions;  // id, URI (kinds: header_extension_applies)
  size_t reorder_window_audio = 15;
  size_t reorder_window_video = 30;
  size_t send_buffer_audio = 50;
  size_t send_buffer_video = 1000;
  std::shared_ptr<RandomSource> random;     // credentials, serials, SSRCs, mids
  std::function<int64_t()> unix_time;       // wall clock for certificate validity only
};

EngineConfig engine_defaults();

// The header extension URIs (EXT_*) and header_extension_applies: engine/rtp/header_extensions.h.

// The descriptions the connection takes and gives (engine/sdp/session_description.h).
using sdp::parse_description;
using sdp::SessionDescription;

// Media to add in the next own offer.
class ChangeSet {
 public:
  bool empty() const { return changes_.media.empty() && !changes_.channel_mid; }

 private:
  friend class EngineConnection;
  negotiation::OfferChanges changes_;
};

// An own offer that waits for its answer. Only the latest offer of a connection can be
// completed: a later make_offer or an applied remote offer makes it stale.
class PendingOffer {
 private:
  friend class EngineConnection;
  negotiation::OfferChanges changes_;
  uint64_t offer_id_ = 0;
  std::vector<Mid> mids_;  // the offer's media sections, in order
};

class EngineConnection;

// Writes samples into one media of a connection. Borrowed: use it at once, do not keep it.
class SampleWriter {
 public:
  // The connection's codec table with its negotiated numbers.
  std::span<const CodecParams> payload_params() const;
  // Queues the sample for packetizing; refused when more than 100 samples wait in the media.
  std::expected<void, EngineError> write_sample(uint8_t payload_type, Instant network_time,
                                                SampleTime time, Bytes payload);
  // Asks the browser that sends this media (and layer) for a key frame.
  std::expected<void, EngineError> ask_keyframe(std::optional<Rid> rid, KeyframeKind kind);

 private:
  friend class EngineConnection;
  SampleWriter(EngineConnection& connection, Mid mid) : connection_(&connection), mid_(mid) {}
  EngineConnection* connection_;
  Mid mid_;
};

class EngineConnection {
 public:
  EngineConnection(EngineConnection&&) noexcept;
  EngineConnection& operator=(EngineConnection&&) noexcept;
  ~EngineConnection();

  // A fresh connection: ICE credentials, RSA-2048 key and certificate. Does not fail.
  static EngineConnection build(const EngineConfig& config);
  // As build, with a certificate made beforehand. For tests and benchmarks only, which cannot
  // afford a key per connection; the program gives every connection its own (build).
  static EngineConnection build_with_certificate(const EngineConfig& config,
                                                 std::shared_ptr<const dtls::Certificate> certificate);

  bool is_alive() const;
  // From now on not alive; nothing more is sent.
  void disconnect();

  // --- negotiation ---
  // Refuses what ice::usable_host_address does not take (0.0.0.0, 255.255.255.255, 169.254/16,
  // 224/4, ::, ff00::/8) with "invalid ip {}"; the priority is ice::host_candidate_priority.
  std::expected<void, EngineError> add_host_candidate(const IpAddr& ip, uint16_t port, Transport transport);
  // Applies a remote offer (the browser's first or a later one) and gives the answer.
  std::expected<SessionDescription, EngineError> answer_offer(const SessionDescription& offer);
  ChangeSet open_changes() const { return ChangeSet{}; }
  // Adds a media to the change set; returns its new random mid. Draws track id (unless given)
  // and SSRCs (with a retransmission SSRC for video).
  Mid add_send_media(ChangeSet& changes, MediaKind kind, Direction direction, std::string stream_id,
                     std::optional<std::string> track_id, std::vector<Rid> simulcast);
  // Adds the data-channel section (the offering side, as a browser does in its first offer).
  void add_channel(ChangeSet& changes);
  // None when the change set needs no negotiation.
  std::optional<std::pair<SessionDescription, PendingOffer>> make_offer(ChangeSet changes);
  std::expected<void, EngineError> complete_offer(PendingOffer pending, const SessionDescription& answer);

  // --- transport ---
  bool accepts_datagram(const Receive& input) const;
  // The remote addresses from which accepts_datagram takes any datagram but STUN requests and
  // responses (the selected pair's and every succeeded pair's). Only grows; whenever it does,
  // accepted_sources_epoch() moves, so a program may index them across its connections.
  std::span<const SocketAddr> accepted_sources() const;
  std::expected<void, EngineError> feed_datagram(const Receive& input);
  std::expected<void, EngineError> feed_timeout(Instant now);
  std::expected<EngineOutput, EngineError> next_output();

  // --- data channels ---
  std::expected<void, EngineError> send_text(uint16_t channel_id, std::string_view text);
  std::expected<void, EngineError> send_binary(uint16_t channel_id, std::span<const uint8_t> data);
  // Opens a channel (the offering side's test peer does this once connected).
  std::expected<uint16_t, EngineError> open_channel(std::string_view label);
  bool channel_is_open(uint16_t channel_id) const;

  // --- media ---
  std::optional<SampleWriter> sample_writer(const Mid& mid);
  std::span<const CodecParams> codec_table() const;

  // Identity, for tests and logs.
  const std::string& local_ufrag() const;
  // The negotiated values (engine/connection_state.h), for the transport layers and tests.
  const ConnectionState& state() const { return *state_; }

 private:
  friend class SampleWriter;
  explicit EngineConnection(std::unique_ptr<ConnectionState> state);
  // Takes the state of an accepted exchange and hands it to the transport.
  void commit(negotiation::Exchange exchange);
  // Builds the transport on the first completed exchange and hands later ones to it.
  void transport_negotiated();
  std::unique_ptr<ConnectionState> state_;
};

inline EngineConnection build_connection(const EngineConfig& config) { return EngineConnection::build(config); }

// Moves whenever the accepted sources of any connection of the process grow.
uint64_t accepted_sources_epoch();

}  // namespace vorn::engine
