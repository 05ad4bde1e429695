#pragma once
// What the SFU tests share: the captured Chromium offer, one certificate for clients the tests
// build themselves (a key costs up to a second), and bounded waits on channels.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/channel.h"
#include "engine/core/random.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"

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

template <typename T>
bool is_closed(common::Receiver<T>& receiver) {
  std::optional<T> value;
  return receiver.try_recv(value) == common::TryRecv::Closed;
}

}  // namespace vorn::sfu::testing
