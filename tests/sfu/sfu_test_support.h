#pragma once
// What the SFU tests share: the captured Chromium offer, one certificate for clients the tests
// build themselves (a key costs up to a second), and bounded waits on channels.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/log.h"
#include "engine/core/random.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "sfu/state.h"
#include "sfu/udp_socket.h"

namespace vorn::sfu::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string chromium_offer() {
  return read_file(std::filesystem::path(VORN_SOURCE_DIR) / "tests/fixtures/sdp/chromium_av_dc.sdp");
}

inline std::shared_ptr<const engine::dtls::Certificate> shared_certificate() {
  static auto certificate = [] {
    engine::SeededRandom random(3);
    return std::make_shared<const engine::dtls::Certificate>(engine::dtls::Certificate::generate(random, 1'700'000'000));
  }();
  return certificate;
}

// A connection for clients the tests put into the list themselves; add_peer builds its own.
inline engine::EngineConnection test_connection() {
  engine::EngineConfig config = engine::engine_defaults();
  config.unix_time = [] { return int64_t{1'700'000'000}; };
  return engine::EngineConnection::build_with_certificate(config, shared_certificate());
}

// Waits for one value, polling, at most `limit`; none when the channel closed or time ran out.
template <typename T>
std::optional<T> receive_within(common::Receiver<T>& receiver, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<T> value;
    switch (receiver.try_recv(value)) {
      case common::TryRecv::Value:
        return value;
      case common::TryRecv::Closed:
        return std::nullopt;
      case common::TryRecv::Empty:
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Log lines written while it lives, through a logger with `filter`: standard error goes to a
// temporary file meanwhile. Its end puts the "info" logger back.
class StderrCapture {
 public:
  explicit StderrCapture(std::string_view filter = "info") {
    install(filter);
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }

  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  static void install(std::string_view filter) {
    std::vector<std::string> warnings;
    log::install(log::parse_filter(filter, warnings), false);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    install("info");
  }
  std::FILE* file_;
  int saved_ = -1;
};

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

template <typename T>
bool is_closed(common::Receiver<T>& receiver) {
  std::optional<T> value;
  return receiver.try_recv(value) == common::TryRecv::Closed;
}

// The test's ends of a loop's channels, and where its media socket is bound.
struct LoopEnds {
  engine::SocketAddr media_addr;
  common::Sender<common::ControlMessage> commands;
  common::Receiver<common::Notice> notices;
};

// Binds `state`'s media socket to an ephemeral port of `ip`, advertises the bound address and
// wires the command and notice channels. None when the socket does not bind.
inline std::optional<LoopEnds> wire_loop(SfuState& state, const engine::IpAddr& ip) {
  auto socket = UdpSocket::bind({ip, 0});
  if (!socket) return std::nullopt;
  LoopEnds ends;
  ends.media_addr = *socket->local_addr();
  state.advertised_addr = ends.media_addr;
  state.socket = std::move(*socket);
  auto [command_sender, command_receiver] = common::channel<common::ControlMessage>();
  auto [notice_sender, notice_receiver] = common::channel<common::Notice>();
  state.commands = std::move(command_receiver);
  state.notices = std::move(notice_sender);
  ends.commands = std::move(command_sender);
  ends.notices = std::move(notice_receiver);
  return ends;
}

}  // namespace vorn::sfu::testing
