// One engine connection on a real UDP socket, for browser tests: the smallest program that
// answers a browser and keeps the connection running, so ICE, DTLS, the data channel and the
// media path can be checked against a real Chromium without the rest of the SFU.
//
//   engine_peer [--timeout <seconds>] [--echo]
//
// Output on stdout, one line each:
//   "port <n>"                      first: the UDP port bound on 127.0.0.1
//   the answer SDP, then "."        after the offer was read from stdin (lines, then ".")
//   "event <name> ..."              each engine event, e.g. "event IceStateChanged Connected",
//                                   "event ChannelOpened 1 chat", "event ChannelMessage 1 text hi",
//                                   "event ChannelMessage 1 binary <length>" (text payloads escape
//                                   \, CR and LF as \\, \r, \n)
//   "opened <id> <label>"           the reply to an "open" command
//   "alive false"                   once the connection stops being alive
//   "send-failed <debug>"           an echo or a "send" command the engine refused
//   "error <debug>"                 the engine failed; exit status 1
//   "timeout"                       the time limit passed; exit status 3
//
// Every message received on a data channel is sent back on it, text as text and binary as
// binary, prefixed with the bytes of "echo:". Commands on stdin once the answer is out:
// "send <channel> <text>", "open <label>" (the engine opens a channel), "quit" (exit 0); the end
// of stdin counts as "quit".
//
// With --echo the browser's media come back to it. Once the answer is out, every media the
// browser sends (MediaAnnounced) gets a send-only media of its own in one offer of the engine,
// all of them in the media stream "echo":
//   the offer SDP (its first line "v=0"), then "."
// The browser's answer is read from stdin (lines, then "."; "quit" still quits) and applied:
//   "echoing <browser mid> <own mid> <audio|video>"   for each media, once the answer is applied
// From then on every received sample is written back on the own media with the payload type
// that matches its codec, and a key-frame request for an own media is asked of the browser's:
//   "echo-written <browser mid> <own mid> <payload type>"   the first write accepted
//   "echo-refused <browser mid> <debug>"                     the first write refused
//   "keyframe-refused <browser mid> <debug>"                 each request the engine refused
//   "echo-count <browser mid> written <n> refused <n> early <n>"   each media, at "quit";
//                                   early: samples that came before the answer was applied
// The command "rtcp-counts" prints the RTCP the browser sent, as the engine parsed it:
//   "rtcp-counts sr <n> rr <n> sdes <n> bye <n> nack <n> pli <n> fir <n> remb <n> tf <n> unparsed <n>"
//
// With VORN_DUMP_TRAFFIC=<dir> the first received datagrams of each kind are written there as
// they came (<pid>-datagram-<kind>-<n>.bin), and the first SRTP and SRTCP packets once decrypted
// (<pid>-rtp-<n>.bin, <pid>-rtcp-<n>.bin): seeds for the fuzz targets, from a real browser's
// traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/connection_state.h"
#include "engine/core/datagram.h"
#include "engine/engine_connection.h"
#include "engine/media/media_session.h"
#include "engine/srtp/srtp_context.h"
#include "engine/sdp/payload_match.h"
#include "engine/sdp/session_description.h"

// The SRTP keys for VORN_DUMP_TRAFFIC come from DTLS itself.
#include "exported_keying_material.h"

namespace {

namespace engine = vorn::engine;
using Clock = std::chrono::steady_clock;

// Writes what VORN_DUMP_TRAFFIC asks for; does nothing without it.
class TrafficDump {
 public:
  TrafficDump() {
    if (const char* dir = std::getenv("VORN_DUMP_TRAFFIC")) dir_ = std::string(dir) + "/" + std::to_string(::getpid());
  }

  void received(const engine::EngineConnection& connection, const engine::DatagramContents& contents) {
    if (dir_.empty()) return;
    const auto kind = static_cast<size_t>(contents.kind);
    if (kind < raw_written_.size() && raw_written_[kind] < MAX_RAW)
      write("datagram-" + std::to_string(kind) + "-" + std::to_string(raw_written_[kind]++), contents.bytes);
    const bool rtp = contents.kind == engine::DatagramKind::Rtp;
    if (!rtp && contents.kind != engine::DatagramKind::Rtcp) return;
    if (!srtp_ && !make_context(connection)) return;
    engine::Bytes plain(contents.bytes.size());
    auto n = rtp ? srtp_->unprotect_rtp(contents.bytes, plain) : srtp_->unprotect_rtcp(contents.bytes, plain);
    if (!n) return;
    size_t& written = rtp ? rtp_written_ : rtcp_written_;
    if (written >= (rtp ? MAX_RTP : MAX_RTCP)) return;
    write((rtp ? "rtp-" : "rtcp-") + std::to_string(written++), engine::ByteView(plain.data(), *n));
  }

 private:
  static constexpr size_t MAX_RAW = 8, MAX_RTP = 400, MAX_RTCP = 60;

  // The remote side's write keys (RFC 5764 §4.2: client key, server key, client salt, server salt).
  bool make_context(const engine::EngineConnection& connection) {
    const auto& role = connection.state().transport.dtls_role;
    if (exported_material().empty() || !role) return false;
    const auto& m = exported_material().back();
    const size_t key = engine::srtp::MASTER_KEY_LEN;
    const auto profile = m.size() == 2 * (key + 12) ? engine::srtp::SrtpProfile::AeadAes128Gcm
                                                    : engine::srtp::SrtpProfile::Aes128CmHmacSha1_80;
    const size_t salt = engine::srtp::master_salt_len(profile);
    if (m.size() != 2 * (key + salt)) return false;
    const bool remote_is_client = *role == engine::DtlsRole::Server;
    const size_t key_at = remote_is_client ? 0 : key, salt_at = 2 * key + (remote_is_client ? 0 : salt);
    auto context = engine::srtp::SrtpContext::create(profile, engine::ByteView(m.data() + key_at, key),
                                                     engine::ByteView(m.data() + salt_at, salt));
    if (!context) return false;
    srtp_.emplace(std::move(*context));
    return true;
  }

  void write(const std::string& name, engine::ByteView bytes) const {
    if (FILE* f = std::fopen((dir_ + "-" + name + ".bin").c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }

  std::string dir_;
  std::optional<engine::srtp::SrtpContext> srtp_;
  std::array<size_t, 8> raw_written_{};
  size_t rtp_written_ = 0, rtcp_written_ = 0;
};

// Lines from a file descriptor without stdio buffering, so that poll() on the descriptor
// tells the truth about what is left to read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next complete line (without CR LF) if one is buffered.
  std::optional<std::string> take_line() {
    const size_t newline = buffer_.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Reads what is available; false at end of input or on error.
  bool fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // Blocks until a whole line is there; none at end of input.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto line = take_line()) return line;
      if (!fill()) return std::nullopt;
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void say(std::string_view line) { std::cout << line << "\n" << std::flush; }

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string_view ice_state_name(engine::IceConnectionState state) {
  switch (state) {
    case engine::IceConnectionState::New: return "New";
    case engine::IceConnectionState::Checking: return "Checking";
    case engine::IceConnectionState::Connected: return "Connected";
    case engine::IceConnectionState::Completed: return "Completed";
    case engine::IceConnectionState::Failed: return "Failed";
    case engine::IceConnectionState::Disconnected: return "Disconnected";
    case engine::IceConnectionState::Closed: return "Closed";
  }
  return "?";
}

std::string_view direction_name(engine::Direction direction) {
  switch (direction) {
    case engine::Direction::SendRecv: return "sendrecv";
    case engine::Direction::SendOnly: return "sendonly";
    case engine::Direction::RecvOnly: return "recvonly";
    case engine::Direction::Inactive: return "inactive";
  }
  return "?";
}

std::string_view kind_name(engine::MediaKind kind) { return kind == engine::MediaKind::Audio ? "audio" : "video"; }

// A media the browser sends and the own send-only media that carries it back (--echo).
struct EchoedMedia {
  engine::Mid browser_mid;
  engine::MediaKind kind = engine::MediaKind::Audio;
  std::optional<engine::Rid> layer;  // of a simulcast sender, the one layer echoed (its first)
  std::optional<engine::Mid> own_mid;  // once offered
  bool negotiated = false;             // once the browser's answer is applied
  uint64_t written = 0;
  uint64_t refused = 0;
  uint64_t early = 0;
};

class Peer {
 public:
  Peer(engine::EngineConnection connection, int socket, engine::SocketAddr local, bool echo)
      : connection_(std::move(connection)), socket_(socket), local_(local), echo_(echo) {}

  // Polls outputs until the engine asks to be woken; false when the engine failed.
  bool drain() {
    if (!connection_.is_alive()) return report_alive();
    for (;;) {
      auto output = connection_.next_output();
      if (!output) return fail(output.error());
      if (auto* wake = std::get_if<engine::WakeAt>(&*output)) {
        wake_ = wake->time;
        return report_alive();
      }
      if (auto* datagram = std::get_if<engine::SendDatagram>(&*output)) {
        send(*datagram);
        continue;
      }
      on_event(std::get<engine::EngineEvent>(std::move(*output)));
    }
  }

  bool receive_ready() {
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket_, buffer_, sizeof buffer_, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // EAGAIN: nothing more queued
      }
      if (!connection_.is_alive()) continue;
      auto source = engine::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
      if (!source) continue;
      auto contents = engine::parse_datagram(engine::ByteView(buffer_, static_cast<size_t>(n)));
      if (!contents) continue;
      engine::Receive input{Clock::now(), engine::Transport::Udp, *source, local_, *contents};
      if (!connection_.accepts_datagram(input)) continue;
      dump_.received(connection_, *contents);
      if (auto fed = connection_.feed_datagram(input); !fed) return fail(fed.error());
      if (!drain()) return false;
    }
  }

  bool tick() {
    if (!connection_.is_alive()) return true;
    const auto now = Clock::now();
    if (now < wake_) return true;
    if (auto fed = connection_.feed_timeout(now); !fed) return fail(fed.error());
    return drain();
  }

  void send_text(uint16_t channel, std::string_view text) {
    if (auto sent = connection_.send_text(channel, text); !sent) say("send-failed " + sent.error().debug());
  }

  void open_channel(std::string_view label) {
    auto opened = connection_.open_channel(label);
    if (!opened) {
      say("send-failed " + opened.error().debug());
      return;
    }
    say("opened " + std::to_string(*opened) + " " + std::string(label));
  }

  engine::Instant wake() const { return connection_.is_alive() ? wake_ : engine::Instant::max(); }

  bool awaiting_answer() const { return pending_offer_.has_value(); }

  // With --echo: an offer of send-only media for the browser's media that have none yet; none
  // when there is nothing to offer or an offer already waits for its answer.
  std::optional<std::string> echo_offer() {
    if (!echo_ || pending_offer_) return std::nullopt;
    engine::ChangeSet changes = connection_.open_changes();
    bool added = false;
    for (auto& media : echoed_) {
      if (media.own_mid) continue;
      media.own_mid = connection_.add_send_media(changes, media.kind, engine::Direction::SendOnly, "echo",
                                                 std::nullopt, {});
      added = true;
    }
    if (!added) return std::nullopt;
    auto made = connection_.make_offer(std::move(changes));
    if (!made) return std::nullopt;
    pending_offer_ = std::move(made->second);
    std::string text = made->first.to_sdp_string();
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    return text;
  }

  // Applies the browser's answer to the echo offer; false when the engine failed.
  bool complete_echo(const std::string& answer_text) {
    auto answer = engine::parse_description(answer_text);
    if (!answer) return fail(answer.error());
    auto pending = std::move(*pending_offer_);
    pending_offer_.reset();
    if (auto completed = connection_.complete_offer(std::move(pending), *answer); !completed)
      return fail(completed.error());
    for (auto& media : echoed_) {
      if (!media.own_mid || media.negotiated) continue;
      media.negotiated = true;
      say("echoing " + media.browser_mid.str() + " " + media.own_mid->str() + " " + std::string(kind_name(media.kind)));
    }
    return drain();
  }

  void report_rtcp_counts() const {
    engine::media::RtcpCounters c;
    if (const auto& media = connection_.state().media) c = media->rtcp_counters();
    say("rtcp-counts sr " + std::to_string(c.sender_reports) + " rr " + std::to_string(c.receiver_reports) + " sdes " +
        std::to_string(c.sdes) + " bye " + std::to_string(c.bye) + " nack " + std::to_string(c.nack) + " pli " +
        std::to_string(c.pli) + " fir " + std::to_string(c.fir) + " remb " + std::to_string(c.remb) + " tf " +
        std::to_string(c.transport_feedback) + " unparsed " + std::to_string(c.unparsed));
  }

  void report_echo_counts() const {
    for (const auto& media : echoed_)
      say("echo-count " + media.browser_mid.str() + " written " + std::to_string(media.written) + " refused " +
          std::to_string(media.refused) + " early " + std::to_string(media.early));
  }

 private:
  EchoedMedia* echoed_by_browser_mid(const engine::Mid& mid) {
    for (auto& media : echoed_)
      if (media.browser_mid == mid) return &media;
    return nullptr;
  }

  EchoedMedia* echoed_by_own_mid(const engine::Mid& mid) {
    for (auto& media : echoed_)
      if (media.own_mid == mid) return &media;
    return nullptr;
  }

  // Writes a received sample back on the own media of its browser media, as the SFU forwards.
  void echo_sample(engine::MediaSample& sample) {
    EchoedMedia* media = echoed_by_browser_mid(sample.mid);
    if (!media) return;
    // One layer only: several layers on one outgoing stream would interleave their frames.
    if (sample.rid && media->layer && !(*sample.rid == *media->layer)) return;
    if (!media->negotiated) {
      ++media->early;
      return;
    }
    auto writer = connection_.sample_writer(*media->own_mid);
    if (!writer) return refuse(*media, "no sample writer for " + media->own_mid->str());
    const auto payload_type = engine::sdp::match_payload(writer->payload_params(), sample.params);
    if (!payload_type)
      return refuse(*media, "no payload type matches payload type " + std::to_string(sample.params.payload_type));
    auto written = writer->write_sample(*payload_type, sample.network_time, sample.time, std::move(sample.payload));
    if (!written) return refuse(*media, written.error().debug());
    if (media->written++ == 0)
      say("echo-written " + media->browser_mid.str() + " " + media->own_mid->str() + " " + std::to_string(*payload_type));
  }

  void refuse(EchoedMedia& media, const std::string& why) {
    if (media.refused++ == 0) say("echo-refused " + media.browser_mid.str() + " " + why);
  }

  // The receiving browser lost its picture: ask the sending browser (the same one) for a key frame.
  void relay_keyframe_request(const engine::KeyframeRequested& request) {
    const EchoedMedia* media = echoed_by_own_mid(request.mid);
    if (!media) return;
    auto writer = connection_.sample_writer(media->browser_mid);
    if (!writer) {
      say("keyframe-refused " + media->browser_mid.str() + " no sample writer");
      return;
    }
    if (auto asked = writer->ask_keyframe(media->layer, request.kind); !asked)
      say("keyframe-refused " + media->browser_mid.str() + " " + asked.error().debug());
  }

  void send(const engine::SendDatagram& datagram) {
    sockaddr_storage to{};
    const unsigned to_len = engine::to_sockaddr(datagram.destination, to);
    // A full socket buffer drops the datagram, as a network would.
    (void)::sendto(socket_, datagram.data.data(), datagram.data.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), to_len);
  }

  void on_event(engine::EngineEvent event) {
    std::visit(
        [&](auto&& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, engine::ConnectionEstablished>) {
            say("event ConnectionEstablished");
          } else if constexpr (std::is_same_v<T, engine::IceStateChanged>) {
            say("event IceStateChanged " + std::string(ice_state_name(ev.state)));
          } else if constexpr (std::is_same_v<T, engine::MediaAnnounced>) {
            say("event MediaAnnounced " + ev.mid.str() + (ev.kind == engine::MediaKind::Audio ? " audio " : " video ") +
                std::string(direction_name(ev.direction)));
            if (echo_ && !echoed_by_browser_mid(ev.mid)) {
              EchoedMedia media;
              media.browser_mid = ev.mid;
              media.kind = ev.kind;
              if (!ev.simulcast.empty()) media.layer = ev.simulcast.front();
              echoed_.push_back(media);
            }
          } else if constexpr (std::is_same_v<T, engine::MediaSample>) {
            // Only the first sample of each media and layer: media is frequent.
            const std::string key = ev.mid.str() + (ev.rid ? " " + ev.rid->str() : "");
            if (samples_[key]++ == 0) say("event MediaSample " + key + " " + std::to_string(ev.payload.size()));
            if (echo_) echo_sample(ev);
          } else if constexpr (std::is_same_v<T, engine::ChannelOpened>) {
            say("event ChannelOpened " + std::to_string(ev.id) + " " + ev.label);
          } else if constexpr (std::is_same_v<T, engine::ChannelMessage>) {
            if (ev.binary) {
              say("event ChannelMessage " + std::to_string(ev.id) + " binary " + std::to_string(ev.data.size()));
              engine::Bytes echo{'e', 'c', 'h', 'o', ':'};
              echo.insert(echo.end(), ev.data.begin(), ev.data.end());
              if (auto sent = connection_.send_binary(ev.id, echo); !sent) say("send-failed " + sent.error().debug());
            } else {
              const std::string_view text(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
              say("event ChannelMessage " + std::to_string(ev.id) + " text " + escaped(text));
              send_text(ev.id, "echo:" + std::string(text));
            }
          } else if constexpr (std::is_same_v<T, engine::ChannelClosed>) {
            say("event ChannelClosed " + std::to_string(ev.id));
          } else if constexpr (std::is_same_v<T, engine::KeyframeRequested>) {
            say("event KeyframeRequested " + ev.mid.str());
            if (echo_) relay_keyframe_request(ev);
          }
        },
        std::move(event));
  }

  bool report_alive() {
    if (!connection_.is_alive() && !reported_dead_) {
      reported_dead_ = true;
      say("alive false");
    }
    return true;
  }

  bool fail(const engine::EngineError& error) {
    say("error " + error.debug());
    return false;
  }

  engine::EngineConnection connection_;
  int socket_;
  engine::SocketAddr local_;
  engine::Instant wake_ = engine::Instant::max();
  bool reported_dead_ = false;
  std::map<std::string, uint64_t> samples_;
  bool echo_;
  std::vector<EchoedMedia> echoed_;
  std::optional<engine::PendingOffer> pending_offer_;
  uint8_t buffer_[65536];
  TrafficDump dump_;
};

}  // namespace

int main(int argc, char** argv) {
  double timeout_seconds = 60;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      timeout_seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--echo") {
      echo = true;
    } else {
      std::cerr << "usage: engine_peer [--timeout <seconds>] [--echo]\n";
      return 2;
    }
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    say(std::string("error socket: ") + std::strerror(errno));
    return 1;
  }
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind_addr.sin_port = 0;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    say(std::string("error bind: ") + std::strerror(errno));
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const auto local = engine::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound));
  if (!local) {
    say("error getsockname gave no address");
    return 1;
  }
  say("port " + std::to_string(local->port));

  LineReader input(STDIN_FILENO);
  std::string offer_text;
  for (;;) {
    auto line = input.read_line();
    if (!line) {
      say("error no offer on stdin");
      return 1;
    }
    if (*line == ".") break;
    offer_text += *line;
    offer_text += "\r\n";
  }
  auto offer = engine::parse_description(offer_text);
  if (!offer) {
    say("error " + offer.error().debug());
    return 1;
  }
  engine::EngineConnection connection = engine::EngineConnection::build(engine::engine_defaults());
  if (auto added = connection.add_host_candidate(local->ip, local->port, engine::Transport::Udp); !added) {
    say("error " + added.error().debug());
    return 1;
  }
  auto answer = connection.answer_offer(*offer);
  if (!answer) {
    say("error " + answer.error().debug());
    return 1;
  }
  std::string answer_text = answer->to_sdp_string();
  if (!answer_text.empty() && answer_text.back() != '\n') answer_text += "\r\n";
  std::cout << answer_text << ".\n" << std::flush;

  Peer peer(std::move(connection), sock, *local, echo);
  if (!peer.drain()) return 1;
  bool input_open = true;
  std::string echo_answer;
  for (;;) {
    if (auto offer = peer.echo_offer()) std::cout << *offer << ".\n" << std::flush;
    // Commands that arrived with earlier reads.
    while (auto line = input.take_line()) {
      if (*line == "quit") {
        peer.report_echo_counts();
        return 0;
      }
      if (peer.awaiting_answer()) {
        if (*line != ".") {
          echo_answer += *line;
          echo_answer += "\r\n";
          continue;
        }
        if (!peer.complete_echo(std::exchange(echo_answer, {}))) return 1;
      } else if (line->rfind("send ", 0) == 0) {
        const std::string rest = line->substr(5);
        const size_t space = rest.find(' ');
        const long channel = std::strtol(rest.substr(0, space).c_str(), nullptr, 10);
        peer.send_text(static_cast<uint16_t>(channel), space == std::string::npos ? "" : rest.substr(space + 1));
        if (!peer.drain()) return 1;
      } else if (*line == "rtcp-counts") {
        peer.report_rtcp_counts();
      } else if (line->rfind("open ", 0) == 0) {
        peer.open_channel(line->substr(5));
        if (!peer.drain()) return 1;
      }
    }
    if (!input_open) {
      peer.report_echo_counts();
      return 0;
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      say("timeout");
      return 3;
    }
    // Wake at the engine's time, but at least every 200 ms to notice the deadline.
    auto until = std::min({peer.wake(), deadline, now + std::chrono::milliseconds(200)});
    int wait_ms = 0;
    if (until > now)
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());

    pollfd fds[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      say(std::string("error poll: ") + std::strerror(errno));
      return 1;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) && !peer.receive_ready()) return 1;
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) input_open = input.fill();
    if (!peer.tick()) return 1;
  }
}
