#include "tests/soak/soak_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace vorn::soak {

ControlConnection::ControlConnection(ControlConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_id_(other.next_id_),
      pending_(std::move(other.pending_)),
      replies_(std::move(other.replies_)),
      notices_(std::move(other.notices_)) {}

ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_id_ = other.next_id_;
    pending_ = std::move(other.pending_);
    replies_ = std::move(other.replies_);
    notices_ = std::move(other.notices_);
  }
  return *this;
}

ControlConnection::~ControlConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ControlConnection, std::string> ControlConnection::connect(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ControlConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connection.fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // A local stream socket connects at once or not at all, non-blocking or not.
  if (::connect(connection.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected("connect " + socket_path + ": " + std::strerror(errno));
  return connection;
}

std::expected<uint64_t, std::string> ControlConnection::send(std::string_view cmd, std::string_view room,
                                                             std::string_view peer, std::string_view offer) {
  const uint64_t id = next_id_++;
  std::string line;
  json::ObjectWriter object(line);
  object.unsigned_member("id", id);
  object.string_member("cmd", cmd);
  if (!room.empty()) {
    object.string_member("room", room);
    object.string_member("peer", peer);
  }
  if (!offer.empty()) object.string_member("offer", offer);
  object.close();
  line += '\n';
  // Requests are a few kilobytes and the SFU reads them as they come: a full socket buffer
  // would mean the SFU stopped reading, which the reply's time limit then reports.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected(std::string("control write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return id;
}

std::expected<void, std::string> ControlConnection::read_available() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::unexpected(std::string("control read: ") + std::strerror(errno));
    if (n == 0) return std::unexpected("the SFU closed the control connection");
    pending_.append(chunk, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
    take_line(std::string_view(pending_).substr(start, end - start));
  pending_.erase(0, start);
  return {};
}

void ControlConnection::take_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return;
  if (const json::Value* id = value->find("id"); id && id->as_unsigned()) {
    replies_.insert_or_assign(*id->as_unsigned(), std::move(*value));
    return;
  }
  const json::Value* event = value->find("event");
  const json::Value* room = value->find("room");
  const json::Value* peer = value->find("peer");
  if (!event || !room || !peer || !event->as_string() || !room->as_string() || !peer->as_string()) return;
  notices_.push_back(Notice{*event->as_string(), *room->as_string(), *peer->as_string()});
}

std::optional<json::Value> ControlConnection::take_reply(uint64_t id) {
  auto found = replies_.find(id);
  if (found == replies_.end()) return std::nullopt;
  json::Value reply = std::move(found->second);
  replies_.erase(found);
  return reply;
}

}  // namespace vorn::soak
