#pragma once
// The control socket server's threads: the accept loop, one reader and one writer per
// connection, and the notice broadcaster. They meet at the subscriber list, which holds the
// sending ends of the connections' outbound queues.
//
// Start-up runs accept_loop and notice_broadcaster on detached threads (common::spawn_thread);
// each accepted connection gets a detached reader running connection_thread, which starts and
// joins that connection's writer. Nothing here has a time limit.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/messages.h"

namespace vorn::control {

// A descriptor closed when its owner ends.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Lines queued for some connection and not yet written or dropped, plus requests whose reply
// has not been queued yet. Counted process-wide so that the process can let its last replies
// (such as the `ok` to `shutdown`) reach their clients before it exits.
size_t outbound_pending();
// Waits until outbound_pending() is 0, at most `max`. True when it reached 0. Call after the
// SFU loop has returned and released its command receiver (which drops the requests it never
// took, so their readers stop waiting).
bool wait_for_outbound_drained(std::chrono::milliseconds max);

// Holds one unit of outbound_pending() for as long as it lives.
class PendingCount {
 public:
  PendingCount();
  PendingCount(PendingCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  PendingCount& operator=(PendingCount&& other) noexcept;
  PendingCount(const PendingCount&) = delete;
  PendingCount& operator=(const PendingCount&) = delete;
  ~PendingCount();

 private:
  bool counted_ = true;
};

// One reply or notice for one connection: JSON text without the line end.
struct OutboundLine {
  explicit OutboundLine(std::string text) : text(std::move(text)) {}
  std::string text;
  PendingCount pending;
};

using OutboundSender = common::Sender<OutboundLine>;
using OutboundReceiver = common::Receiver<OutboundLine>;

// The outbound queues of the registered connections, in order of registration. A thread that
// ends abnormally while holding the lock leaves the list abandoned: every later operation then
// ends its calling thread abnormally.
class Subscribers {
 public:
  // Appends a connection's queue.
  void add(OutboundSender queue);
  // Removes the entry that feeds the same queue, if it is still there.
  void remove(const OutboundSender& queue);
  // Queues a copy of `text` on every entry, in order; entries that refuse it are removed.
  // Returns how many accepted it.
  size_t broadcast(const std::string& text);
  size_t size();

 private:
  class Lock;

  std::mutex mutex_;
  bool abandoned_ = false;
  std::vector<OutboundSender> entries_;
};

// The accept thread's body: accepts connections for ever, each on a detached reader thread.
// Owns `listener`, a listening socket in blocking mode, which closes only when a reader that
// cannot be started ends the accept thread abnormally.
[[noreturn]] void accept_loop(int listener, common::Sender<common::ControlMessage> commands,
                              std::shared_ptr<Subscribers> subscribers);
// One round of accept_loop: waits for one connection and starts its reader, or logs a failed
// accept. For tests and for accept_loop.
void accept_one(int listener, const common::Sender<common::ControlMessage>& commands,
                const std::shared_ptr<Subscribers>& subscribers);

// A reader thread's body.
void connection_thread(UniqueFd stream, common::Sender<common::ControlMessage> commands,
                       std::shared_ptr<Subscribers> subscribers);
// Serves one connection until it ends: its lines become commands, their replies go back in
// order. Returns once the writer has ended and the connection is closed.
void handle_connection(UniqueFd stream, common::Sender<common::ControlMessage> commands,
                       std::shared_ptr<Subscribers> subscribers);

// A writer thread's body: writes each queued text and "\n" until the queue is closed and empty
// or a write fails, then closes `stream`.
void connection_writer(UniqueFd stream, OutboundReceiver outbound);

// The broadcaster thread's body: delivers every notice to every registered connection, until
// the notice channel is closed and empty.
void notice_broadcaster(common::Receiver<common::Notice> notices, std::shared_ptr<Subscribers> subscribers);

// Whether the text holds only Unicode White_Space characters (or nothing). `text` is valid
// UTF-8.
bool is_blank_line(std::string_view text);

}  // namespace vorn::control
