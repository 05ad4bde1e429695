#pragma once
// The soak's one connection to the SFU's control socket: requests go out with an id, and the
// lines that come back are sorted as they are read into replies (by id) and notices (in order of
// arrival). It never blocks: the soak reads it from the same poll loop that drives its peers, so
// that no peer stalls while a request waits for its reply.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace vorn::soak {

struct Notice {
  std::string event;  // "peer_connected" or "peer_left"
  std::string room;
  std::string peer;
};

class ControlConnection {
 public:
  ControlConnection() = default;
  ControlConnection(ControlConnection&& other) noexcept;
  ControlConnection& operator=(ControlConnection&& other) noexcept;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  ~ControlConnection();

  static std::expected<ControlConnection, std::string> connect(const std::string& socket_path);
  int fd() const { return fd_; }

  // Sends {"id":<next>,"cmd":cmd,"room":room,"peer":peer[,"offer":offer]}; the id to await.
  // An empty room leaves room and peer out (stats).
  std::expected<uint64_t, std::string> send(std::string_view cmd, std::string_view room = {},
                                            std::string_view peer = {}, std::string_view offer = {});
  // Reads what is there without waiting; an error once the socket is closed or fails.
  std::expected<void, std::string> read_available();
  // The reply to `id` once it has come, taken out.
  std::optional<json::Value> take_reply(uint64_t id);
  const std::vector<Notice>& notices() const { return notices_; }

 private:
  explicit ControlConnection(int fd) : fd_(fd) {}
  void take_line(std::string_view line);

  int fd_ = -1;
  uint64_t next_id_ = 1;
  std::string pending_;  // read, not yet a whole line
  std::map<uint64_t, json::Value> replies_;
  std::vector<Notice> notices_;
};

}  // namespace vorn::soak
