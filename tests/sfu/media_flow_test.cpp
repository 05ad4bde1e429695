// Media across the SFU end to end: test peers write samples with write_sample and read the
// MediaSample events of their peers' media. The SFU's side runs the loop's turn (sfu_side.h)
// and serves the commands with the program's handlers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sfu/engine_peer.h"
#include "sfu/handlers.h"
#include "sfu/sfu_side.h"
#include "sfu/sfu_test_support.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;
using namespace std::chrono_literals;
using engine::Codec;
using engine::MediaKind;

class MediaFlowTest : public ::testing::Test {
 protected:
  // Joins through add_peer (recording when given a path), connects, opens the signalling
  // channel.
  std::unique_ptr<EnginePeer> join(const std::string& room, const std::string& name,
                                   std::optional<std::string> record = std::nullopt) {
    auto peer = std::make_unique<EnginePeer>();
    common::Response reply = call(common::AddPeer{room, name, peer->offer(), std::move(record)});
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    if (!reply.answer) return nullptr;
    EXPECT_TRUE(peer->start(*reply.answer));
    EXPECT_TRUE(eventually([&] { return peer->established(); }, PATIENCE)) << name;
    channels_[peer.get()] = peer->open_channel("signalling", PATIENCE).value_or(0);
    return peer;
  }

  common::Response call(common::Command command) { return sfu_.command(std::move(command)); }

  // The mids of the send-only media of the SFU's latest answered offer to `peer`, once it holds
  // `expected` of them, in that offer's order (per publisher: audio, then video).
  static std::vector<engine::Mid> media_from(EnginePeer& peer, size_t expected) {
    std::vector<engine::Mid> out;
    auto latest = [&] {
      out.clear();
      auto offers = peer.offers_received();
      if (offers.empty() || peer.offers_answered() < offers.size()) return false;
      auto parsed = engine::parse_description(offers.back());
      if (!parsed) return false;
      for (const auto& m : parsed->media)
        if (m.direction == engine::Direction::SendOnly && m.mid) out.push_back(*m.mid);
      return out.size() == expected;
    };
    EXPECT_TRUE(eventually(latest, PATIENCE)) << "send-only media offered: " << out.size();
    return out;
  }

  // Writes `count` Opus and VP8 samples, 20 ms apart, each payload tagged with its index; the
  // media time goes on from sample `from` of the peer's media.
  static void send_media(EnginePeer& peer, int count, uint8_t tag, uint64_t from = 0) {
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<uint8_t>(i);
      const uint64_t at = from + static_cast<uint64_t>(i);
      // A 20 ms CELT frame (TOC 0xf8) whose bytes decode as range-coded data.
      EXPECT_TRUE(peer.write_sample(peer.audio_mid(), Codec::Opus, {0xf8, 0xff, 0xfe, tag, index}, 960u * at));
      engine::Bytes frame(1500, tag);  // more than one packet
      frame[0] = 0x10;
      frame[1] = index;
      EXPECT_TRUE(peer.write_sample(peer.video_mid(), Codec::Vp8, frame, 3000u * at));
      std::this_thread::sleep_for(20ms);
    }
  }

  static size_t received_on(EnginePeer& peer, const engine::Mid& mid, uint8_t tag) {
    size_t n = 0;
    for (const auto& sample : peer.samples_received())
      if (sample.mid == mid && sample.payload.size() > 3 && sample.payload[3] == tag) ++n;
    return n;
  }

  SfuSide sfu_;
  std::map<EnginePeer*, uint16_t> channels_;
};

TEST_F(MediaFlowTest, TwoPeersReceiveEachOthersAudioAndVideo) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  ASSERT_TRUE(a && b);
  const auto at_a = media_from(*a, 2);
  const auto at_b = media_from(*b, 2);
  ASSERT_EQ(at_a.size(), 2u);
  ASSERT_EQ(at_b.size(), 2u);

  send_media(*a, 25, 0xa1);
  send_media(*b, 25, 0xb1);
  ASSERT_TRUE(eventually([&] { return received_on(*b, at_b[0], 0xa1) >= 20; }, PATIENCE)) << "a's audio at b";
  ASSERT_TRUE(eventually([&] { return received_on(*a, at_a[0], 0xb1) >= 20; }, PATIENCE)) << "b's audio at a";
  for (const auto& sample : b->samples_received()) {
    if (sample.mid == at_b[0]) {
      EXPECT_EQ(sample.params.codec, Codec::Opus);
      EXPECT_EQ(sample.payload.size(), 5u);
    } else if (sample.mid == at_b[1]) {
      EXPECT_EQ(sample.params.codec, Codec::Vp8);
      EXPECT_EQ(sample.payload.size(), 1500u) << "the frame arrives whole";
    }
  }
  size_t video = 0;
  for (const auto& sample : b->samples_received()) video += sample.mid == at_b[1];
  EXPECT_GE(video, 20u);
  for (EnginePeer* peer : {a.get(), b.get()}) EXPECT_TRUE(peer->errors().empty()) << peer->errors().front();
}

TEST_F(MediaFlowTest, ThreePeersEachReceiveTheOtherTwo) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  auto c = join("r", "c");
  ASSERT_TRUE(a && b && c);
  struct Seat {
    EnginePeer* peer;
    uint8_t tag;
    std::vector<engine::Mid> offered;  // per publisher in joining order: audio, video
  };
  std::vector<Seat> seats = {{a.get(), 0xa1, {}}, {b.get(), 0xb1, {}}, {c.get(), 0xc1, {}}};
  for (Seat& seat : seats) {
    seat.offered = media_from(*seat.peer, 4);
    ASSERT_EQ(seat.offered.size(), 4u);
  }
  for (Seat& seat : seats) send_media(*seat.peer, 25, seat.tag);
  for (size_t to = 0; to < seats.size(); ++to) {
    size_t slot = 0;
    for (size_t from = 0; from < seats.size(); ++from) {
      if (from == to) continue;
      const Seat& receiver = seats[to];
      const uint8_t tag = seats[from].tag;
      EXPECT_TRUE(eventually([&] { return received_on(*receiver.peer, receiver.offered[slot], tag) >= 20; }, PATIENCE))
          << "audio " << from << " -> " << to;
      EXPECT_TRUE(eventually([&] { return received_on(*receiver.peer, receiver.offered[slot + 1], tag) >= 20; },
                             PATIENCE))
          << "video " << from << " -> " << to;
      slot += 2;
    }
  }
  for (const Seat& seat : seats) EXPECT_TRUE(seat.peer->errors().empty()) << seat.peer->errors().front();
}

TEST_F(MediaFlowTest, ALateJoinerReceivesTheMediaOfThoseAlreadyThere) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  ASSERT_TRUE(a && b);
  media_from(*b, 2);
  send_media(*a, 10, 0xa1);

  auto c = join("r", "c");
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return c->offers_answered() >= 1; }, PATIENCE));
  const auto at_c = media_from(*c, 4);  // a's and b's
  ASSERT_EQ(at_c.size(), 4u);
  send_media(*a, 25, 0xa2);
  EXPECT_TRUE(eventually([&] { return received_on(*c, at_c[0], 0xa2) >= 20; }, PATIENCE));
  const auto at_b = media_from(*b, 4);  // a's, then c's
  ASSERT_EQ(at_b.size(), 4u);
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[0], 0xa2) >= 20; }, PATIENCE)) << "b still receives a";
  // The tracks it publishes reach those already there.
  send_media(*c, 25, 0xc1);
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[2], 0xc1) >= 20; }, PATIENCE)) << "c's audio at b";
  const auto at_a = media_from(*a, 4);  // b's, then c's
  ASSERT_EQ(at_a.size(), 4u);
  EXPECT_TRUE(eventually([&] { return received_on(*a, at_a[2], 0xc1) >= 20; }, PATIENCE)) << "c's audio at a";
}

TEST_F(MediaFlowTest, AMutedPeersMediaReachesNobodyUntilUnmuted) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  ASSERT_TRUE(a && b);
  const auto at_b = media_from(*b, 2);
  ASSERT_EQ(at_b.size(), 2u);
  const auto at_a = media_from(*a, 2);
  ASSERT_EQ(at_a.size(), 2u);
  auto muted = call(common::MutePeer{"r", "a", true});
  ASSERT_TRUE(muted.ok);
  send_media(*a, 20, 0xa1);
  send_media(*b, 20, 0xb1);
  EXPECT_TRUE(eventually([&] { return received_on(*a, at_a[0], 0xb1) >= 15; }, PATIENCE))
      << "what others send to a muted peer still reaches it";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received_on(*b, at_b[0], 0xa1), 0u);
  EXPECT_EQ(received_on(*b, at_b[1], 0xa1), 0u);

  auto unmuted = call(common::MutePeer{"r", "a", false});
  ASSERT_TRUE(unmuted.ok);
  send_media(*a, 20, 0xa2);
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[0], 0xa2) >= 15; }, PATIENCE));

  // Muted again, a still hears b's key-frame requests for its video.
  muted = call(common::MutePeer{"r", "a", true});
  ASSERT_TRUE(muted.ok);
  const size_t before = a->keyframe_requests(engine::KeyframeKind::Pli);
  ASSERT_TRUE(b->ask_keyframe(at_b[1], engine::KeyframeKind::Pli));
  EXPECT_TRUE(eventually([&] { return a->keyframe_requests(engine::KeyframeKind::Pli) > before; }, PATIENCE));
}

// While the SFU's offer of a track waits for its answer, nothing of the track reaches the
// browser; once the answer is applied, the next samples do.
TEST_F(MediaFlowTest, AnOfferedTrackFlowsOnlyOnceAnswered) {
  auto a = join("r", "a");
  ASSERT_TRUE(a);
  auto b = std::make_unique<EnginePeer>();
  b->hold_offers(true);
  common::Response reply = call(common::AddPeer{"r", "b", b->offer(), std::nullopt});
  ASSERT_TRUE(reply.ok && reply.answer) << reply.error.value_or("");
  ASSERT_TRUE(b->start(*reply.answer));
  ASSERT_TRUE(eventually([&] { return b->established(); }, PATIENCE));
  ASSERT_TRUE(b->open_channel("signalling", PATIENCE));
  ASSERT_TRUE(eventually([&] { return b->offers_received().size() == 1; }, PATIENCE));

  send_media(*a, 20, 0xa1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b->samples_received().empty()) << "nothing before the answer";

  ASSERT_TRUE(b->answer_held_offer());
  const auto at_b = media_from(*b, 2);
  ASSERT_EQ(at_b.size(), 2u);
  send_media(*a, 25, 0xa2, 20);
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[0], 0xa2) >= 20; }, PATIENCE)) << "a's audio at b";
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[1], 0xa2) >= 20; }, PATIENCE)) << "a's video at b";
  EXPECT_EQ(received_on(*b, at_b[0], 0xa1), 0u);
  EXPECT_TRUE(b->errors().empty()) << b->errors().front();
}

// The browser's picture loss indication reaches the publisher as one (the SFU's own requests,
// after a gap, are full intra requests).
TEST_F(MediaFlowTest, AKeyframeRequestReachesThePublisher) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  ASSERT_TRUE(a && b);
  const auto at_b = media_from(*b, 2);
  ASSERT_EQ(at_b.size(), 2u);
  send_media(*a, 10, 0xa1);
  ASSERT_TRUE(eventually([&] { return received_on(*b, at_b[1], 0xa1) >= 5; }, PATIENCE));
  const size_t before = a->keyframe_requests(engine::KeyframeKind::Pli);
  ASSERT_TRUE(b->ask_keyframe(at_b[1], engine::KeyframeKind::Pli));
  EXPECT_TRUE(eventually([&] { return a->keyframe_requests(engine::KeyframeKind::Pli) > before; }, PATIENCE));
}

// A peer that leaves takes its tracks along; the subscriptions to them are skipped and the
// others' media keep flowing.
TEST_F(MediaFlowTest, OthersKeepTheirMediaWhenAPeerLeaves) {
  auto a = join("r", "a");
  auto b = join("r", "b");
  auto c = join("r", "c");
  ASSERT_TRUE(a && b && c);
  const auto at_b = media_from(*b, 4);  // a's, then c's
  ASSERT_EQ(at_b.size(), 4u);
  media_from(*c, 4);
  ASSERT_TRUE(call(common::RemovePeer{"r", "c"}).ok);
  ASSERT_TRUE(eventually(
      [&] {
        return sfu_.with_clients([](std::vector<Client>& clients) {
          return std::none_of(clients.begin(), clients.end(), [](const Client& x) { return x.peer == "c"; });
        });
      },
      PATIENCE))
      << "c was not reaped";
  send_media(*a, 25, 0xa3);
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[0], 0xa3) >= 20; }, PATIENCE)) << "a's audio at b";
  EXPECT_TRUE(eventually([&] { return received_on(*b, at_b[1], 0xa3) >= 20; }, PATIENCE)) << "a's video at b";
  for (EnginePeer* peer : {a.get(), b.get()}) EXPECT_TRUE(peer->errors().empty()) << peer->errors().front();
}

// What a program prints on standard output and error, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"popen failed", -1};
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The length of a WAV file's audio in seconds, from its fmt and data chunks; none when it has
// neither.
std::optional<double> wav_seconds(const std::string& wav) {
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
  uint32_t channels = 0, rate = 0, bits = 0;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const size_t size = u32(at + 4);
    if (id == "fmt " && at + 24 <= wav.size()) {
      channels = u16(at + 10);
      rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data" && channels && rate && bits) {
      const size_t bytes = std::min(size, wav.size() - at - 8);
      return double(bytes) / (double(channels) * rate * (bits / 8));
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// opusinfo accepts the recording but for what every recording of this layout draws (the empty
// packet that ends the stream), and opusdec decodes it to within 10% of `seconds`.
void expect_recording_of(const std::filesystem::path& path, double seconds) {
  auto [info, info_status] = run("/usr/bin/opusinfo '" + path.string() + "'");
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") == std::string::npos && line.find("ERROR") == std::string::npos) continue;
    EXPECT_NE(line.find("WARNING: Invalid zero byte packet in stream 1"), std::string::npos) << line << "\n" << info;
  }
  EXPECT_LE(info_status, 1) << info;
  EXPECT_NE(info.find("Encoded with vorn-webrtc-sfu"), std::string::npos) << info;

  const std::filesystem::path wav = path.string() + ".wav";
  auto [decoded, decode_status] = run("/usr/bin/opusdec --quiet '" + path.string() + "' '" + wav.string() + "'");
  ASSERT_EQ(decode_status, 0) << decoded;
  auto length = wav_seconds(read_file(wav));
  ASSERT_TRUE(length) << "not a WAV file";
  EXPECT_NEAR(*length, seconds, seconds / 10) << path;
}

// A live call's audio, recorded from add_peer's record path, then through record_start and
// record_stop: each file holds what the SFU received while it ran.
TEST_F(MediaFlowTest, ALiveCallIsRecordedFromAddPeerAndFromRecordStart) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn-live-recording-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto a = join("r", "a", (dir / "joined.opus").string());
  auto b = join("r", "b");
  ASSERT_TRUE(a && b);
  media_from(*b, 2);
  // The granule position of the 100th packet of a recording: every packet has been written.
  auto written = [&](uint64_t granule) {
    return eventually(
        [&] {
          return sfu_.with_clients([&](std::vector<Client>& clients) {
            Client* client = find_client(clients, "r", "a");
            return client && client->recorder && client->recorder->last_granule() == granule;
          });
        },
        PATIENCE);
  };
  constexpr uint64_t LAST_GRANULE = GRANULE_OFFSET + 99 * 960;

  send_media(*a, 100, 0xa1);
  ASSERT_TRUE(written(LAST_GRANULE)) << "the first recording";
  ASSERT_TRUE(call(common::RecordStart{"r", "a", (dir / "started.opus").string()}).ok);
  send_media(*a, 100, 0xa2, 100);
  ASSERT_TRUE(written(LAST_GRANULE)) << "the second recording";
  ASSERT_TRUE(call(common::RecordStop{"r", "a"}).ok);

  // 100 packets of 20 ms, less the decoder's pre-skip.
  const double seconds = double(LAST_GRANULE - OPUS_PRE_SKIP) / GRANULE_RATE;
  expect_recording_of(dir / "joined.opus", seconds);
  expect_recording_of(dir / "started.opus", seconds);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::sfu
