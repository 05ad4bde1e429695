#pragma once
// The SFU's side for tests with test peers (engine_peer.h): the loop's turn run by a thread of
// the test under engine_lock(), which the test peers take as well, so that every engine call
// of the process comes from one thread at a time. A turn: reap the dead clients, drive every
// client, then dispatch one work item or take one datagram and tick every connection.
// Commands go through the program's handlers; the test reads and changes the client list
// under the lock. Notices are not sent: the reap only removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/datagram.h"
#include "sfu/drive.h"
#include "sfu/engine_peer.h"
#include "sfu/handlers.h"
#include "sfu/routing.h"
#include "sfu/state.h"

namespace vorn::sfu::testing {

// The bound of a wait that ends as soon as what it waits for holds: generous, since add_peer
// makes a key and a loaded machine slows every exchange down.
inline constexpr std::chrono::milliseconds PATIENCE = std::chrono::seconds(20);

class SfuSide {
 public:
  SfuSide() {
    auto socket = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(socket.has_value());
    if (!socket) return;
    state_.socket = std::move(*socket);
    state_.advertised_addr = *state_.socket.local_addr();
    state_.clients.reserve(16);
    thread_ = std::thread([this] { run(); });
  }
  ~SfuSide() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(engine_lock());
    state_.release();
  }
  SfuSide(const SfuSide&) = delete;
  SfuSide& operator=(const SfuSide&) = delete;

  const engine::SocketAddr& address() const { return state_.advertised_addr; }

  template <typename F>
  auto with_clients(F&& f) {
    std::lock_guard lock(engine_lock());
    return f(state_.clients);
  }

  // No work item waits: what the drive steps reported so far has been dispatched.
  bool idle() {
    std::lock_guard lock(engine_lock());
    return queue_.empty();
  }

  // Served between two turns, as the loop serves the commands waiting at the start of one.
  common::Response command(common::Command command) {
    std::lock_guard lock(engine_lock());
    return handle_command(state_, std::move(command), ++request_id_).response;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer;
    while (!stop_) {
      {
        std::lock_guard lock(engine_lock());
        reap();
        for (Client& client : state_.clients) {
          while (client.connection.is_alive()) {
            WorkItem item = drive_client(client, state_.socket);
            if (std::holds_alternative<work::Wake>(item)) break;
            queue_.push_back(std::move(item));
          }
        }
        if (!queue_.empty()) {
          WorkItem item = std::move(queue_.front());
          queue_.pop_front();
          dispatch(std::move(item), state_.clients);
          continue;
        }
      }
      if (!state_.socket.set_read_timeout(std::chrono::milliseconds(1))) return;
      buffer.resize(2000);
      auto received = state_.socket.recv_from(buffer);
      std::lock_guard lock(engine_lock());
      if (received) {
        buffer.resize(received->length);
        if (auto contents = engine::parse_datagram(buffer)) {
          engine::Receive input{Clock::now(), engine::Transport::Udp, received->source, state_.advertised_addr,
                                *contents};
          for (Client& client : state_.clients) {
            if (!client.connection.accepts_datagram(input)) continue;
            if (client.connection.is_alive() && !client.connection.feed_datagram(input)) client.connection.disconnect();
            break;
          }
        }
      }
      const TimePoint now = Clock::now();
      for (Client& client : state_.clients)
        if (client.connection.is_alive() && !client.connection.feed_timeout(now)) client.connection.disconnect();
    }
  }

  // Under the lock. A dead client's tracks end with it.
  void reap() {
    auto& clients = state_.clients;
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return !c.connection.is_alive(); }),
                  clients.end());
  }

  SfuState state_;
  std::deque<WorkItem> queue_;
  uint64_t request_id_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorn::sfu::testing
