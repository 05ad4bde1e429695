// Whole-connection input on a connected engine: whatever a browser (or anyone who knows the
// connection's address) sends once the connection is up must leave it running, within its
// buffers and without leaks. Two engine connections come up in-process on a fake clock, the
// `browser` side offering audio, video and a data channel and the `sfu` side answering, then
// the sfu side adds send-only audio and video of its own. There are two such pairs: in the
// second the browser side sends its video in three simulcast layers (rids h, q, f), so that
// streams are told by rid and repaired rid; a first input byte from 0x80 picks it. The input
// then plays the browser.
//
// Input: records, each an operation byte and (for most) a length and a body. A length byte
// below 0xF0 is the length; from 0xF0 its low four bits and the next byte give up to 4095.
//   raw            the body as one datagram from the browser's address (STUN, DTLS, garbage)
//   stranger       the same from another address
//   rtp / rtcp     the body as a plain RTP packet / RTCP compound, protected with the browser's
//                  SRTP context first, so that it authenticates and reaches the media session
//   built rtp      an RTP header built from a few body bytes onto a known SSRC, payload type and
//                  header extensions (MID, rid, repaired rid, transport-wide sequence number),
//                  the rest of the body as its payload; protected likewise
//   built rtcp     one to three feedback messages (SR, RR, SDES, BYE, NACK, PLI, FIR, REMB,
//                  transport-wide feedback) on known SSRCs, the NACKs near the sequence
//                  numbers the sfu side last sent; protected likewise
//   sctp           an SCTP packet the sfu side received, with body bytes xored in at body-
//                  chosen offsets (or the body after the real common header), its checksum
//                  fixed, sent through the browser's DTLS
//   replay         one of the last datagrams the browser side sent, body bytes xored in
//   time           the clock moves on (by 0 to 249 ms, or by 5 to 30 s) and both sides run,
//                  their datagrams crossing
//   sample / key   the sfu side writes a sample on its own media, or asks a key frame of the
//                  browser's; the browser side writes a sample (packetized as it sends it);
//                  the browser side sends a data-channel message
//
// Bringing a pair up takes a DTLS handshake and an SCTP association (some tens of ms), so each
// pair serves VORN_FUZZ_INPUTS_PER_PAIR inputs (default 500) before a fresh one comes up, and
// a fresh one comes up at once when either side stops being alive. A crash may then depend on
// the inputs before it: reproduce with VORN_FUZZ_INPUTS_PER_PAIR=1, which brings up a pair for
// every input, so that the crashing input alone, run in a fresh process, meets the same pair.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connection_state.h"
#include "engine/core/datagram.h"
#include "engine/dtls/certificate.h"
#include "engine/dtls/dtls_transport.h"
#include "engine/engine_connection.h"
#include "engine/rtcp/bye.h"
#include "engine/rtcp/fir.h"
#include "engine/rtcp/nack.h"
#include "engine/rtcp/pli.h"
#include "engine/rtcp/receiver_report.h"
#include "engine/rtcp/remb.h"
#include "engine/rtcp/sdes.h"
#include "engine/rtcp/sender_report.h"
#include "engine/rtcp/transport_feedback.h"
#include "engine/rtp/header_extensions.h"
#include "engine/rtp/rtp_packet.h"
#include "engine/rtp/rtp_writer.h"
#include "engine/sdp/session_description.h"
#include "engine/srtp/srtp_context.h"
#include "engine/transport/transport_stack.h"

using namespace vorn::engine;
using namespace std::chrono_literals;

namespace {

Instant& fake_now() {
  static Instant now = Instant{} + 1h;
  return now;
}

// ---- what the sfu side's SCTP association received, to mutate -------------------------------

// While the sfu side of a pair is fed: where the SCTP packets it takes are kept.
std::deque<Bytes>* g_sfu_sctp_packets = nullptr;

// With VORN_FUZZ_STATS set, what reached the sfu side is printed at exit: proof that the input
// gets past SRTP and into the media session and the data channel.
struct Stats {
  uint64_t pairs = 0, protected_packets = 0, samples = 0, keyframe_requests = 0, channel_messages = 0,
           sfu_datagrams = 0, sctp_sent = 0;
  ~Stats() {
    if (!std::getenv("VORN_FUZZ_STATS")) return;
    std::fprintf(stderr,
                 "connected_engine_fuzz: %llu pairs, %llu packets protected, sfu side: %llu samples, %llu key-frame "
                 "requests, %llu channel messages, %llu datagrams sent; %llu SCTP packets sent\n",
                 (unsigned long long)pairs, (unsigned long long)protected_packets, (unsigned long long)samples,
                 (unsigned long long)keyframe_requests, (unsigned long long)channel_messages,
                 (unsigned long long)sfu_datagrams, (unsigned long long)sctp_sent);
  }
} g_stats;

}  // namespace

// usrsctp reads the wall clock for RTT samples and retransmission ages; it must follow the fake
// clock, or a timer that fires finds nothing old enough to resend (see
// tests/engine/sctp/fake_wall_clock.h). The executable's definition wins over libc's.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  static const auto wall_start = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }();
  static const Instant fake_start = fake_now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wall_start + (fake_now() - fake_start));
  tv->tv_sec = static_cast<time_t>(micros.count() / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(micros.count() % 1000000);
  return 0;
}

// Keeps the last SCTP packets handed to the sfu side's association, then passes them on.
extern "C" void usrsctp_conninput(void* address, const void* buffer, size_t length, uint8_t ecn_bits) {
  using Fn = void (*)(void*, const void*, size_t, uint8_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usrsctp_conninput"));
  if (g_sfu_sctp_packets && length >= 12) {
    auto& packets = *g_sfu_sctp_packets;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    packets.emplace_back(bytes, bytes + length);
    if (packets.size() > 16) packets.pop_front();
  }
  real(address, buffer, length, ecn_bits);
}
extern "C" uint32_t usrsctp_crc32c(void*, size_t);

// The browser side's SRTP sender and DTLS transport, to send as it would. Explicit
// instantiation may name private members, so no test hook goes into the engine.
namespace vorn::engine::fuzz_access {
std::optional<srtp::SrtpContext>& srtp_out_of(transport::TransportStack& stack);
std::unique_ptr<dtls::DtlsTransport>& dtls_of(transport::TransportStack& stack);
template <std::optional<srtp::SrtpContext> transport::TransportStack::*Member>
struct SrtpOut {
  friend std::optional<srtp::SrtpContext>& srtp_out_of(transport::TransportStack& stack) { return stack.*Member; }
};
template struct SrtpOut<&transport::TransportStack::srtp_out_>;
template <std::unique_ptr<dtls::DtlsTransport> transport::TransportStack::*Member>
struct Dtls {
  friend std::unique_ptr<dtls::DtlsTransport>& dtls_of(transport::TransportStack& stack) { return stack.*Member; }
};
template struct Dtls<&transport::TransportStack::dtls_>;
}  // namespace vorn::engine::fuzz_access

namespace {

// Reads the input front to back; past its end every read gives zeros.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  uint16_t be16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t be32() { return uint32_t{be16()} << 16 | be16(); }
  ByteView take(size_t n) {
    n = std::min(n, data_.size() - std::min(at_, data_.size()));
    ByteView out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }
  ByteView body() {
    size_t n = byte();
    if (n >= 0xF0) n = (n & 0x0F) << 8 | byte();
    return take(n);
  }
  ByteView rest() { return take(data_.size()); }

 private:
  ByteView data_;
  size_t at_ = 0;
};

struct Side {
  EngineConnection connection;
  SocketAddr address;
  Instant wake = Instant::max();
  bool established = false;
  std::optional<uint16_t> channel;
};

struct Flight {
  Instant due;
  bool to_sfu;
  Bytes data;
};

const SocketAddr BROWSER_ADDRESS{IpAddr::v4(127, 0, 0, 1), 40000};
const SocketAddr SFU_ADDRESS{IpAddr::v4(127, 0, 0, 1), 50000};
const SocketAddr STRANGER_ADDRESS{IpAddr::v4(127, 0, 0, 2), 40001};

// A media of either side, with what the fuzzer needs to aim at it.
struct MediaInfo {
  Mid mid;
  MediaKind kind = MediaKind::Audio;
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtx_ssrc;
  std::vector<uint8_t> payload_types;  // its codecs' numbers and their RTX numbers
  uint64_t ticks = 0;                  // of the next sample written on it
};

class World {
 public:
  static std::unique_ptr<World> bring_up(bool simulcast);

  void run(ByteView input);
  bool alive() const { return browser_.connection.is_alive() && sfu_.connection.is_alive(); }

 private:
  World(EngineConnection browser, EngineConnection sfu, bool simulcast)
      : simulcast_(simulcast),
        browser_{std::move(browser), BROWSER_ADDRESS, {}, {}, {}}, sfu_{std::move(sfu), SFU_ADDRESS, {}, {}, {}} {}

  bool connect();
  bool sfu_offers_own_media();
  void learn_media();

  // The network: both sides' outputs cross it with a millisecond's delay.
  void drain(Side& side, bool from_sfu);
  void feed_sfu(const SocketAddr& source, ByteView datagram);
  void feed_browser(ByteView datagram);
  void run_until(Instant end);
  void settle();
  void note_sent_by_sfu(ByteView datagram);

  void protect_and_feed(ByteView plain, bool rtcp);
  Bytes build_rtp(Reader& in);
  Bytes build_rtcp(Reader& in);
  uint32_t pick_remote_ssrc(uint8_t choice, Reader& in);
  uint32_t pick_own_ssrc(uint8_t choice, Reader& in);
  void send_sctp(uint8_t choice, ByteView body, bool xor_in);
  void write_sample(Side& side, std::vector<MediaInfo>& media, Reader& in);

  bool simulcast_;  // the browser side sends its video in the layers h, q and f
  Side browser_;
  Side sfu_;
  std::deque<Flight> net_;
  std::vector<MediaInfo> browser_media_;  // the browser side sends these (sfu receives)
  std::vector<MediaInfo> sfu_media_;      // the sfu side's own send-only media
  std::vector<std::pair<uint8_t, std::string>> extensions_;
  std::deque<Bytes> sent_by_browser_;     // for replay
  std::deque<Bytes> sfu_sctp_packets_;    // the last SCTP packets the sfu side took
  std::map<uint32_t, uint16_t> sfu_sent_sequence_;  // the latest sequence number per SSRC
  std::map<uint32_t, std::pair<uint16_t, uint32_t>> built_sequence_;  // per SSRC: sequence, timestamp
  uint16_t transport_sequence_ = 0;
};

std::shared_ptr<const dtls::Certificate> certificate(uint64_t seed) {
  SeededRandom random(seed);
  return std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(random, 1'800'000'000));
}

std::unique_ptr<World> World::bring_up(bool simulcast) {
  static const auto browser_certificate = certificate(1);
  static const auto sfu_certificate = certificate(2);
  const uint64_t pairs = ++g_stats.pairs;
  EngineConfig browser_config = engine_defaults();
  browser_config.random = std::make_shared<SeededRandom>(10 + pairs);
  EngineConfig sfu_config = engine_defaults();
  sfu_config.random = std::make_shared<SeededRandom>(100000 + pairs);
  std::unique_ptr<World> world(
      new World(EngineConnection::build_with_certificate(browser_config, browser_certificate),
                EngineConnection::build_with_certificate(sfu_config, sfu_certificate), simulcast));
  if (!world->connect() || !world->sfu_offers_own_media()) {
    std::fprintf(stderr, "connected_engine_fuzz: the pair did not come up\n");
    std::abort();
  }
  world->learn_media();
  return world;
}

bool World::connect() {
  if (!browser_.connection.add_host_candidate(browser_.address.ip, browser_.address.port, Transport::Udp) ||
      !sfu_.connection.add_host_candidate(sfu_.address.ip, sfu_.address.port, Transport::Udp))
    return false;
  ChangeSet changes = browser_.connection.open_changes();
  browser_.connection.add_send_media(changes, MediaKind::Audio, Direction::SendRecv, "s", std::nullopt, {});
  std::vector<Rid> layers;
  if (simulcast_)
    for (const char* rid : {"h", "q", "f"}) layers.push_back(*Rid::from(rid));
  browser_.connection.add_send_media(changes, MediaKind::Video, Direction::SendRecv, "s", std::nullopt, layers);
  browser_.connection.add_channel(changes);
  auto offer = browser_.connection.make_offer(std::move(changes));
  if (!offer) return false;
  auto parsed_offer = parse_description(offer->first.to_sdp_string());
  if (!parsed_offer) return false;
  auto answer = sfu_.connection.answer_offer(*parsed_offer);
  if (!answer) return false;
  auto parsed_answer = parse_description(answer->to_sdp_string());
  if (!parsed_answer || !browser_.connection.complete_offer(std::move(offer->second), *parsed_answer)) return false;

  const Instant give_up = fake_now() + 20s;
  while (!(browser_.established && sfu_.established)) {
    if (fake_now() > give_up || !alive()) return false;
    run_until(fake_now() + 10ms);
  }
  auto channel = browser_.connection.open_channel("fuzz");
  if (!channel) return false;
  browser_.channel = *channel;
  while (!browser_.connection.channel_is_open(*channel)) {
    if (fake_now() > give_up || !alive()) return false;
    run_until(fake_now() + 10ms);
  }
  return true;
}

bool World::sfu_offers_own_media() {
  EngineConnection& sfu = sfu_.connection;
  ChangeSet changes = sfu.open_changes();
  sfu.add_send_media(changes, MediaKind::Audio, Direction::SendOnly, "own", std::nullopt, {});
  sfu.add_send_media(changes, MediaKind::Video, Direction::SendOnly, "own", std::nullopt, {});
  auto offer = sfu.make_offer(std::move(changes));
  if (!offer) return false;
  auto parsed_offer = parse_description(offer->first.to_sdp_string());
  if (!parsed_offer) return false;
  auto answer = browser_.connection.answer_offer(*parsed_offer);
  if (!answer) return false;
  auto parsed_answer = parse_description(answer->to_sdp_string());
  if (!parsed_answer || !sfu.complete_offer(std::move(offer->second), *parsed_answer)) return false;
  run_until(fake_now() + 100ms);
  return alive();
}

void World::learn_media() {
  const auto& sfu_codecs = sfu_.connection.state().negotiation.codecs;
  auto numbers = [&](const negotiation::NegotiatedMedia& media) {
    std::vector<uint8_t> out;
    for (uint8_t pt : media.payload_types) {
      out.push_back(pt);
      for (const auto& codec : sfu_codecs)
        if (codec.payload_type == pt && codec.rtx_payload_type) out.push_back(*codec.rtx_payload_type);
    }
    return out;
  };
  for (const auto& media : browser_.connection.state().negotiation.media) {
    if (!media.is_rtp() || !media.own || !media.send) continue;
    browser_media_.push_back({media.mid, media.media_kind(), media.send->ssrc, media.send->rtx_ssrc, {}});
  }
  for (const auto& media : sfu_.connection.state().negotiation.media) {
    if (!media.is_rtp()) continue;
    if (extensions_.empty()) extensions_ = media.extensions;
    for (auto& own : browser_media_)
      if (own.mid == media.mid) own.payload_types = numbers(media);
    if (media.own && media.send)
      sfu_media_.push_back({media.mid, media.media_kind(), media.send->ssrc, media.send->rtx_ssrc, numbers(media)});
  }
  if (browser_media_.size() != 2 || sfu_media_.size() != 2 || extensions_.empty()) {
    std::fprintf(stderr, "connected_engine_fuzz: %zu browser media, %zu own media, %zu extensions\n",
                 browser_media_.size(), sfu_media_.size(), extensions_.size());
    std::abort();
  }
}

// ---- the network -----------------------------------------------------------------------------

void World::drain(Side& side, bool from_sfu) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto out = side.connection.next_output();
    if (!out) return;
    if (auto* wake = std::get_if<WakeAt>(&*out)) {
      side.wake = wake->time;
      return;
    }
    if (auto* datagram = std::get_if<SendDatagram>(&*out)) {
      if (from_sfu) {
        ++g_stats.sfu_datagrams;
        note_sent_by_sfu(datagram->data);
      } else {
        sent_by_browser_.push_back(datagram->data);
        if (sent_by_browser_.size() > 32) sent_by_browser_.pop_front();
      }
      net_.push_back({fake_now() + 1ms, !from_sfu, std::move(datagram->data)});
      continue;
    }
    const auto& event = std::get<EngineEvent>(*out);
    if (std::holds_alternative<ConnectionEstablished>(event)) side.established = true;
    if (from_sfu) {
      g_stats.samples += std::holds_alternative<MediaSample>(event);
      g_stats.keyframe_requests += std::holds_alternative<KeyframeRequested>(event);
      g_stats.channel_messages += std::holds_alternative<ChannelMessage>(event);
    }
  }
  std::fprintf(stderr, "connected_engine_fuzz: a connection never asked to be woken\n");
  std::abort();
}

// The sequence numbers of the sfu side's media, so that NACKs can name packets it sent. The
// RTP header stays readable under SRTP.
void World::note_sent_by_sfu(ByteView datagram) {
  if (datagram.size() < 12 || (datagram[0] >> 6) != 2 || ((datagram[1] & 0x7F) >= 64 && (datagram[1] & 0x7F) < 96))
    return;
  sfu_sent_sequence_[load_be32(datagram, 8)] = load_be16(datagram, 2);
}

void World::feed_sfu(const SocketAddr& source, ByteView datagram) {
  auto contents = parse_datagram(datagram);
  if (!contents) return;
  Receive input{fake_now(), Transport::Udp, source, SFU_ADDRESS, *contents};
  if (!sfu_.connection.accepts_datagram(input)) return;
  g_sfu_sctp_packets = &sfu_sctp_packets_;
  (void)sfu_.connection.feed_datagram(input);
  g_sfu_sctp_packets = nullptr;
}

void World::feed_browser(ByteView datagram) {
  auto contents = parse_datagram(datagram);
  if (!contents) return;
  Receive input{fake_now(), Transport::Udp, SFU_ADDRESS, BROWSER_ADDRESS, *contents};
  if (browser_.connection.accepts_datagram(input)) (void)browser_.connection.feed_datagram(input);
}

void World::run_until(Instant end) {
  for (int guard = 0; guard < 100000; ++guard) {
    drain(browser_, false);
    drain(sfu_, true);
    Instant next = std::min(browser_.wake, sfu_.wake);
    for (const auto& f : net_) next = std::min(next, f.due);
    if (next > end) break;
    if (next > fake_now()) fake_now() = next;
    while (!net_.empty() && net_.front().due <= fake_now()) {
      Flight f = std::move(net_.front());
      net_.pop_front();
      if (f.to_sfu) {
        feed_sfu(BROWSER_ADDRESS, f.data);
      } else {
        feed_browser(f.data);
      }
    }
    for (Side* side : {&browser_, &sfu_}) {
      if (side->wake <= fake_now()) {
        side->wake = Instant::max();
        g_sfu_sctp_packets = side == &sfu_ ? &sfu_sctp_packets_ : nullptr;
        (void)side->connection.feed_timeout(fake_now());
        g_sfu_sctp_packets = nullptr;
      }
    }
  }
  if (end > fake_now()) fake_now() = end;
  drain(browser_, false);
  drain(sfu_, true);
}

// Delivers what is in flight and what it answers, a few milliseconds' worth.
void World::settle() { run_until(fake_now() + 3ms); }

// ---- what the input sends -------------------------------------------------------------------

void World::protect_and_feed(ByteView plain, bool rtcp) {
  auto* stack = browser_.connection.state().stack.get();
  if (!stack) return;
  auto& srtp = fuzz_access::srtp_out_of(*stack);
  if (!srtp) return;
  Bytes out(plain.size() + 64);
  auto n = rtcp ? srtp->protect_rtcp(plain, out) : srtp->protect_rtp(plain, out);
  if (!n) return;
  out.resize(*n);
  ++g_stats.protected_packets;
  feed_sfu(BROWSER_ADDRESS, out);
}

uint32_t World::pick_remote_ssrc(uint8_t choice, Reader& in) {
  const MediaInfo& media = browser_media_[choice & 1];
  switch (choice >> 1 & 3) {
    case 0: return media.ssrc;
    case 1: return media.rtx_ssrc.value_or(media.ssrc);
    case 2: return 0x1000 + (choice >> 3);  // unannounced: placed by MID or payload type
    default: return in.be32();
  }
}

uint32_t World::pick_own_ssrc(uint8_t choice, Reader& in) {
  const MediaInfo& media = sfu_media_[choice & 1];
  switch (choice >> 1 & 3) {
    case 0: return media.ssrc;
    case 1: return media.rtx_ssrc.value_or(media.ssrc);
    case 2: return browser_media_[choice >> 3 & 1].ssrc;
    default: return in.be32();
  }
}

// Header fields from five bytes: SSRC, payload type, flags (marker, extensions), sequence and
// timestamp steps from the last packet built for the SSRC; the rest of the body is the payload.
Bytes World::build_rtp(Reader& in) {
  const uint8_t ssrc_choice = in.byte(), pt_choice = in.byte(), flags = in.byte();
  const int8_t sequence_step = static_cast<int8_t>(in.byte());
  const uint8_t timestamp_step = in.byte();
  rtp::RtpHeader header;
  header.ssrc = pick_remote_ssrc(ssrc_choice, in);
  const MediaInfo& media = browser_media_[(flags & 0x20 ? 1 : 0) ^ (ssrc_choice & 1)];
  const auto& pts = browser_media_[ssrc_choice & 1].payload_types;
  header.payload_type = pt_choice < 0x80 && !pts.empty() ? pts[pt_choice % pts.size()] : pt_choice & 0x7F;
  header.marker = flags & 1;
  auto [state, fresh] = built_sequence_.try_emplace(header.ssrc, uint16_t(1000 + header.ssrc), 0u);
  auto& [sequence, timestamp] = state->second;
  if (!fresh) {
    sequence = static_cast<uint16_t>(sequence + (sequence_step == 0 ? 1 : sequence_step));
    timestamp += uint32_t{timestamp_step} * 90;
  }
  header.sequence = sequence;
  header.timestamp = timestamp;

  auto id_of = [&](std::string_view uri) -> uint8_t {
    for (const auto& [id, u] : extensions_)
      if (u == uri) return id;
    return 0;
  };
  static const char* const RIDS[] = {"h", "q", "f", "0"};
  uint8_t transport_sequence[2] = {};
  store_be16(std::span<uint8_t>(transport_sequence), 0, transport_sequence_++);
  std::vector<rtp::HeaderExtension> extensions;
  const std::string_view mid = media.mid.view();
  const std::string_view rid = RIDS[flags >> 6];
  if (flags & 2) extensions.push_back({id_of(EXT_MID), {reinterpret_cast<const uint8_t*>(mid.data()), mid.size()}});
  if (flags & 4) extensions.push_back({id_of(EXT_TRANSPORT_CC), transport_sequence});
  if (flags & 8)
    extensions.push_back({id_of(EXT_RTP_STREAM_ID), {reinterpret_cast<const uint8_t*>(rid.data()), rid.size()}});
  if (flags & 0x10)
    extensions.push_back(
        {id_of(EXT_REPAIRED_RTP_STREAM_ID), {reinterpret_cast<const uint8_t*>(rid.data()), rid.size()}});
  std::erase_if(extensions, [](const rtp::HeaderExtension& e) { return e.id == 0; });

  const ByteView payload = in.rest();
  Bytes packet(rtp::rtp_header_size(extensions) + payload.size());
  const size_t header_size = rtp::write_rtp_header(packet, header, extensions);
  if (header_size == 0) return {};
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(header_size));
  return packet;
}

Bytes World::build_rtcp(Reader& in) {
  Bytes out;
  const int count = 1 + in.byte() % 3;
  for (int i = 0; i < count && !in.done(); ++i) {
    const uint8_t type = in.byte();
    const uint32_t sender = pick_remote_ssrc(in.byte(), in);
    switch (type % 9) {
      case 0: {
        rtcp::SenderReport report;
        report.sender_ssrc = sender;
        report.ntp_time = uint64_t{in.be32()} << 32 | in.be32();
        report.rtp_timestamp = in.be32();
        report.packet_count = in.be16();
        report.octet_count = in.be32();
        for (int blocks = in.byte() % 3; blocks > 0; --blocks)
          report.reports.push_back({pick_own_ssrc(in.byte(), in), in.byte(), static_cast<int8_t>(in.byte()),
                                    in.be32(), in.be16(), in.be32(), in.be32()});
        report.serialize(out);
        break;
      }
      case 1: {
        rtcp::ReceiverReport report;
        report.sender_ssrc = sender;
        for (int blocks = in.byte() % 3; blocks > 0; --blocks)
          report.reports.push_back({pick_own_ssrc(in.byte(), in), in.byte(), static_cast<int8_t>(in.byte()),
                                    in.be32(), in.be16(), in.be32(), in.be32()});
        report.serialize(out);
        break;
      }
      case 2: {
        rtcp::Sdes sdes;
        const ByteView name = in.take(in.byte() % 32);
        sdes.chunks.push_back({sender, std::string(name.begin(), name.end())});
        sdes.serialize(out);
        break;
      }
      case 3: {
        rtcp::Bye bye;
        bye.ssrcs.push_back(sender);
        bye.serialize(out);
        break;
      }
      case 4: {
        // Near what the sfu side sent on that SSRC, so that the send buffers answer.
        rtcp::Nack nack;
        nack.sender_ssrc = sender;
        nack.media_ssrc = pick_own_ssrc(in.byte(), in);
        const auto sent = sfu_sent_sequence_.find(nack.media_ssrc);
        const uint16_t last = sent != sfu_sent_sequence_.end() ? sent->second : in.be16();
        for (int lost = 1 + in.byte() % 8; lost > 0; --lost) nack.lost.push_back(static_cast<uint16_t>(last - in.byte()));
        nack.serialize(out);
        break;
      }
      case 5: {
        rtcp::Pli pli;
        pli.sender_ssrc = sender;
        pli.media_ssrc = pick_own_ssrc(in.byte(), in);
        pli.serialize(out);
        break;
      }
      case 6: {
        rtcp::Fir fir;
        fir.sender_ssrc = sender;
        for (int entries = 1 + in.byte() % 2; entries > 0; --entries)
          fir.entries.push_back({pick_own_ssrc(in.byte(), in), in.byte()});
        fir.serialize(out);
        break;
      }
      case 7: {
        rtcp::Remb remb;
        remb.sender_ssrc = sender;
        remb.bitrate_bps = in.be32();
        remb.ssrcs.push_back(pick_own_ssrc(in.byte(), in));
        remb.serialize(out);
        break;
      }
      default: {
        const uint32_t media = pick_own_ssrc(in.byte(), in);
        const uint16_t base = in.be16();
        const auto reference = static_cast<int32_t>(in.be32() & 0x7FFFFF);
        const uint8_t feedback_count = in.byte();
        std::vector<rtcp::TransportFeedback::Packet> packets;
        for (int count = in.byte() % 24; count > 0; --count) {
          const uint8_t status = in.byte();
          packets.push_back({0, (status & 1) != 0, static_cast<int8_t>(status) * 4});
        }
        rtcp::TransportFeedback::reporting(sender, media, base, reference, feedback_count, packets).serialize(out);
        break;
      }
    }
  }
  return out;
}

// RFC 4960 §6.8: the CRC32c is computed with the checksum field zeroed.
void fix_sctp_checksum(Bytes& packet) {
  if (packet.size() < 12) return;
  std::memset(packet.data() + 8, 0, 4);
  const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

void World::send_sctp(uint8_t choice, ByteView body, bool xor_in) {
  const auto& received = sfu_sctp_packets_;
  auto* stack = browser_.connection.state().stack.get();
  if (received.empty() || !stack) return;
  auto& dtls = fuzz_access::dtls_of(*stack);
  if (!dtls || !dtls->is_connected()) return;
  const Bytes& original = received[choice % received.size()];
  Bytes packet;
  if (xor_in) {
    // Pairs of (offset, value) xored into a packet the sfu side took.
    packet = original;
    for (size_t i = 0; i + 1 < body.size(); i += 2) packet[body[i] % packet.size()] ^= body[i + 1];
  } else {
    // The real common header (ports, verification tag), then chunks of the input's making.
    packet.assign(original.begin(), original.begin() + 12);
    packet.insert(packet.end(), body.begin(), body.end());
  }
  fix_sctp_checksum(packet);
  if (!dtls->send_application_data(packet)) return;
  ++g_stats.sctp_sent;
  while (auto datagram = dtls->poll_datagram()) feed_sfu(BROWSER_ADDRESS, *datagram);
}

void World::write_sample(Side& side, std::vector<MediaInfo>& media_list, Reader& in) {
  MediaInfo& media = media_list[in.byte() & 1];
  const uint8_t pt_choice = in.byte(), step = in.byte();
  const ByteView payload = in.body();
  auto writer = side.connection.sample_writer(media.mid);
  if (!writer) return;
  const auto params = writer->payload_params();
  if (params.empty()) return;
  const CodecParams& codec = params[pt_choice % params.size()];
  const uint8_t pt = pt_choice & 0x80 && !media.payload_types.empty()
                         ? media.payload_types[pt_choice % media.payload_types.size()]
                         : codec.payload_type;
  media.ticks += uint64_t{step} * (codec.clock_rate ? codec.clock_rate / 100 : 900);
  (void)writer->write_sample(pt, fake_now(), SampleTime{media.ticks, codec.clock_rate ? codec.clock_rate : 90000},
                             Bytes(payload.begin(), payload.end()));
}

enum Op : uint8_t {
  RAW,
  STRANGER,
  RTP,
  BUILT_RTP,
  RTCP,
  BUILT_RTCP,
  SCTP_XOR,
  SCTP_CHUNKS,
  REPLAY,
  TIME,
  SFU_SAMPLE,
  SFU_KEYFRAME,
  BROWSER_SAMPLE,
  CHANNEL,
  OPS,
};

void World::run(ByteView input) {
  Reader in(input);
  for (int records = 0; records < 256 && !in.done() && alive(); ++records) {
    const uint8_t op = in.byte() % OPS;
    switch (op) {
      case RAW: feed_sfu(BROWSER_ADDRESS, in.body()); break;
      case STRANGER: feed_sfu(STRANGER_ADDRESS, in.body()); break;
      case RTP: protect_and_feed(in.body(), false); break;
      case BUILT_RTP: {
        Reader fields(in.body());
        const Bytes packet = build_rtp(fields);
        if (!packet.empty()) protect_and_feed(packet, false);
        break;
      }
      case RTCP: protect_and_feed(in.body(), true); break;
      case BUILT_RTCP: {
        Reader fields(in.body());
        const Bytes packet = build_rtcp(fields);
        if (!packet.empty()) protect_and_feed(packet, true);
        break;
      }
      case SCTP_XOR:
      case SCTP_CHUNKS: {
        const uint8_t choice = in.byte();
        send_sctp(choice, in.body(), op == SCTP_XOR);
        break;
      }
      case REPLAY: {
        const uint8_t choice = in.byte();
        const ByteView flips = in.body();
        if (sent_by_browser_.empty()) break;
        Bytes datagram = sent_by_browser_[choice % sent_by_browser_.size()];
        for (size_t i = 0; i + 1 < flips.size() && !datagram.empty(); i += 2)
          datagram[flips[i] % datagram.size()] ^= flips[i + 1];
        feed_sfu(BROWSER_ADDRESS, datagram);
        break;
      }
      case TIME: {
        const uint8_t step = in.byte();
        // Mostly milliseconds; a few values jump seconds ahead, past consent and retransmission
        // timeouts, which costs a run far more.
        run_until(fake_now() + (step < 250 ? Duration(std::chrono::milliseconds(step))
                                           : Duration(std::chrono::seconds(5 * (step - 249)))));
        break;
      }
      case SFU_SAMPLE: write_sample(sfu_, sfu_media_, in); break;
      case SFU_KEYFRAME: {
        const uint8_t choice = in.byte();
        static const char* const RIDS[] = {"h", "q", "f", "0"};
        auto writer = sfu_.connection.sample_writer(browser_media_[choice & 1].mid);
        // The sfu side has no writer on a receive-only media; its requests go through its own
        // media's writer too, which names the same connection.
        if (!writer) writer = sfu_.connection.sample_writer(sfu_media_[choice & 1].mid);
        std::optional<Rid> rid;
        if (choice & 4) rid = Rid::from(RIDS[choice >> 3 & 3]);
        if (writer) (void)writer->ask_keyframe(rid, choice & 2 ? KeyframeKind::Fir : KeyframeKind::Pli);
        break;
      }
      case BROWSER_SAMPLE: write_sample(browser_, browser_media_, in); break;
      case CHANNEL: {
        const bool binary = in.byte() & 1;
        const ByteView body = in.body();
        if (!browser_.channel) break;
        if (binary) {
          (void)browser_.connection.send_binary(*browser_.channel, body);
        } else {
          (void)browser_.connection.send_text(*browser_.channel,
                                              std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        }
        break;
      }
    }
    drain(browser_, false);
    drain(sfu_, true);
  }
  settle();
}

}  // namespace

// Two libFuzzer defaults cost this target most of its time, since every input leaves the pair's
// memory changed: the leak check after each such input (a full heap scan) and the entropic
// schedule's bookkeeping over its tens of thousands of features. Off, it runs about eight times
// as many inputs and covers more in the same minute. Leaks still show: the pair is torn down
// every VORN_FUZZ_INPUTS_PER_PAIR inputs, so what it leaked is unreachable at the exit check.
// Flags given on the command line come later and win.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char detect_leaks[] = "-detect_leaks=0", entropic[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), {detect_leaks, entropic});
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t inputs_per_pair = [] {
    const char* text = std::getenv("VORN_FUZZ_INPUTS_PER_PAIR");
    const long n = text ? std::atol(text) : 0;
    return n > 0 ? static_cast<size_t>(n) : size_t{500};
  }();
  // The input's first byte picks the pair: from 0x80, the one whose browser side sends simulcast.
  const bool simulcast = size > 0 && data[0] >= 0x80;
  static std::unique_ptr<World> worlds[2];
  static size_t inputs[2] = {0, 0};
  std::unique_ptr<World>& world = worlds[simulcast];
  if (!world || !world->alive() || inputs[simulcast] >= inputs_per_pair) {
    world.reset();
    world = World::bring_up(simulcast);
    inputs[simulcast] = 0;
  }
  ++inputs[simulcast];
  world->run(ByteView(data, size));
  return 0;
}
