/*
 * Sends commands to the SFU over a Unix stream socket and blocks until the matching reply or the
 * time limit. connect makes the client that owns the descriptor; each command takes a fresh id,
 * builds its request and gives both to call, which writes the line and picks out the reply
 * carrying that id. Bytes read beyond that reply stay in pending_ for the next call, so calls on
 * one client must not overlap. Failures come back as text in std::expected.
 */
#include "bench/load/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace vorn::bench {

// The source keeps -1, so its destructor does not close the descriptor now owned here. The id
// counter moves along with the buffered bytes, so a stale reply among them cannot match a new
// request.
ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_id_(other.next_id_), pending_(std::move(other.pending_)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  // Without this test, self-assignment would close the descriptor still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_id_ = other.next_id_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ControlClient, std::string> ControlClient::connect(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the memcpy below copies too; hence >= and
  // not >.
  if (socket_path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return std::unexpected("socket path too long: " + socket_path);
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected("connect " + socket_path + ": " + std::strerror(error));
  }
  return ControlClient(fd);
}

std::expected<json::Value, std::string> ControlClient::call(uint64_t id, const std::string& request,
                                                            std::chrono::milliseconds limit) {
  const std::string line = request + "\n";
  for (size_t done = 0; done < line.size();) {
    // send may take only part of the line, so the loop resumes at done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the benchmark.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("control write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // The limit runs from here, once the whole request is written.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines already buffered are taken before polling: one recv can bring several, and poll would
    // not report bytes that have left the socket.
    for (size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
      const std::string reply = pending_.substr(0, newline);
      // Removed before parsing, so a line that is not JSON is dropped and the search moves on.
      pending_.erase(0, newline + 1);
      auto value = json::parse(reply);
      if (!value) continue;
      const json::Value* reply_id = value->find("id");
      // If call 5 timed out, its late reply is discarded here while call 6 waits for its own.
      if (!reply_id || reply_id->as_unsigned() != id) continue;  // a notice or an older reply
      return std::move(*value);
    }
    // Recomputed each round, so a stream of notices cannot extend the wait. Less than 1 ms left
    // truncates to 0 and gives up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("no reply within " + std::to_string(limit.count()) + " ms");
    pollfd ready{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("control socket closed");
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

std::string error_of(const json::Value& reply) {
  const json::Value* error = reply.find("error");
  return error && error->as_string() ? *error->as_string() : "refused";
}

// A missing "ok", or one that is not a boolean true, counts as a refusal.
bool ok(const json::Value& reply) {
  const json::Value* flag = reply.find("ok");
  return flag && flag->as_bool() == true;
}

}  // namespace

// Fails in three ways, each with its own text: the socket or time limit, a refusal by the SFU, or
// an accepted request whose reply holds no answer string. An SDP offer has line ends of its own,
// so it must go out as an escaped JSON string: a raw one would split the request.
std::expected<std::string, std::string> ControlClient::add_peer(std::string_view room, std::string_view peer,
                                                                std::string_view offer,
                                                                std::chrono::milliseconds limit) {
  const uint64_t id = next_id_++;
  std::string request;
  json::ObjectWriter object(request);
  object.unsigned_member("id", id);
  object.string_member("cmd", "add_peer");
  object.string_member("room", room);
  object.string_member("peer", peer);
  object.string_member("offer", offer);
  object.close();
  auto reply = call(id, request, limit);
  if (!reply) return std::unexpected(reply.error());
  if (!ok(*reply)) return std::unexpected(error_of(*reply));
  const json::Value* answer = reply->find("answer");
  if (!answer || !answer->as_string()) return std::unexpected("a reply without an answer");
  return *answer->as_string();
}

std::expected<void, std::string> ControlClient::ping(std::chrono::milliseconds limit) {
  const uint64_t id = next_id_++;
  // Only the number varies, so the JSON is put together without the writer.
  auto reply = call(id, R"({"id":)" + std::to_string(id) + R"(,"cmd":"ping"})", limit);
  if (!reply) return std::unexpected(reply.error());
  if (!ok(*reply)) return std::unexpected(error_of(*reply));
  return {};
}

// Any reply with this id counts as success; its "ok" member is not consulted.
std::expected<void, std::string> ControlClient::shutdown(std::chrono::milliseconds limit) {
  const uint64_t id = next_id_++;
  auto reply = call(id, R"({"id":)" + std::to_string(id) + R"(,"cmd":"shutdown"})", limit);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace vorn::bench
