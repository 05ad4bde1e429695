#include "control/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <optional>

#include "common/log.h"
#include "common/os_error.h"
#include "common/panic.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "control/wire.h"

namespace vorn::control {

using common::ControlMessage;
using common::Response;

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // On Linux the descriptor is released even when close reports EINTR; never retry.
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Outbound accounting

namespace {

std::atomic<size_t> pending_lines{0};
std::mutex drained_mutex;
std::condition_variable drained;

void release_pending() {
  if (pending_lines.fetch_sub(1) == 1) {
    // Taking the mutex orders this wake-up after a waiter's last look at the counter.
    std::lock_guard lock(drained_mutex);
    drained.notify_all();
  }
}

}  // namespace

size_t outbound_pending() { return pending_lines.load(); }

bool wait_for_outbound_drained(std::chrono::milliseconds max) {
  std::unique_lock lock(drained_mutex);
  return drained.wait_for(lock, max, [] { return pending_lines.load() == 0; });
}

PendingCount::PendingCount() { pending_lines.fetch_add(1); }

PendingCount& PendingCount::operator=(PendingCount&& other) noexcept {
  if (this != &other) {
    if (counted_) release_pending();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

PendingCount::~PendingCount() {
  if (counted_) release_pending();
}

// ---------------------------------------------------------------------------------------------
// Subscriber list

// The list's lock. Leaving it by an exception marks the list abandoned, because the entries may
// then be half updated; finding it abandoned ends the caller abnormally.
class Subscribers::Lock {
 public:
  explicit Lock(Subscribers& list) : list_(list), guard_(list.mutex_), exceptions_(std::uncaught_exceptions()) {
    if (list_.abandoned_) common::abnormal_end("subscriber list lock abandoned by a thread that ended abnormally");
  }
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) list_.abandoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Subscribers& list_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

void Subscribers::add(OutboundSender queue) {
  Lock lock(*this);
  entries_.push_back(std::move(queue));
}

void Subscribers::remove(const OutboundSender& queue) {
  // Released after the lock, like every other channel end here: no more work under it.
  std::optional<OutboundSender> removed;
  Lock lock(*this);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const OutboundSender& e) { return e.same_channel(queue); });
  if (it == entries_.end()) return;
  removed.emplace(std::move(*it));
  entries_.erase(it);
}

size_t Subscribers::broadcast(const std::string& text) {
  Lock lock(*this);
  size_t delivered = 0;
  std::erase_if(entries_, [&](const OutboundSender& entry) {
    if (!entry.send(OutboundLine(text))) return true;
    ++delivered;
    return false;
  });
  return delivered;
}

size_t Subscribers::size() {
  Lock lock(*this);
  return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// Accept loop

void accept_one(int listener, const common::Sender<ControlMessage>& commands,
                const std::shared_ptr<Subscribers>& subscribers) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EINTR) return;
    VORN_WARN(log::CONTROL, "control accept failed: {}", common::os_error_text(error));
    return;
  }
  auto reader = common::spawn_thread(
      [stream = UniqueFd(fd), commands = commands, subscribers = subscribers]() mutable {
        connection_thread(std::move(stream), std::move(commands), std::move(subscribers));
      });
  // On failure the body, and with it the connection's socket, command sender and list
  // reference, is gone already.
  if (!reader) common::abnormal_end("failed to spawn thread: " + common::os_error_debug(reader.error()));
  reader->detach();
}

void accept_loop(int listener, common::Sender<ControlMessage> commands, std::shared_ptr<Subscribers> subscribers) {
  const UniqueFd owned(listener);
  for (;;) accept_one(owned.get(), commands, subscribers);
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// The whole buffer, or false. MSG_NOSIGNAL: a client that has gone is an error, not a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void connection_writer(UniqueFd stream, OutboundReceiver outbound) {
  while (std::optional<OutboundLine> line = outbound.recv()) {
    if (!send_all(stream.get(), line->text) || !send_all(stream.get(), "\n")) break;
  }
  outbound.release();
  stream.reset();
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool is_blank_line(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c;
    if (*p < 0x80) {
      c = *p++;
    } else if (*p < 0xe0) {
      c = (char32_t{p[0]} & 0x1f) << 6 | (p[1] & 0x3f);
      p += 2;
    } else if (*p < 0xf0) {
      c = (char32_t{p[0]} & 0x0f) << 12 | (char32_t{p[1]} & 0x3f) << 6 | (p[2] & 0x3f);
      p += 3;
    } else {
      return false;  // no White_Space character lies beyond the Basic Multilingual Plane
    }
    if (!is_white_space(c)) return false;
  }
  return true;
}

namespace {

constexpr size_t READ_BUFFER_SIZE = 8 * 1024;

// Lines of one stream, read through a fixed buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its "\n" if it had one; none at the end of input or on a read error.
  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      const char* begin = buffer_.data() + start_;
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', filled_ - start_));
      if (newline != nullptr) {
        const size_t taken = static_cast<size_t>(newline - begin) + 1;
        line.append(begin, taken);
        start_ += taken;
        return line;
      }
      line.append(begin, filled_ - start_);
      start_ = filled_ = 0;
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
      filled_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::array<char, READ_BUFFER_SIZE> buffer_{};
  size_t start_ = 0;
  size_t filled_ = 0;
};

// What ends the reading loop; all end the connection the same way.
enum class Ending { Input, InvalidUtf8, CommandsGone, ReplyDropped };

Ending serve_lines(int fd, const common::Sender<ControlMessage>& commands, const OutboundSender& outbound) {
  auto reader = std::make_unique<LineReader>(fd);
  for (;;) {
    std::optional<std::string> line = reader->next();
    if (!line) return Ending::Input;
    if (!common::is_valid_utf8(*line)) return Ending::InvalidUtf8;
    if (!line->empty() && line->back() == '\n') {
      line->pop_back();
      if (!line->empty() && line->back() == '\r') line->pop_back();
    }
    if (is_blank_line(*line)) continue;

    auto request = decode_request(*line);
    if (!request) {
      Response bad = Response::failure(0, "bad request: " + request.error().display());
      // A writer that has ended refuses the line; it is dropped and reading goes on.
      (void)outbound.send(OutboundLine(serialize_response(bad)));
      continue;
    }
    // Counts the reply as owed from now, so that an exit waiting for the last replies waits
    // for this one too.
    PendingCount owed;
    auto [reply_sender, reply] = common::channel<Response>();
    if (!commands.send(ControlMessage{request->id, std::move(request->command), std::move(reply_sender)}))
      return Ending::CommandsGone;
    std::optional<Response> response = reply.recv();
    if (!response) return Ending::ReplyDropped;
    (void)outbound.send(OutboundLine(serialize_response(*response)));
  }
}

}  // namespace

void handle_connection(UniqueFd stream, common::Sender<ControlMessage> commands,
                       std::shared_ptr<Subscribers> subscribers) {
  UniqueFd writer_stream(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer_stream) {
    const int error = errno;
    VORN_WARN(log::CONTROL, "control connection clone failed: {}", common::os_error_text(error));
    return;
  }
  auto [outbound, outbound_receiver] = common::channel<OutboundLine>();
  subscribers->add(outbound);
  auto writer = common::spawn_thread(
      [writer_stream = std::move(writer_stream), outbound_receiver = std::move(outbound_receiver)]() mutable {
        connection_writer(std::move(writer_stream), std::move(outbound_receiver));
      });
  if (!writer) {
    subscribers->remove(outbound);
    common::abnormal_end("failed to spawn thread: " + common::os_error_debug(writer.error()));
  }

  {
    // The end of the connection, in this order whatever ends it, an abnormal end included.
    struct End {
      UniqueFd& stream;
      Subscribers& subscribers;
      OutboundSender& outbound;
      common::Thread& writer;
      ~End() {
        stream.reset();
        bool unregistered = true;
        try {
          subscribers.remove(outbound);
        } catch (const common::AbnormalEnd&) {
          unregistered = false;
        }
        outbound.release();
        // An abandoned list keeps the queue open for good, and with it the writer.
        if (unregistered) {
          (void)writer.join();
        } else {
          writer.detach();
        }
      }
    } end{stream, *subscribers, outbound, *writer};
    (void)serve_lines(stream.get(), commands, outbound);
  }
}

void connection_thread(UniqueFd stream, common::Sender<ControlMessage> commands,
                       std::shared_ptr<Subscribers> subscribers) {
  handle_connection(std::move(stream), std::move(commands), std::move(subscribers));
}

// ---------------------------------------------------------------------------------------------
// Broadcaster

void notice_broadcaster(common::Receiver<common::Notice> notices, std::shared_ptr<Subscribers> subscribers) {
  while (std::optional<common::Notice> notice = notices.recv()) {
    const std::string text = serialize_notice(*notice);
    (void)subscribers->broadcast(text);
  }
}

}  // namespace vorn::control
