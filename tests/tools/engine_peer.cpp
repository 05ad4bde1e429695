// One engine connection on a real UDP socket, for browser tests: the smallest program that
// answers a browser and keeps the connection running, so ICE, DTLS and the data channel can be
// checked against a real Chromium without the rest of the SFU.
//
//   engine_peer [--timeout <seconds>]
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <variant>

#include "engine/engine_connection.h"
#include "engine/sdp/session_description.h"
#include "engine/core/datagram.h"

namespace {

namespace engine = vorn::engine;
using Clock = std::chrono::steady_clock;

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

class Peer {
 public:
  Peer(engine::EngineConnection connection, int socket, engine::SocketAddr local)
      : connection_(std::move(connection)), socket_(socket), local_(local) {}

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

 private:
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
          } else if constexpr (std::is_same_v<T, engine::MediaSample>) {
            // Only the first sample of each media and layer: media is frequent.
            const std::string key = ev.mid.str() + (ev.rid ? " " + ev.rid->str() : "");
            if (samples_[key]++ == 0) say("event MediaSample " + key + " " + std::to_string(ev.payload.size()));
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
  uint8_t buffer_[65536];
};

}  // namespace

int main(int argc, char** argv) {
  double timeout_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      timeout_seconds = std::strtod(argv[++i], nullptr);
    } else {
      std::cerr << "usage: engine_peer [--timeout <seconds>]\n";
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

  Peer peer(std::move(connection), sock, *local);
  if (!peer.drain()) return 1;
  bool input_open = true;
  for (;;) {
    // Commands that arrived with earlier reads.
    while (auto line = input.take_line()) {
      if (*line == "quit") return 0;
      if (line->rfind("send ", 0) == 0) {
        const std::string rest = line->substr(5);
        const size_t space = rest.find(' ');
        const long channel = std::strtol(rest.substr(0, space).c_str(), nullptr, 10);
        peer.send_text(static_cast<uint16_t>(channel), space == std::string::npos ? "" : rest.substr(space + 1));
        if (!peer.drain()) return 1;
      } else if (line->rfind("open ", 0) == 0) {
        peer.open_channel(line->substr(5));
        if (!peer.drain()) return 1;
      }
    }
    if (!input_open) return 0;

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
