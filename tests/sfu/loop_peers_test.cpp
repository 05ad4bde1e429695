// The SFU loop on its own thread with a real media socket on 127.0.0.1, against test peers
// built from our engine, each on a loopback socket of its own and driven on the steady clock.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/sdp/session_description.h"
#include "engine/stun/stun_message.h"
#include "sfu/engine_peer.h"
#include "sfu/loop_peers_fixture.h"
#include "sfu/sfu_loop.h"
#include "sfu/sfu_test_support.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;

using common::Response;
using testing::EnginePeer;
using testing::eventually;
using namespace std::chrono_literals;

// The value of the first "a=<name>:" line of an SDP text.
std::string sdp_attribute(const std::string& sdp, const std::string& name) {
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=" + name + ":")) return line.substr(name.size() + 3);
  }
  return {};
}

// The SFU side's association takes what the peer sends on its channel: a message sent once
// the association has settled is acknowledged.
void expect_channel_acknowledged(EnginePeer& peer, uint16_t channel) {
  std::this_thread::sleep_for(300ms);  // the association's set-up and the channel's opening
  const size_t before = peer.dtls_received();
  ASSERT_TRUE(peer.send_text(channel, "{}"));
  EXPECT_TRUE(eventually([&] { return peer.dtls_received() > before; }, 3000ms)) << "no acknowledgement";
}

TEST_F(LoopPeersTest, ConnectedPeerIsAnnouncedOnceAndListedWithItsSeconds) {
  auto a = add_peer("r", "a");
  ASSERT_TRUE(a);
  expect_connected_notice("r", "a");
  ASSERT_TRUE(eventually([&] { return a->established(); }, 5000ms));

  auto channel = a->open_channel("signalling", 5000ms);
  ASSERT_TRUE(channel) << "the association never came up";
  expect_channel_acknowledged(*a, *channel);

  auto rooms = stats();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].room, "r");
  ASSERT_EQ(rooms[0].peers.size(), 1u);
  EXPECT_EQ(rooms[0].peers[0].peer, "a");
  EXPECT_TRUE(rooms[0].peers[0].connected);
  EXPECT_FALSE(rooms[0].peers[0].muted);
  EXPECT_GT(rooms[0].peers[0].seconds, 0.0);

  auto more = next_notice(300ms);
  EXPECT_FALSE(more) << describe(*more);
  EXPECT_EQ(a->established_count(), 1u);
  EXPECT_FALSE(a->lost());
  EXPECT_TRUE(a->errors().empty()) << a->errors().front();
}

// A socket bound to :: advertises an IPv4 address; a peer on 127.0.0.1 reaches it through the
// socket's IPv4 mapping and must be answered on IPv4.
class LoopPeersOnUnspecifiedV6Test : public LoopPeersTest {
 protected:
  LoopPeersOnUnspecifiedV6Test() : LoopPeersTest(engine::IpAddr::v6({})) {}
};

TEST_F(LoopPeersOnUnspecifiedV6Test, Ipv4PeerConnects) {
  auto a = add_peer("r", "a");
  ASSERT_TRUE(a);
  EXPECT_NE(last_answer_.find(" 127.0.0.1 " + std::to_string(media_addr_.port) + " typ host"),
            std::string::npos)
      << last_answer_;
  expect_connected_notice("r", "a");
  ASSERT_TRUE(eventually([&] { return a->established(); }, 5000ms));
  auto channel = a->open_channel("signalling", 5000ms);
  ASSERT_TRUE(channel) << "the association never came up";
  expect_channel_acknowledged(*a, *channel);
  EXPECT_FALSE(a->lost());
  EXPECT_TRUE(a->errors().empty()) << a->errors().front();
}

TEST_F(LoopPeersTest, RemovedPeerLeavesWithItsConnectedSeconds) {
  auto a = add_peer("r", "a");
  ASSERT_TRUE(a);
  expect_connected_notice("r", "a");

  auto removed = call(common::RemovePeer{"r", "a"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->ok) << removed->error.value_or("");
  EXPECT_FALSE(removed->error);
  auto notice = next_notice();
  ASSERT_TRUE(notice);
  auto* left = std::get_if<common::PeerLeft>(&*notice);
  ASSERT_NE(left, nullptr) << describe(*notice);
  EXPECT_EQ(left->room, "r");
  EXPECT_EQ(left->peer, "a");
  EXPECT_GT(left->seconds, 0.0);

  EXPECT_TRUE(stats().empty());
  auto again = call(common::RemovePeer{"r", "a"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(again->error.value_or(""), "no such peer: r/a");
}

TEST_F(LoopPeersTest, ReplacedClientLeavesBeforeItsSuccessorConnects) {
  auto old_peer = add_peer("r", "a");
  ASSERT_TRUE(old_peer);
  expect_connected_notice("r", "a");

  auto new_peer = add_peer("r", "a");
  ASSERT_TRUE(new_peer);
  auto first = next_notice();
  ASSERT_TRUE(first);
  auto* left = std::get_if<common::PeerLeft>(&*first);
  ASSERT_NE(left, nullptr) << describe(*first);
  EXPECT_EQ(left->room, "r");
  EXPECT_EQ(left->peer, "a");
  EXPECT_GT(left->seconds, 0.0);
  expect_connected_notice("r", "a");
  ASSERT_TRUE(eventually([&] { return new_peer->established(); }, 5000ms));

  auto rooms = stats();
  ASSERT_EQ(rooms.size(), 1u);
  ASSERT_EQ(rooms[0].peers.size(), 1u) << "the replaced client is still listed";
  EXPECT_TRUE(rooms[0].peers[0].connected);

  // The replaced client is gone: the old peer's consent checks carry credentials that no
  // client holds any more, so it hears nothing from the SFU from now on.
  std::this_thread::sleep_for(200ms);  // what was already on its way
  const size_t heard = old_peer->datagrams_received();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(old_peer->datagrams_received(), heard);
  EXPECT_TRUE(old_peer->errors().empty()) << old_peer->errors().front();
  EXPECT_FALSE(new_peer->lost());
  EXPECT_FALSE(next_notice(10ms));
}

TEST_F(LoopPeersTest, RoomsAreListedInOrderOfFirstAppearance) {
  auto a = add_peer("r1", "a");
  auto b = add_peer("r2", "b");
  auto c = add_peer("r1", "c");
  ASSERT_TRUE(a && b && c);

  expect_connected_notices({"r1/a", "r1/c", "r2/b"});

  auto rooms = stats();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].room, "r1");
  EXPECT_EQ(rooms[1].room, "r2");
  ASSERT_EQ(rooms[0].peers.size(), 2u);
  EXPECT_EQ(rooms[0].peers[0].peer, "a");
  EXPECT_EQ(rooms[0].peers[1].peer, "c");
  ASSERT_EQ(rooms[1].peers.size(), 1u);
  EXPECT_EQ(rooms[1].peers[0].peer, "b");
  for (const auto& room : rooms)
    for (const auto& peer : room.peers) EXPECT_TRUE(peer.connected) << room.room << "/" << peer.peer;
  // The SFU, the DTLS server, is connected once the client's last flight is in; each peer only
  // once the SFU's answer to it has come back.
  for (EnginePeer* peer : {a.get(), b.get(), c.get()})
    EXPECT_TRUE(eventually([&] { return peer->established(); }, 5000ms));
}

// The media stream ids of the send-only sections of an SDP offer.
std::vector<std::string> send_only_streams(const std::string& sdp) {
  std::vector<std::string> out;
  auto parsed = engine::parse_description(sdp);
  EXPECT_TRUE(parsed) << parsed.error().display();
  if (!parsed) return out;
  for (const auto& m : parsed->media)
    if (m.direction == engine::Direction::SendOnly) out.push_back(m.msid ? m.msid->stream : "");
  return out;
}

TEST_F(LoopPeersTest, PeersOfARoomAreOfferedEachOthersTracksOnTheirDataChannels) {
  auto a = add_peer("r", "a");
  auto b = add_peer("r", "b");
  auto c = add_peer("elsewhere", "c");
  ASSERT_TRUE(a && b && c);
  expect_connected_notices({"r/a", "r/b", "elsewhere/c"});
  std::map<EnginePeer*, uint16_t> channels;
  for (EnginePeer* peer : {a.get(), b.get(), c.get()}) {
    auto channel = peer->open_channel("signalling", 5000ms);
    ASSERT_TRUE(channel) << "the association never came up";
    channels[peer] = *channel;
  }
  ASSERT_TRUE(eventually([&] { return a->offers_answered() == 1 && b->offers_answered() == 1; }, 5000ms));
  const auto streams_a = send_only_streams(a->offers_received()[0]);
  const auto streams_b = send_only_streams(b->offers_received()[0]);
  ASSERT_EQ(streams_a.size(), 2u);
  ASSERT_EQ(streams_b.size(), 2u);
  // Each stream id is the other client's id, in decimal.
  EXPECT_EQ(streams_a[0], streams_a[1]);
  EXPECT_EQ(streams_b[0], streams_b[1]);
  EXPECT_NE(streams_a[0], streams_b[0]);
  for (const auto& id : {streams_a[0], streams_b[0]}) {
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_TRUE(id == "0" || id[0] != '0') << id;
  }

  // A browser offer on the channel is answered on it, and its new track is offered to a.
  ASSERT_TRUE(b->send_offer(channels[b.get()], engine::MediaKind::Audio));
  ASSERT_TRUE(eventually([&] { return b->own_offer_completed(); }, 5000ms));
  ASSERT_TRUE(eventually([&] { return a->offers_answered() == 2; }, 5000ms));
  EXPECT_EQ(send_only_streams(a->offers_received()[1]).size(), 3u);

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c->offers_received().empty()) << "alone in its room";
  EXPECT_EQ(b->offers_received().size(), 1u);
  for (EnginePeer* peer : {a.get(), b.get(), c.get()}) {
    EXPECT_FALSE(peer->lost());
    EXPECT_TRUE(peer->errors().empty()) << peer->errors().front();
  }
}

// The one test that waits out the ten seconds of silence after which a connection is given up,
// on both sides: the SFU's for a peer that vanished, and a replaced peer's own.
TEST_F(LoopPeersTest, SilenceEndsConnections_WaitsTenSeconds) {
  auto quiet = add_peer("r", "quiet");
  ASSERT_TRUE(quiet);
  expect_connected_notice("r", "quiet");
  auto kept = add_peer("r", "kept");
  ASSERT_TRUE(kept);
  expect_connected_notice("r", "kept");
  auto replaced = add_peer("r", "twice");
  ASSERT_TRUE(replaced);
  expect_connected_notice("r", "twice");
  auto successor = add_peer("r", "twice");
  ASSERT_TRUE(successor);

  quiet->go_silent();
  const auto silent_since = Clock::now();
  std::vector<std::string> seen;
  std::optional<common::PeerLeft> quiet_left;
  while (!quiet_left && Clock::now() - silent_since < 15s) {
    auto notice = next_notice(100ms);
    if (!notice) continue;
    seen.push_back(label(*notice));
    if (auto* left = std::get_if<common::PeerLeft>(&*notice); left && left->peer == "quiet") quiet_left = *left;
  }
  ASSERT_TRUE(quiet_left) << "silent peer never removed";
  EXPECT_EQ(quiet_left->room, "r");
  EXPECT_GT(quiet_left->seconds, 9.0) << "given up before the silence bound";
  EXPECT_EQ(seen, (std::vector<std::string>{"peer_left r/twice", "peer_connected r/twice", "peer_left r/quiet"}));

  EXPECT_TRUE(eventually([&] { return replaced->lost(); }, 5000ms)) << "the replaced peer never noticed";
  EXPECT_FALSE(kept->lost());
  EXPECT_FALSE(successor->lost());

  auto rooms = stats();
  ASSERT_EQ(rooms.size(), 1u);
  ASSERT_EQ(rooms[0].peers.size(), 2u);
  EXPECT_EQ(rooms[0].peers[0].peer, "kept");
  EXPECT_EQ(rooms[0].peers[1].peer, "twice");
  EXPECT_TRUE(rooms[0].peers[0].connected);
  EXPECT_TRUE(rooms[0].peers[1].connected);
}

TEST_F(LoopPeersTest, ShutdownWithConnectedPeersSendsNoPeerLeft) {
  auto a = add_peer("r", "a");
  auto b = add_peer("s", "b");
  ASSERT_TRUE(a && b);
  expect_connected_notices({"r/a", "s/b"});

  auto shutdown = send(common::Shutdown{});
  auto ping = send(common::Ping{});
  auto late_stats = send(common::Stats{});
  auto stopped = receive_within(shutdown, 5000ms);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok);
  ASSERT_TRUE(stop_within(5000ms));

  auto notice = notices_.recv();  // the sender is gone with the loop: no wait
  EXPECT_FALSE(notice) << describe(*notice);
  EXPECT_TRUE(is_closed(ping));
  EXPECT_TRUE(is_closed(late_stats));
  auto after = send(common::Ping{});
  EXPECT_TRUE(is_closed(after));
}

// What strangers send to the media port: nobody claims it, nobody answers it.
TEST_F(LoopPeersTest, DatagramsFromUnknownSourcesLeaveConnectedPeersAlone) {
  auto a = add_peer("r", "a");
  ASSERT_TRUE(a);
  const std::string sfu_ufrag = sdp_attribute(last_answer_, "ice-ufrag");
  ASSERT_FALSE(sfu_ufrag.empty());
  expect_connected_notice("r", "a");
  ASSERT_TRUE(eventually([&] { return a->established(); }, 5000ms));
  auto channel = a->open_channel("signalling", 5000ms);
  ASSERT_TRUE(channel) << "the association never came up";

  auto stranger = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(stranger.has_value());
  std::vector<engine::Bytes> datagrams;
  std::mt19937 rng(7);
  for (int first : {0x00, 0x01, 0x16, 0x80, 0x90, 0xff}) {
    for (size_t size : {1u, 20u, 100u, 1200u}) {
      engine::Bytes random(size);
      for (auto& byte : random) byte = static_cast<uint8_t>(rng());
      random[0] = static_cast<uint8_t>(first);
      datagrams.push_back(std::move(random));
    }
  }
  auto binding_request = [&](const std::string& username, const std::string& password) {
    engine::stun::TransactionId id{};
    for (auto& byte : id) byte = static_cast<uint8_t>(rng());
    engine::stun::StunMessageBuilder request(engine::stun::StunClass::Request, engine::stun::METHOD_BINDING, id);
    request.add_username(username);
    request.add_u32(engine::stun::attr::PRIORITY, 1853824767);
    request.add_u64(engine::stun::attr::ICE_CONTROLLING, 42);
    request.add_flag(engine::stun::attr::USE_CANDIDATE);
    request.add_message_integrity(engine::stun::as_bytes(password));
    request.add_fingerprint();
    return std::move(request).finish();
  };
  datagrams.push_back(binding_request("nope:abcd", "0123456789abcdefghijkl"));
  // The SFU side's own fragment, without its password.
  datagrams.push_back(binding_request(sfu_ufrag + ":abcd", "0123456789abcdefghijkl"));
  engine::stun::TransactionId unknown{};
  engine::stun::StunMessageBuilder response(engine::stun::StunClass::SuccessResponse, engine::stun::METHOD_BINDING,
                                            unknown);
  response.add_xor_mapped_address(stranger->local_addr().value());
  response.add_fingerprint();
  datagrams.push_back(std::move(response).finish());

  for (const auto& datagram : datagrams) ASSERT_TRUE(stranger->send_to(datagram, media_addr_));

  // The peer's own traffic still goes through.
  expect_channel_acknowledged(*a, *channel);

  ASSERT_TRUE(stranger->set_read_timeout(200ms));
  std::vector<uint8_t> buffer(2000);
  auto answered = stranger->recv_from(buffer);
  EXPECT_FALSE(answered) << "the stranger got " << answered->length << " bytes back";

  auto rooms = stats();
  ASSERT_EQ(rooms.size(), 1u);
  ASSERT_EQ(rooms[0].peers.size(), 1u);
  EXPECT_TRUE(rooms[0].peers[0].connected);
  auto notice = next_notice(100ms);
  EXPECT_FALSE(notice) << describe(*notice);
  EXPECT_FALSE(a->lost());
  EXPECT_TRUE(a->errors().empty()) << a->errors().front();
}

}  // namespace
}  // namespace vorn::sfu
