#include "sfu/handlers.h"
#include "sfu/sfu_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "engine/dtls/certificate.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;

namespace fs = std::filesystem;
using common::Command;
using common::Response;

// What opusinfo finds wrong with a recording file, empty when nothing. It warns about the empty
// packet that ends every recording of this format; that warning is not a fault.
std::string opusinfo_complaint(const fs::path& path) {
  const std::string command = "/usr/bin/opusinfo '" + path.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run opusinfo";
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status)) return "opusinfo did not exit\n" + output;
  std::istringstream lines(output);
  std::string complaints;
  for (std::string line; std::getline(lines, line);) {
    const bool alarm = line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos;
    if (alarm && line.find("Invalid zero byte packet in stream 1") == std::string::npos) complaints += line + "\n";
  }
  if (output.find("Logical stream 1 ended") == std::string::npos) complaints += "no end of stream\n";
  return complaints.empty() ? complaints : complaints + output;
}

// A 20 ms CELT frame of silence: a valid Opus packet that every decoder accepts.
const std::vector<uint8_t> SILENT_OPUS = {0xf8, 0xff, 0xfe};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    auto socket = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(socket.has_value());
    state_.advertised_addr = {engine::IpAddr::v4(127, 0, 0, 1), socket->local_addr()->port};
    state_.socket = std::move(*socket);
    auto [command_sender, command_receiver] = common::channel<common::ControlMessage>();
    auto [notice_sender, notice_receiver] = common::channel<common::Notice>();
    state_.commands = std::move(command_receiver);
    state_.notices = std::move(notice_sender);
    notice_receiver_ = std::move(notice_receiver);
    dir_ = fs::temp_directory_path() / fmt::format("vorn-handlers-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  ~HandlerTest() override { fs::remove_all(dir_); }

  HandlerOutcome serve(Command command) {
    const uint64_t id = ++request_id_;
    HandlerOutcome outcome = handle_command(state_, std::move(command), id);
    EXPECT_EQ(outcome.response.id, id);
    return outcome;
  }
  Response reply(Command command) { return serve(std::move(command)).response; }

  Response add_peer(const std::string& room, const std::string& peer,
                    std::optional<std::string> record = std::nullopt) {
    return reply(common::AddPeer{room, peer, chromium_offer(), std::move(record)});
  }

  Client& put_client(const std::string& room, const std::string& peer) {
    state_.clients.emplace_back(next_client_id.fetch_add(1), room, peer, test_connection());
    return state_.clients.back();
  }

  SfuState state_;
  common::Receiver<common::Notice> notice_receiver_;
  fs::path dir_;
  uint64_t request_id_ = 100;
  static inline int counter_ = 0;
};

void expect_bare_ok(const Response& response) {
  EXPECT_TRUE(response.ok);
  EXPECT_FALSE(response.answer);
  EXPECT_FALSE(response.error);
  EXPECT_FALSE(response.rooms);
}

TEST_F(HandlerTest, PingIsAnsweredOkWithItsIdAlone) {
  HandlerOutcome outcome = serve(common::Ping{});
  expect_bare_ok(outcome.response);
  EXPECT_FALSE(outcome.stop);
}

TEST_F(HandlerTest, ShutdownIsAnsweredOkAndStops) {
  HandlerOutcome outcome = serve(common::Shutdown{});
  expect_bare_ok(outcome.response);
  EXPECT_TRUE(outcome.stop);
  EXPECT_FALSE(serve(common::Ping{}).stop);
  EXPECT_FALSE(serve(common::Stats{}).stop);
}

TEST_F(HandlerTest, AddPeerAnswersTheOfferAndAppendsAnAliveClient) {
  put_client("other", "x");
  const uint64_t expected_id = next_client_id.load();
  StderrCapture log;
  Response response = add_peer("r", "a");
  const std::string lines = log.text();

  EXPECT_TRUE(response.ok) << response.error.value_or("");
  ASSERT_TRUE(response.answer);
  EXPECT_TRUE(response.answer->starts_with("v=0\r\n"));
  EXPECT_NE(response.answer->find("a=candidate:"), std::string::npos);
  EXPECT_FALSE(response.error);
  EXPECT_FALSE(response.rooms);
  ASSERT_EQ(state_.clients.size(), 2u);
  const Client& client = state_.clients.back();
  EXPECT_EQ(client.id, expected_id);
  EXPECT_EQ(next_client_id.load(), expected_id + 1);
  EXPECT_EQ(client.room, "r");
  EXPECT_EQ(client.peer, "a");
  EXPECT_TRUE(client.connection.is_alive());
  EXPECT_FALSE(client.recorder);
  EXPECT_FALSE(client.connected_at);
  EXPECT_TRUE(client.subscriptions.empty());
  EXPECT_NE(lines.find("peer r/a added (1 in room)\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("replacing"), std::string::npos) << lines;
}

TEST_F(HandlerTest, AddPeerSubscribesToEveryTrackOfItsRoomInListOrder) {
  auto publish = [](Client& client, const char* mid, engine::MediaKind kind) {
    client.published.push_back(
        PublishedTrack{std::make_shared<const Track>(Track{client.id, *engine::Mid::from(mid), kind}), {}});
  };
  Client& first = put_client("r", "a");
  publish(first, "0", engine::MediaKind::Audio);
  publish(put_client("elsewhere", "z"), "0", engine::MediaKind::Audio);
  Client& second = put_client("r", "b");
  publish(second, "1", engine::MediaKind::Video);
  publish(second, "0", engine::MediaKind::Audio);
  std::vector<std::shared_ptr<const Track>> expected = {state_.clients[0].published[0].track,
                                                        state_.clients[2].published[0].track,
                                                        state_.clients[2].published[1].track};

  ASSERT_TRUE(add_peer("r", "c").ok);

  const Client& added = state_.clients.back();
  ASSERT_EQ(added.subscriptions.size(), 3u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(added.subscriptions[i].track.lock(), expected[i]) << i;
    EXPECT_EQ(added.subscriptions[i].state, SubscriptionState::ToOffer);
  }
}

TEST_F(HandlerTest, MalformedOfferFailsBeforeAnythingIsBuilt) {
  Client& existing = put_client("r", "a");
  const uint64_t id_before = next_client_id.load();
  for (const char* offer : {"", "hello", "v=0\r\nthis is not sdp\r\n"}) {
    StderrCapture log;
    Response response = reply(common::AddPeer{"r", "a", offer, fs::path(dir_ / "never.opus").string()});
    EXPECT_FALSE(response.ok);
    ASSERT_TRUE(response.error) << offer;
    EXPECT_TRUE(response.error->starts_with("bad offer sdp: SDP parse: ")) << *response.error;
    EXPECT_FALSE(response.answer);
    EXPECT_EQ(log.text(), "") << offer;
  }
  EXPECT_EQ(next_client_id.load(), id_before);
  ASSERT_EQ(state_.clients.size(), 1u);
  EXPECT_TRUE(existing.connection.is_alive());
  EXPECT_FALSE(fs::exists(dir_ / "never.opus"));
}

TEST_F(HandlerTest, UnusableAdvertisedAddressRefusesEveryPeer) {
  struct Case {
    engine::IpAddr ip;
    const char* error;
  };
  std::array<uint8_t, 16> ff02_1{0xff, 0x02};
  ff02_1[15] = 1;
  const Case cases[] = {
      {engine::IpAddr::v4(0, 0, 0, 0), "bad host candidate: ICE bad candidate: invalid ip 0.0.0.0"},
      {engine::IpAddr::v6(ff02_1), "bad host candidate: ICE bad candidate: invalid ip ff02::1"},
  };
  const uint64_t id_before = next_client_id.load();
  for (const Case& c : cases) {
    state_.advertised_addr = {c.ip, 40000};
    Response response = add_peer("r", "a");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error.value_or(""), c.error);
    EXPECT_FALSE(response.answer);
  }
  EXPECT_TRUE(state_.clients.empty());
  EXPECT_EQ(next_client_id.load(), id_before);
}

// The four commands that look one client up by its names.
Command named_command(int which, const std::string& room, const std::string& peer) {
  switch (which) {
    case 0: return common::RemovePeer{room, peer};
    case 1: return common::MutePeer{room, peer, true};
    case 2: return common::RecordStart{room, peer, (fs::temp_directory_path() / "vorn-never-created.opus").string()};
    default: return common::RecordStop{room, peer};
  }
}

TEST_F(HandlerTest, CommandsForAPeerNobodyCarriesNameItExactly) {
  put_client("r", "a");
  const std::pair<const char*, const char*> names[] = {{"", ""}, {"r", "A"}, {"R", "a"}, {"r", ""}, {"", "a"}, {"r ", "a"}};
  for (auto [room, peer] : names) {
    const std::string expected = fmt::format("no such peer: {}/{}", room, peer);
    for (int which = 0; which < 4; ++which) {
      Response response = reply(named_command(which, room, peer));
      EXPECT_FALSE(response.ok);
      EXPECT_EQ(response.error.value_or(""), expected);
    }
  }
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "vorn-never-created.opus"));
  EXPECT_TRUE(state_.clients[0].connection.is_alive());
  EXPECT_FALSE(state_.clients[0].muted);
}

TEST_F(HandlerTest, RemovingTwiceInOneTurnIsOkBothTimes) {
  put_client("r", "a");
  expect_bare_ok(reply(common::RemovePeer{"r", "a"}));
  expect_bare_ok(reply(common::RemovePeer{"r", "a"}));
  ASSERT_EQ(state_.clients.size(), 1u);
  EXPECT_FALSE(state_.clients[0].connection.is_alive());
}

TEST_F(HandlerTest, ThreeAddPeersOfOnePairInOneTurn) {
  StderrCapture log;
  ASSERT_TRUE(add_peer("r", "a").ok);
  ASSERT_TRUE(add_peer("r", "a").ok);
  ASSERT_TRUE(add_peer("r", "a").ok);
  const std::string lines = log.text();

  ASSERT_EQ(state_.clients.size(), 3u);
  // The second replaced the first; the third found the first, dead, and disconnected nobody.
  EXPECT_FALSE(state_.clients[0].connection.is_alive());
  EXPECT_TRUE(state_.clients[1].connection.is_alive());
  EXPECT_TRUE(state_.clients[2].connection.is_alive());
  EXPECT_LT(state_.clients[0].id, state_.clients[1].id);
  EXPECT_EQ(state_.clients[1].id + 1, state_.clients[2].id);
  EXPECT_EQ(count_of(lines, "replacing existing peer r/a\n"), 2u) << lines;
  const size_t one = lines.find("peer r/a added (1 in room)");
  const size_t replaced = lines.find("replacing existing peer r/a");
  const size_t two = lines.find("peer r/a added (2 in room)");
  const size_t three = lines.find("peer r/a added (3 in room)");
  EXPECT_LT(one, replaced);
  EXPECT_LT(replaced, two);
  EXPECT_LT(two, three);
  EXPECT_NE(three, std::string::npos) << lines;
}

TEST_F(HandlerTest, CommandsRightAfterAReplacementActOnTheReplacedClient) {
  put_client("r", "a");
  ASSERT_TRUE(add_peer("r", "a").ok);
  expect_bare_ok(reply(common::MutePeer{"r", "a", true}));
  expect_bare_ok(reply(common::RemovePeer{"r", "a"}));

  ASSERT_EQ(state_.clients.size(), 2u);
  EXPECT_TRUE(state_.clients[0].muted);
  EXPECT_FALSE(state_.clients[0].connection.is_alive());
  EXPECT_FALSE(state_.clients[1].muted);
  EXPECT_TRUE(state_.clients[1].connection.is_alive());
}

TEST_F(HandlerTest, MuteSetsAndClearsTheFlag) {
  Client& client = put_client("r", "a");
  for (bool muted : {false, true, true, false}) {
    expect_bare_ok(reply(common::MutePeer{"r", "a", muted}));
    EXPECT_EQ(client.muted, muted);
    EXPECT_TRUE(client.connection.is_alive());
  }
}

TEST_F(HandlerTest, StatsGroupsRoomsByFirstAppearance) {
  Response empty = reply(common::Stats{});
  EXPECT_TRUE(empty.ok);
  ASSERT_TRUE(empty.rooms);
  EXPECT_TRUE(empty.rooms->empty());

  put_client("r1", "a").connection.disconnect();
  put_client("r2", "b").muted = true;
  put_client("r1", "c").connected_at = Clock::now() - std::chrono::milliseconds(2500);

  Response response = reply(common::Stats{});
  EXPECT_TRUE(response.ok);
  EXPECT_FALSE(response.answer);
  ASSERT_TRUE(response.rooms);
  const auto& rooms = *response.rooms;
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].room, "r1");
  ASSERT_EQ(rooms[0].peers.size(), 2u);
  EXPECT_EQ(rooms[0].peers[0].peer, "a");
  EXPECT_FALSE(rooms[0].peers[0].connected);
  EXPECT_EQ(rooms[0].peers[0].seconds, 0.0);
  EXPECT_EQ(rooms[0].peers[1].peer, "c");
  EXPECT_TRUE(rooms[0].peers[1].connected);
  EXPECT_FALSE(rooms[0].peers[1].muted);
  EXPECT_GE(rooms[0].peers[1].seconds, 2.5);
  EXPECT_LT(rooms[0].peers[1].seconds, 60.0);
  EXPECT_EQ(rooms[1].room, "r2");
  ASSERT_EQ(rooms[1].peers.size(), 1u);
  EXPECT_EQ(rooms[1].peers[0].peer, "b");
  EXPECT_TRUE(rooms[1].peers[0].muted);
  EXPECT_FALSE(rooms[1].peers[0].connected);
}

TEST_F(HandlerTest, RecordStartWritesHeadersAndRecordStopFinishes) {
  Client& client = put_client("r", "a");
  const fs::path path = dir_ / "nested/dir/a.opus";
  expect_bare_ok(reply(common::RecordStart{"r", "a", path.string()}));
  ASSERT_TRUE(client.recorder);
  const std::string headers = read_file(path);
  EXPECT_TRUE(headers.starts_with("OggS"));
  EXPECT_EQ(count_of(headers, "OpusHead"), 1u);
  EXPECT_EQ(count_of(headers, "OpusTags"), 1u);

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.recorder->write_packet(SILENT_OPUS, i * 0.02).has_value());
  expect_bare_ok(reply(common::RecordStop{"r", "a"}));
  EXPECT_FALSE(client.recorder);
  EXPECT_EQ(opusinfo_complaint(path), "");
  expect_bare_ok(reply(common::RecordStop{"r", "a"}));
}

TEST_F(HandlerTest, FailedRecordStartKeepsTheRunningRecording) {
  Client& client = put_client("r", "a");
  const fs::path first = dir_ / "first.opus";
  expect_bare_ok(reply(common::RecordStart{"r", "a", first.string()}));
  { std::ofstream(dir_ / "plain-file") << "x"; }

  for (const std::string& bad : {(dir_ / "plain-file/below.opus").string(), std::string()}) {
    Response response = reply(common::RecordStart{"r", "a", bad});
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(response.error.value_or("").starts_with("recording failed: ")) << response.error.value_or("");
    EXPECT_NE(response.error.value_or("").find(" (os error "), std::string::npos) << response.error.value_or("");
  }
  ASSERT_TRUE(client.recorder);
  EXPECT_TRUE(client.recorder->is_same_file(first.string()));
  EXPECT_FALSE(client.recorder->finished());
}

TEST_F(HandlerTest, RecordStartOnTheRunningFileLeavesAValidRecording) {
  Client& client = put_client("r", "a");
  const fs::path path = dir_ / "same.opus";
  expect_bare_ok(reply(common::RecordStart{"r", "a", path.string()}));
  // More than one page, so that the old recording has written beyond the new one's headers.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(client.recorder->write_packet(SILENT_OPUS, i * 0.02).has_value());
  expect_bare_ok(reply(common::RecordStart{"r", "a", path.string()}));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(client.recorder->write_packet(SILENT_OPUS, i * 0.02).has_value());
  expect_bare_ok(reply(common::RecordStop{"r", "a"}));

  const std::string file = read_file(path);
  EXPECT_EQ(count_of(file, "OpusHead"), 1u);
  EXPECT_EQ(opusinfo_complaint(path), "");
}

TEST_F(HandlerTest, ReplacingAddPeerMayRecordToTheReplacedClientsFile) {
  Client& old = put_client("r", "a");
  const fs::path path = dir_ / "handover.opus";
  expect_bare_ok(reply(common::RecordStart{"r", "a", path.string()}));
  // More than one page, so that the old recording has written beyond the new one's headers.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(old.recorder->write_packet(SILENT_OPUS, i * 0.02).has_value());

  ASSERT_TRUE(add_peer("r", "a", path.string()).ok);
  ASSERT_EQ(state_.clients.size(), 2u);
  ASSERT_TRUE(state_.clients[1].recorder);
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(state_.clients[1].recorder->write_packet(SILENT_OPUS, i * 0.02).has_value());
  // What the next reap and the end of the new recording do to the file.
  state_.clients[0].recorder.reset();
  state_.clients[1].recorder.reset();

  EXPECT_EQ(count_of(read_file(path), "OpusHead"), 1u);
  EXPECT_EQ(opusinfo_complaint(path), "");
}

TEST_F(HandlerTest, AddPeerWhoseRecordingCannotStartIsAddedWithoutIt) {
  { std::ofstream(dir_ / "plain-file") << "x"; }
  StderrCapture log;
  Response response = add_peer("r", "a", (dir_ / "plain-file/a.opus").string());
  const std::string lines = log.text();
  EXPECT_TRUE(response.ok);
  EXPECT_TRUE(response.answer);
  ASSERT_EQ(state_.clients.size(), 1u);
  EXPECT_FALSE(state_.clients[0].recorder);
  EXPECT_NE(lines.find("WARN  vorn_webrtc_sfu::sfu] recording for r/a failed to start: "), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("peer r/a added (1 in room)"), std::string::npos) << lines;

  expect_bare_ok(reply(common::RecordStart{"r", "a", (dir_ / "later.opus").string()}));
  EXPECT_TRUE(state_.clients[0].recorder);
}

}  // namespace
}  // namespace vorn::sfu
