#pragma once
// A client of the SFU's control socket: one JSON request per line, the reply with the same id
// awaited; notices that arrive in between are skipped. One thread per client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace vorn::bench {

class ControlClient {
 public:
  ControlClient() = default;
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  ~ControlClient();

  static std::expected<ControlClient, std::string> connect(const std::string& socket_path);

  // {"id":<next>,"cmd":"add_peer","room":...,"peer":...,"offer":...}: the answer's SDP, or the
  // reply's error text (or what went wrong on the socket).
  std::expected<std::string, std::string> add_peer(std::string_view room, std::string_view peer,
                                                   std::string_view offer, std::chrono::milliseconds limit);
  std::expected<void, std::string> ping(std::chrono::milliseconds limit);
  std::expected<void, std::string> shutdown(std::chrono::milliseconds limit);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  // Writes `request` with a line end, then reads lines until the reply of `id`.
  std::expected<json::Value, std::string> call(uint64_t id, const std::string& request,
                                               std::chrono::milliseconds limit);
  int fd_ = -1;
  uint64_t next_id_ = 1;
  std::string pending_;  // read but not yet taken
};

}  // namespace vorn::bench
