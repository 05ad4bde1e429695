/*
 * Runs one load-test peer on a non-blocking loopback socket, with progress made only inside calls
 * from its driver. Set-up goes bind, make_offer, then start with the answer; afterwards the driver
 * calls receive when datagrams wait and service when next_wake says so. Both feed the engine
 * connection and then run drain, which sends datagrams, hands events to on_event and stores the
 * next engine wake time. Events in turn arm the channel, answer offers and force keyframes, which
 * later service calls act on. The first failure is kept by fail, and from then on receive and
 * service give the engine no more work.
 */
#include "bench/load/load_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "engine/core/bytes.h"
#include "engine/core/datagram.h"
#include "engine/sdp/payload_match.h"
#include "engine/sdp/session_description.h"

namespace vorn::bench {

namespace {

// Generous receive buffers, so that what the generator loses is the SFU's loss, not its own.
constexpr int PEER_RCVBUF = 4 << 20;
// Pause between attempts to open the channel in service; next_wake includes it, so a failed
// attempt brings the driver back after 10 ms.
constexpr auto CHANNEL_RETRY = std::chrono::milliseconds(10);
constexpr std::string_view CHANNEL_LABEL = "signalling";

// The first entry of `codec` in the default codec table, looked up once.
const std::optional<engine::CodecParams>& default_entry(engine::Codec codec) {
  static const auto find = [](engine::Codec wanted) -> std::optional<engine::CodecParams> {
    for (const engine::CodecParams& entry : engine::engine_defaults().codecs)
      if (entry.codec == wanted) return entry;
    return std::nullopt;
  };
  // Function-local statics are initialised once, so the references handed out stay valid and later
  // calls skip the table walk. An entry the table lacks stays nullopt, which callers have to
  // check.
  static const std::optional<engine::CodecParams> opus = find(engine::Codec::Opus);
  static const std::optional<engine::CodecParams> vp8 = find(engine::Codec::Vp8);
  // Any codec other than Vp8 yields the Opus entry, so a third codec would need its own case here.
  return codec == engine::Codec::Vp8 ? vp8 : opus;
}

// RTP of Opus or VP8 itself, not retransmissions: both ends number payloads by the default
// table (the publishers offer it, the SFU offers its own), and the payload type is in the clear.
bool is_media_rtp(const engine::DatagramContents& contents) {
  // Twelve bytes is the fixed RTP header. Checking it here is what lets receive read the payload
  // type at byte 1 and the SSRC at bytes 8 to 11 without further tests.
  if (contents.kind != engine::DatagramKind::Rtp || contents.bytes.size() < 12) return false;
  // The top bit of this byte is the RTP marker, which varies from packet to packet: 0xE0 and 0x60
  // both give payload type 96.
  const uint8_t payload_type = contents.bytes[1] & 0x7f;
  const auto& opus = default_entry(engine::Codec::Opus);
  const auto& vp8 = default_entry(engine::Codec::Vp8);
  return (opus && payload_type == opus->payload_type) || (vp8 && payload_type == vp8->payload_type);
}

// Reads byte 1 without a length check, so call it only after is_media_rtp has returned true for
// the same datagram.
bool is_vp8_rtp(const engine::DatagramContents& contents) {
  const auto& vp8 = default_entry(engine::Codec::Vp8);
  return vp8 && (contents.bytes[1] & 0x7f) == vp8->payload_type;
}

// The engine keeps a send buffer for a video media it sends with an RTX SSRC (an FID group).
uint32_t buffered_video_sends(const engine::sdp::SessionDescription& offer) {
  uint32_t streams = 0;
  for (const engine::sdp::MediaDescription& m : offer.media) {
    // Direction is seen from the side that wrote the description, so in an SFU offer these two
    // values mean the SFU sends to this peer.
    const bool sends = m.direction == engine::Direction::SendOnly || m.direction == engine::Direction::SendRecv;
    if (m.type != engine::sdp::MediaType::Video || m.is_rejected() || !sends) continue;
    // A media section counts once however many FID groups it lists.
    if (std::any_of(m.ssrc_groups.begin(), m.ssrc_groups.end(),
                    [](const engine::sdp::SsrcGroup& g) { return g.semantics == "FID"; }))
      ++streams;
  }
  return streams;
}

// Builds the same two members, type and sdp, that on_channel_message looks for in incoming text.
std::string signalling_message(std::string_view type, std::string_view sdp) {
  std::string out;
  json::ObjectWriter object(out);
  object.string_member("type", type);
  object.string_member("sdp", sdp);
  object.close();
  return out;
}

}  // namespace

LoadPeer::LoadPeer(uint16_t index, bool publishes, std::shared_ptr<const engine::dtls::Certificate> certificate)
    : index_(index),
      publishes_(publishes),
      connection_(engine::EngineConnection::build_with_certificate(engine::engine_defaults(), std::move(certificate))) {}

LoadPeer::~LoadPeer() {
  // The descriptor is -1 until bind creates the socket; one left open by a bind that failed
  // halfway is closed here too.
  if (fd_ >= 0) ::close(fd_);
}

bool LoadPeer::bind() {
  // Non-blocking mode is what ends the loop in receive: once the queue is empty, recvfrom returns
  // an error instead of waiting.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    fail(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero so the kernel picks a free one; getsockname then overwrites the
  // address with the port chosen, which local_ needs.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(std::string("bind: ") + std::strerror(errno));
    return false;
  }
  // SO_RCVBUFFORCE may exceed the system's limit but needs privilege. Without it the plain option
  // is used, which the kernel caps at that limit, so the peer still runs with a smaller buffer.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &PEER_RCVBUF, sizeof PEER_RCVBUF) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &PEER_RCVBUF, sizeof PEER_RCVBUF);
  local_ = engine::SocketAddr{engine::IpAddr::v4(127, 0, 0, 1), ntohs(address.sin_port)};
  return true;
}

// Needs a successful bind first, since the host candidate is taken from local_. The pending half
// of the offer is kept for start, and only the SDP goes to the caller.
std::expected<std::string, std::string> LoadPeer::make_offer() {
  if (auto added = connection_.add_host_candidate(local_.ip, local_.port, engine::Transport::Udp); !added)
    return std::unexpected(added.error().display());
  engine::ChangeSet changes = connection_.open_changes();
  const std::string stream = "load" + std::to_string(index_);
  // A peer that only watches offers to receive, so that the SFU has nothing of it to pass on.
  const engine::Direction direction = publishes_ ? engine::Direction::SendRecv : engine::Direction::RecvOnly;
  audio_mid_ = connection_.add_send_media(changes, engine::MediaKind::Audio, direction, stream, std::nullopt, {});
  video_mid_ = connection_.add_send_media(changes, engine::MediaKind::Video, direction, stream, std::nullopt, {});
  connection_.add_channel(changes);
  auto made = connection_.make_offer(std::move(changes));
  if (!made) return std::unexpected("the engine made no offer");
  pending_.emplace(std::move(made->second));
  return made->first.to_sdp_string();
}

std::expected<void, std::string> LoadPeer::start(const std::string& answer_sdp) {
  auto answer = engine::parse_description(answer_sdp);
  if (!answer) return std::unexpected("the answer does not parse: " + answer.error().display());
  if (!pending_) return std::unexpected("no offer made");
  auto completed = connection_.complete_offer(std::move(*pending_), *answer);
  // The pending offer was moved from, so it is cleared whether or not the answer was accepted;
  // another start then reports that no offer was made. An answer that fails to parse returns
  // earlier and leaves the offer usable.
  pending_.reset();
  if (!completed) return std::unexpected("the answer was refused: " + completed.error().display());
  return {};
}

// Both pointers are borrowed and must outlive their use by this peer. Until they are set, on_event
// records no delays.
void LoadPeer::attach(DelayHistogram* delays, const std::atomic<bool>* measuring) {
  delays_ = delays;
  measuring_ = measuring;
}

void LoadPeer::count_video_rtp(uint32_t ssrc) {
  for (auto& [known, count] : video_rtp_by_ssrc_)
    if (known == ssrc) {
      ++count;
      return;
    }
  video_rtp_by_ssrc_.emplace_back(ssrc, 1);
}

uint64_t LoadPeer::video_packets_kept(size_t per_stream) const {
  uint64_t kept = 0;
  // The cap applies to each SSRC before summing: counts of 700 and 40 with a per_stream of 512
  // give 512 + 40 = 552.
  for (const auto& [ssrc, count] : video_rtp_by_ssrc_) kept += std::min<uint64_t>(count, per_stream);
  return kept;
}

// Reads `failed` before the text. As fail stores the flag last and never changes the text
// afterwards, another thread that sees the flag also sees the complete string.
std::string LoadPeer::error() const { return counters_.failed.load() ? error_ : std::string(); }

void LoadPeer::fail(std::string text) {
  // Later failures are dropped, because they often follow from the first and error_ may already be
  // being read elsewhere.
  if (counters_.failed.load(std::memory_order_relaxed)) return;
  error_ = std::move(text);
  counters_.failed.store(true);
}

void LoadPeer::receive() {
  uint8_t buffer[2048];
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more queued
    }
    // A dead or failed peer still empties its socket, so queued datagrams do not keep the
    // descriptor readable and wake the driver again and again.
    if (!connection_.is_alive() || counters_.failed.load(std::memory_order_relaxed)) continue;
    auto source = engine::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    auto contents = engine::parse_datagram(engine::ByteView(buffer, static_cast<size_t>(n)));
    if (!source || !contents) continue;
    const Clock::time_point now = Clock::now();
    // Counting comes before the engine sees the datagram, so media it does not accept still counts
    // as having arrived.
    if (is_media_rtp(*contents)) {
      counters_.rtp_received.fetch_add(1, std::memory_order_relaxed);
      counters_.last_rtp_ns.store(steady_ns(now), std::memory_order_relaxed);
      if (is_vp8_rtp(*contents)) count_video_rtp(engine::load_be32(contents->bytes, 8));
    }
    engine::Receive input{now, engine::Transport::Udp, *source, local_, *contents};
    if (!connection_.accepts_datagram(input)) continue;
    if (auto fed = connection_.feed_datagram(input); !fed) {
      fail("feed_datagram: " + fed.error().debug());
      return;
    }
    // Draining after each datagram lets replies and events it caused go out before the next one is
    // fed.
    drain();
  }
}

void LoadPeer::service(Clock::time_point now) {
  if (!connection_.is_alive() || counters_.failed.load(std::memory_order_relaxed)) return;
  if (now >= engine_wake_) {
    // Disarmed before the tick; the drain at the end of service stores the new time the engine
    // asks for. engine_wake_ starts at the minimum, so the first service call always ticks.
    engine_wake_ = Clock::time_point::max();
    if (auto fed = connection_.feed_timeout(now); !fed) {
      fail("feed_timeout: " + fed.error().debug());
      return;
    }
  }
  if (now >= retry_channel_) {
    // The association may not be up yet when the connection is.
    if (auto opened = connection_.open_channel(CHANNEL_LABEL)) {
      channel_ = *opened;
      // The maximum time point means no attempt is due; on_event arms this timer when the
      // connection is established.
      retry_channel_ = Clock::time_point::max();
    } else {
      retry_channel_ = now + CHANNEL_RETRY;
    }
  }
  if (publishes_ && !schedule_ && counters_.established.load(std::memory_order_relaxed) &&
      publishing_allowed_.load(std::memory_order_relaxed)) {
    // Publishers spread over the frame interval by their index, as unsynchronised cameras are.
    const double phase = static_cast<double>(index_ % 97) / 97.0;
    schedule_.emplace(now, phase);
  }
  if (schedule_) publish_due(now);
  drain();
}

Clock::time_point LoadPeer::next_wake() const {
  // The maximum tells the driver that this peer needs no more timed calls.
  if (!connection_.is_alive() || counters_.failed.load(std::memory_order_relaxed)) return Clock::time_point::max();
  Clock::time_point wake = std::min(engine_wake_, retry_channel_);
  if (schedule_) wake = std::min(wake, schedule_->next_time());
  return wake;
}

void LoadPeer::publish_due(Clock::time_point now) {
  // After a late call, every overdue event is written in this one pass with the same `now`. take
  // consumes the event, so a refused write is counted and skipped, not tried again.
  while (schedule_->next_time() <= now) {
    const MediaEvent due = schedule_->take();
    const bool video = due.kind == Kind::Video;
    auto writer = connection_.sample_writer(video ? video_mid_ : audio_mid_);
    std::optional<uint8_t>& payload_type = video ? vp8_type_ : opus_type_;
    const auto& entry = default_entry(video ? engine::Codec::Vp8 : engine::Codec::Opus);
    // Matched once per codec and then cached, as the number to write with is the one the
    // connection's writer offers, not the table's.
    if (writer && !payload_type && entry) payload_type = engine::sdp::match_payload(writer->payload_params(), *entry);
    if (!writer || !payload_type || !entry) {
      counters_.writes_refused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The stamp holds the time of writing, not of the schedule: a late write is not the SFU's delay.
    const Stamp stamp{steady_ns(now), index_, due.kind, due.keyframe, due.frame};
    // Widened before multiplying, since video frame 1,431,656 times 3000 no longer fits in 32
    // bits. At VP8's 90 kHz clock frame 30 lands on 90,000 ticks, one second; 960 Opus ticks at 48
    // kHz are 20 ms.
    const uint64_t ticks = video ? uint64_t{due.frame} * 3000 : uint64_t{due.frame} * 960;
    if (auto written = writer->write_sample(*payload_type, now, engine::SampleTime{ticks, entry->clock_rate},
                                            make_frame(stamp, due.size));
        !written) {
      counters_.writes_refused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters_.frames_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

void LoadPeer::drain() {
  // Outputs are pulled until the engine names its next wake time, which marks that it has nothing
  // more for now. Leaving earlier would strand datagrams and keep an outdated engine_wake_.
  while (connection_.is_alive()) {
    auto output = connection_.next_output();
    if (!output) {
      fail("next_output: " + output.error().debug());
      return;
    }
    if (auto* wake = std::get_if<engine::WakeAt>(&*output)) {
      engine_wake_ = wake->time;
      return;
    }
    if (auto* datagram = std::get_if<engine::SendDatagram>(&*output)) {
      // Counted before sendto, whose result is ignored, so a datagram dropped at the local socket
      // shows up as loss.
      if (auto contents = engine::parse_datagram(datagram->data); contents && is_media_rtp(*contents))
        counters_.rtp_sent.fetch_add(1, std::memory_order_relaxed);
      sockaddr_storage to{};
      const socklen_t to_len = engine::to_sockaddr(datagram->destination, to);
      // A full socket buffer drops the datagram, as a network would.
      (void)::sendto(fd_, datagram->data.data(), datagram->data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), to_len);
      continue;
    }
    // The remaining alternative is an event; std::get would throw if the output variant gained
    // another kind. Whatever the handler queues, such as an answer on the channel, is picked up by
    // the next turns of the loop.
    on_event(std::get<engine::EngineEvent>(*output));
  }
}

void LoadPeer::on_event(engine::EngineEvent& event) {
  if (std::holds_alternative<engine::ConnectionEstablished>(event)) {
    counters_.established.store(true);
    // Makes the channel due at once: the next service call tries to open it.
    retry_channel_ = Clock::now();
  } else if (auto* opened = std::get_if<engine::ChannelOpened>(&event)) {
    if (!channel_) channel_ = opened->id;
  } else if (auto* message = std::get_if<engine::ChannelMessage>(&event)) {
    if (!message->binary)
      on_channel_message(message->id,
                         std::string_view(reinterpret_cast<const char*>(message->data.data()), message->data.size()));
  } else if (auto* sample = std::get_if<engine::MediaSample>(&event)) {
    counters_.frames_received.fetch_add(1, std::memory_order_relaxed);
    const Kind kind = sample->params.codec == engine::Codec::Vp8 ? Kind::Video : Kind::Audio;
    const size_t at = stamp_offset(kind);
    // The stamp's position depends on the kind of media. This test keeps the read inside the
    // payload and the subtraction below from wrapping; shorter samples count as received but give
    // no delay.
    if (sample->payload.size() < at + Stamp::SIZE) return;
    auto stamp = Stamp::read(sample->payload.data() + at, sample->payload.size() - at);
    if (kind == Kind::Audio && stamp && delays_ && measuring_ && measuring_->load(std::memory_order_relaxed))
      delays_->add(static_cast<int64_t>(steady_ns(sample->network_time) - stamp->send_ns));
  } else if (auto* asked = std::get_if<engine::KeyframeRequested>(&event)) {
    // A request that comes before publishing has begun is ignored, as there is no schedule yet to
    // change.
    if (schedule_ && asked->mid == video_mid_) schedule_->force_keyframe();
  }
}

void LoadPeer::on_channel_message(uint16_t channel, std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  const json::Value* type = value->find("type");
  const json::Value* sdp = value->find("sdp");
  // Text that is not JSON, lacks a member or is no offer is passed over without failing the peer.
  if (!type || !sdp || !type->as_string() || !sdp->as_string() || *type->as_string() != "offer") return;
  auto offer = engine::parse_description(*sdp->as_string());
  if (!offer) {
    // Kept for a look: such an offer is the SFU's fault, or the data channel's.
    const std::string path = fmt::format("/tmp/vorn-bench-offer-{}-{}.txt", ::getpid(), index_);
    if (std::FILE* file = std::fopen(path.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
    fail("the SFU's offer does not parse: " + offer.error().display() + " (message kept in " + path + ")");
    return;
  }
  auto answer = connection_.answer_offer(*offer);
  if (!answer) {
    fail("the SFU's offer was refused: " + answer.error().display());
    return;
  }
  // Replies on the channel the offer came in on. Both counters below change only after the send
  // succeeds, and the stream count is replaced, not added to, by each answered offer.
  if (auto sent = connection_.send_text(channel, signalling_message("answer", answer->to_sdp_string())); !sent) {
    fail("the answer was not sent: " + sent.error().display());
    return;
  }
  counters_.offers_answered.fetch_add(1, std::memory_order_relaxed);
  counters_.sfu_video_streams.store(buffered_video_sends(*offer), std::memory_order_relaxed);
}

}  // namespace vorn::bench
