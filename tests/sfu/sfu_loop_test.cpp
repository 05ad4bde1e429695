#include "sfu/sfu_loop.h"
#include "sfu/sfu_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "engine/dtls/certificate.h"
#include "engine/stun/stun_message.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;

namespace fs = std::filesystem;
using common::Response;
using namespace std::chrono_literals;

// The SFU loop on a thread of its own, fed through an in-process command channel.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    auto ends = wire_loop(state_, engine::IpAddr::v4(127, 0, 0, 1));
    EXPECT_TRUE(ends.has_value());
    media_addr_ = ends->media_addr;
    commands_ = std::move(ends->commands);
    notices_ = std::move(ends->notices);
  }
  ~LoopTest() override {
    commands_.release();
    if (loop_.joinable()) stop_within(5000ms);
  }

  void start() {
    loop_ = std::thread([state = std::move(state_), stopped = stopped_]() mutable {
      run_sfu_loop(std::move(state));
      *stopped = true;
    });
  }

  common::Receiver<Response> send(common::Command command) {
    auto [reply_sender, reply_receiver] = common::channel<Response>();
    commands_.send(common::ControlMessage{++request_id_, std::move(command), std::move(reply_sender)});
    return std::move(reply_receiver);
  }
  std::optional<Response> call(common::Command command) {
    auto reply = send(std::move(command));
    return receive_within(reply, 5000ms);
  }

  // Waits for the loop to return, at most `limit`. A loop that does not is left running
  // detached: it holds nothing of the test's.
  bool stop_within(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!*stopped_ && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (!*stopped_) {
      loop_.detach();
      return false;
    }
    loop_.join();
    return true;
  }

  Client& put_client(const std::string& room, const std::string& peer) {
    state_.clients.emplace_back(next_client_id.fetch_add(1), room, peer, test_connection());
    return state_.clients.back();
  }

  SfuState state_;
  engine::SocketAddr media_addr_;
  common::Sender<common::ControlMessage> commands_;
  common::Receiver<common::Notice> notices_;
  std::thread loop_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t request_id_ = 0;
};

TEST_F(LoopTest, RemovedPeerIsReapedWithPeerLeftAtTheNextTurn) {
  start();
  auto added = call(common::AddPeer{"r", "a", chromium_offer(), std::nullopt});
  ASSERT_TRUE(added && added->ok) << (added ? added->error.value_or("") : "no reply");

  auto removed = call(common::RemovePeer{"r", "a"});
  ASSERT_TRUE(removed && removed->ok);
  auto notice = receive_within(notices_, 2000ms);
  ASSERT_TRUE(notice);
  auto* left = std::get_if<common::PeerLeft>(&*notice);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->room, "r");
  EXPECT_EQ(left->peer, "a");
  EXPECT_EQ(left->seconds, 0.0);

  auto again = call(common::RemovePeer{"r", "a"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error.value_or(""), "no such peer: r/a");
  auto stats = call(common::Stats{});
  ASSERT_TRUE(stats && stats->rooms);
  EXPECT_TRUE(stats->rooms->empty());

  ASSERT_TRUE(call(common::Shutdown{}));
  EXPECT_TRUE(stop_within(2000ms));
  EXPECT_FALSE(receive_within(notices_, 10ms)) << "nothing but the one peer_left";
}

TEST_F(LoopTest, CommandsBehindShutdownAreNeverAnswered) {
  put_client("r", "a").connected_at = Clock::now();  // would be announced by a turn that waits
  auto first = send(common::Ping{});
  auto shutdown = send(common::Shutdown{});
  auto behind = send(common::Ping{});
  auto stats = send(common::Stats{});
  start();
  ASSERT_TRUE(stop_within(2000ms));

  auto ping = receive_within(first, 0ms);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ok);
  auto stopped = receive_within(shutdown, 0ms);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok);
  EXPECT_EQ(stopped->id, 2u);
  EXPECT_TRUE(is_closed(behind));
  EXPECT_TRUE(is_closed(stats));
  EXPECT_TRUE(is_closed(notices_)) << "no notice, and the sender is gone";
}

TEST_F(LoopTest, LosingEveryCommandSenderEndsTheLoopAfterQueuedCommands) {
  auto first = send(common::Ping{});
  auto second = send(common::Stats{});
  commands_.release();
  start();
  ASSERT_TRUE(stop_within(2000ms));
  auto ping = receive_within(first, 0ms);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ok);
  auto stats = receive_within(second, 0ms);
  ASSERT_TRUE(stats && stats->rooms);
  EXPECT_TRUE(stats->rooms->empty());
}

TEST_F(LoopTest, ConnectedClientIsAnnouncedOnce) {
  put_client("r", "a").connected_at = Clock::now() - 1500ms;
  start();
  auto notice = receive_within(notices_, 2000ms);
  ASSERT_TRUE(notice);
  auto* connected = std::get_if<common::PeerConnected>(&*notice);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->room, "r");
  EXPECT_EQ(connected->peer, "a");
  EXPECT_FALSE(receive_within(notices_, 300ms)) << "announced twice";

  ASSERT_TRUE(call(common::RemovePeer{"r", "a"}));
  notice = receive_within(notices_, 2000ms);
  ASSERT_TRUE(notice);
  auto* left = std::get_if<common::PeerLeft>(&*notice);
  ASSERT_NE(left, nullptr);
  EXPECT_GE(left->seconds, 1.5);
  ASSERT_TRUE(call(common::Shutdown{}));
  EXPECT_TRUE(stop_within(2000ms));
}

// Datagrams no client claims, of every kind the loop tells apart, beside a client that would
// answer a check with its credentials: none is answered, and the loop goes on serving commands.
TEST_F(LoopTest, DatagramsNobodyClaimsAreDropped) {
  start();
  auto added = call(common::AddPeer{"r", "a", chromium_offer(), std::nullopt});
  ASSERT_TRUE(added && added->answer) << (added ? added->error.value_or("") : "no reply");
  const std::string& answer = *added->answer;
  const size_t ufrag_at = answer.find("a=ice-ufrag:");
  ASSERT_NE(ufrag_at, std::string::npos);
  const size_t ufrag_from = ufrag_at + std::string_view("a=ice-ufrag:").size();
  const std::string sfu_ufrag = answer.substr(ufrag_from, answer.find_first_of("\r\n", ufrag_from) - ufrag_from);
  auto check = [](const std::string& username) {
    engine::stun::StunMessageBuilder request(engine::stun::StunClass::Request, engine::stun::METHOD_BINDING,
                                             engine::stun::TransactionId{7});
    request.add_username(username);
    request.add_message_integrity(engine::stun::as_bytes("0123456789abcdefghijkl"));
    request.add_fingerprint();
    return std::move(request).finish();
  };

  auto sender = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sender.has_value());
  std::vector<std::vector<uint8_t>> datagrams = {
      {},                                       // empty
      {0x00, 0x01},                             // too short for STUN
      std::vector<uint8_t>(20, 0x00),           // STUN header without the magic cookie
      check("nope:abcd"),                       // a check for a fragment nobody has
      check(sfu_ufrag + ":abcd"),               // the client's fragment, not its password
      {0x16, 0xfe, 0xfd, 0x00},                 // DTLS
      {0x80, 0x60, 0x00, 0x01},                 // RTP
      {0x80, 0xc8, 0x00, 0x06},                 // RTCP
      {0x42, 0x42},                             // nothing known
      std::vector<uint8_t>(RECV_BUFFER_LEN + 500, 0x80),  // longer than the receive buffer
  };
  for (const auto& datagram : datagrams) ASSERT_TRUE(sender->send_to(datagram, media_addr_));

  ASSERT_TRUE(sender->set_read_timeout(200ms));
  std::vector<uint8_t> buffer(RECV_BUFFER_LEN);
  auto answered = sender->recv_from(buffer);
  EXPECT_FALSE(answered) << "the sender got " << answered->length << " bytes back";

  auto stats = call(common::Stats{});
  ASSERT_TRUE(stats && stats->rooms);
  ASSERT_EQ(stats->rooms->size(), 1u);
  EXPECT_FALSE((*stats->rooms)[0].peers[0].connected);
  ASSERT_TRUE(call(common::Shutdown{}));
  EXPECT_TRUE(stop_within(2000ms));
  EXPECT_TRUE(is_closed(notices_)) << "no notice for a client still listed at the stop";
}

TEST_F(LoopTest, RunningRecordingsAreFinishedAtTheStop) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vorn-loop-{}", ::getpid());
  fs::create_directories(dir);
  auto recorder = Recorder::create((dir / "a.opus").string());
  ASSERT_TRUE(recorder.has_value());
  const size_t header_size = fs::file_size(dir / "a.opus");
  put_client("r", "a").recorder.emplace(std::move(*recorder));
  start();
  ASSERT_TRUE(call(common::Shutdown{}));
  ASSERT_TRUE(stop_within(2000ms));
  EXPECT_GT(fs::file_size(dir / "a.opus"), header_size) << "no end-of-stream page";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::sfu
