#pragma once
// The SFU loop on its own thread with a real media socket on 127.0.0.1, commands sent to it as
// the control server sends them, and test peers (engine_peer.h) that join through add_peer.
// The loop takes no engine lock, so its thread and the test peers' can meet in the engine's
// one-thread SCTP layer: tests here exchange a few data-channel messages at most, and media
// tests use the SFU side of sfu_side.h, which takes the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sfu/engine_peer.h"
#include "sfu/sfu_loop.h"
#include "sfu/sfu_test_support.h"

namespace vorn::sfu::testing {

using namespace std::chrono_literals;
using common::Response;

// The bound of a reply: add_peer makes a key, which a loaded machine slows down a lot.
inline constexpr std::chrono::milliseconds REPLY_PATIENCE = 20s;

// "peer_connected r/a" or "peer_left r/a".
inline std::string label(const common::Notice& notice) {
  if (auto* c = std::get_if<common::PeerConnected>(&notice)) return "peer_connected " + c->room + "/" + c->peer;
  auto& l = std::get<common::PeerLeft>(notice);
  return "peer_left " + l.room + "/" + l.peer;
}
inline std::string describe(const common::Notice& notice) {
  if (auto* l = std::get_if<common::PeerLeft>(&notice)) return label(notice) + " after " + std::to_string(l->seconds) + " s";
  return label(notice);
}

class LoopPeersTest : public ::testing::Test {
 protected:
  LoopPeersTest() : LoopPeersTest(engine::IpAddr::v4(127, 0, 0, 1)) {}
  // On an unspecified address the peers are told 127.0.0.1, as start-up advertises a host
  // address for a socket bound to 0.0.0.0 or ::.
  explicit LoopPeersTest(engine::IpAddr bind_ip) {
    auto ends = wire_loop(state_, bind_ip);
    EXPECT_TRUE(ends.has_value());
    if (!ends) return;
    media_addr_ = ends->media_addr;
    if (bind_ip.is_unspecified()) media_addr_.ip = engine::IpAddr::v4(127, 0, 0, 1);
    state_.advertised_addr = media_addr_;
    commands_ = std::move(ends->commands);
    notices_ = std::move(ends->notices);
    loop_ = std::thread([state = std::move(state_), stopped = stopped_]() mutable {
      run_sfu_loop(std::move(state));
      *stopped = true;
    });
  }
  ~LoopPeersTest() override {
    if (!*stopped_) send(common::Shutdown{});
    commands_.release();
    stop_within(5000ms);
  }

  common::Receiver<Response> send(common::Command command) {
    auto [reply_sender, reply_receiver] = common::channel<Response>();
    commands_.send(common::ControlMessage{++request_id_, std::move(command), std::move(reply_sender)});
    return std::move(reply_receiver);
  }
  // add_peer builds a key on the loop's thread, which can take most of a second.
  std::optional<Response> call(common::Command command) {
    auto reply = send(std::move(command));
    return receive_within(reply, REPLY_PATIENCE);
  }

  // Waits for the loop to return, at most `limit`. A loop that does not is left running
  // detached: it holds nothing of the test's.
  bool stop_within(std::chrono::milliseconds limit) {
    if (!loop_.joinable()) return *stopped_;
    eventually([&] { return stopped_->load(); }, limit);
    if (!*stopped_) {
      loop_.detach();
      return false;
    }
    loop_.join();
    return true;
  }

  // A new test peer whose offer went in add_peer and which now drives the answered connection.
  std::unique_ptr<EnginePeer> add_peer(const std::string& room, const std::string& peer) {
    auto test_peer = std::make_unique<EnginePeer>();
    auto reply = call(common::AddPeer{room, peer, test_peer->offer(), std::nullopt});
    EXPECT_TRUE(reply) << "no reply to add_peer " << room << "/" << peer;
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->ok) << reply->error.value_or("");
    EXPECT_TRUE(reply->answer);
    if (!reply->answer) return nullptr;
    last_answer_ = *reply->answer;
    EXPECT_TRUE(test_peer->start(*reply->answer));
    return test_peer;
  }

  std::optional<common::Notice> next_notice(std::chrono::milliseconds limit = 5000ms) {
    return receive_within(notices_, limit);
  }
  void expect_connected_notice(const std::string& room, const std::string& peer) {
    auto notice = next_notice();
    ASSERT_TRUE(notice) << "no peer_connected for " << room << "/" << peer;
    auto* connected = std::get_if<common::PeerConnected>(&*notice);
    ASSERT_NE(connected, nullptr) << describe(*notice);
    EXPECT_EQ(connected->room, room);
    EXPECT_EQ(connected->peer, peer);
  }

  // The next notices are one peer_connected for each of these "room/peer", in any order: the
  // peers connect concurrently.
  void expect_connected_notices(const std::set<std::string>& expected) {
    std::set<std::string> announced;
    while (announced.size() < expected.size()) {
      auto notice = next_notice();
      ASSERT_TRUE(notice) << "announced so far: " << announced.size();
      auto* connected = std::get_if<common::PeerConnected>(&*notice);
      ASSERT_NE(connected, nullptr) << describe(*notice);
      EXPECT_TRUE(announced.insert(connected->room + "/" + connected->peer).second) << "announced twice";
    }
    EXPECT_EQ(announced, expected);
  }

  std::vector<common::RoomStats> stats() {
    auto reply = call(common::Stats{});
    EXPECT_TRUE(reply && reply->ok && reply->rooms);
    if (!reply || !reply->rooms) return {};
    return *reply->rooms;
  }

  engine::SocketAddr media_addr_;
  SfuState state_;
  common::Sender<common::ControlMessage> commands_;
  common::Receiver<common::Notice> notices_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::thread loop_;
  uint64_t request_id_ = 0;
  std::string last_answer_;
};

}  // namespace vorn::sfu::testing
