#include "sfu/drive.h"
#include "sfu/sfu_test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine/dtls/certificate.h"
#include "engine/sdp/session_description.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;

namespace fs = std::filesystem;
using engine::Mid;
using engine::Rid;

Mid mid(const char* text) { return *Mid::from(text); }
Rid rid(const char* text) { return *Rid::from(text); }

// A client whose connection has answered the Chromium offer (mid 0 audio, 1 video, 2 data),
// so that its media have sample writers.
Client answered_client(uint64_t id) {
  auto connection = test_connection();
  EXPECT_TRUE(connection.add_host_candidate(engine::IpAddr::v4(127, 0, 0, 1), 40000, engine::Transport::Udp));
  auto offer = engine::parse_description(chromium_offer());
  EXPECT_TRUE(offer.has_value());
  EXPECT_TRUE(connection.answer_offer(*offer).has_value());
  return Client(id, "r", "a", std::move(connection));
}

engine::MediaSample sample(const char* media, engine::Codec codec, bool contiguous = true) {
  engine::MediaSample s;
  s.mid = mid(media);
  s.params.codec = codec;
  s.params.clock_rate = codec == engine::Codec::Opus ? 48000 : 90000;
  s.time = {960u * 50, s.params.clock_rate};
  s.contiguous = contiguous;
  s.payload = {0xf8, 0xff, 0xfe};
  return s;
}

class DriveTest : public ::testing::Test {
 protected:
  DriveTest() : client_(answered_client(42)) {
    dir_ = fs::temp_directory_path() / fmt::format("vorn-drive-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  ~DriveTest() override { fs::remove_all(dir_); }

  PublishedTrack& publish(const char* media, engine::MediaKind kind) {
    EXPECT_TRUE(std::holds_alternative<work::TrackAdded>(
        handle_event(client_, engine::MediaAnnounced{mid(media), kind, engine::Direction::SendRecv, {}})));
    return client_.published.back();
  }

  void start_recording() {
    auto recorder = Recorder::create((dir_ / "a.opus").string());
    ASSERT_TRUE(recorder.has_value());
    client_.recorder.emplace(std::move(*recorder));
  }

  Client client_;
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(DriveTest, ADeadClientYieldsNothing) {
  client_.connection.disconnect();
  for (int i = 0; i < 3; ++i) {
    auto socket = UdpSocket::bind({engine::IpAddr::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(socket.has_value());
    EXPECT_TRUE(std::holds_alternative<work::Nothing>(drive_client(client_, *socket)));
  }
}

TEST_F(DriveTest, EveryConnectionEstablishedMovesTheConnectTime) {
  const TimePoint before = Clock::now();
  EXPECT_TRUE(std::holds_alternative<work::Nothing>(handle_event(client_, engine::ConnectionEstablished{})));
  ASSERT_TRUE(client_.connected_at);
  const TimePoint first = *client_.connected_at;
  EXPECT_GE(first, before);
  while (Clock::now() == first) {
  }
  handle_event(client_, engine::ConnectionEstablished{});
  EXPECT_GT(*client_.connected_at, first);
  EXPECT_FALSE(client_.announced);
}

TEST_F(DriveTest, OnlyIceDisconnectedEndsTheClient) {
  using engine::IceConnectionState;
  for (IceConnectionState state : {IceConnectionState::New, IceConnectionState::Checking, IceConnectionState::Connected,
                                   IceConnectionState::Completed, IceConnectionState::Failed, IceConnectionState::Closed}) {
    EXPECT_TRUE(std::holds_alternative<work::Nothing>(handle_event(client_, engine::IceStateChanged{state})));
    EXPECT_TRUE(client_.connection.is_alive()) << static_cast<int>(state);
  }
  handle_event(client_, engine::IceStateChanged{IceConnectionState::Disconnected});
  EXPECT_FALSE(client_.connection.is_alive());
  handle_event(client_, engine::IceStateChanged{IceConnectionState::Disconnected});
  EXPECT_FALSE(client_.connection.is_alive());
}

TEST_F(DriveTest, EachMediaAnnouncedPublishesATrackOfItsOwn) {
  for (int i = 0; i < 2; ++i) {
    WorkItem item = handle_event(client_, engine::MediaAnnounced{mid("1"), engine::MediaKind::Video,
                                                                 engine::Direction::SendRecv, {}});
    auto* added = std::get_if<work::TrackAdded>(&item);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->publisher_id, 42u);
    ASSERT_EQ(client_.published.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(added->track.lock(), client_.published.back().track);
  }
  const Track& first = *client_.published[0].track;
  const Track& second = *client_.published[1].track;
  EXPECT_NE(&first, &second);
  for (const Track* track : {&first, &second}) {
    EXPECT_EQ(track->source_id, 42u);
    EXPECT_EQ(track->mid, "1");
    EXPECT_EQ(track->kind, engine::MediaKind::Video);
  }
  EXPECT_FALSE(client_.published[0].last_keyframe_request);
}

TEST_F(DriveTest, TheLatestOpenedChannelWins) {
  EXPECT_TRUE(std::holds_alternative<work::Nothing>(handle_event(client_, engine::ChannelOpened{1, "vorn"})));
  EXPECT_EQ(client_.channel_id, 1);
  handle_event(client_, engine::ChannelOpened{3, "other"});
  EXPECT_EQ(client_.channel_id, 3);
  handle_event(client_, engine::ChannelClosed{3});
  EXPECT_EQ(client_.channel_id, 3);
}

TEST_F(DriveTest, KeyframeRequestsMapToTheFirstOfferedSubscriptionOfTheMid) {
  auto track_a = std::make_shared<const Track>(Track{10, mid("a0"), engine::MediaKind::Video});
  auto track_b = std::make_shared<const Track>(Track{11, mid("b1"), engine::MediaKind::Video});
  std::weak_ptr<const Track> gone = std::make_shared<const Track>(Track{12, mid("c2"), engine::MediaKind::Video});
  client_.subscriptions = {
      {track_a, SubscriptionState::ToOffer, mid("5")},    {track_b, SubscriptionState::Offered, mid("5")},
      {gone, SubscriptionState::Negotiated, mid("7")},    {track_a, SubscriptionState::Negotiated, mid("7")},
      {track_a, SubscriptionState::Negotiated, mid("8")},
  };
  struct Case {
    const char* requested_mid;
    std::optional<uint64_t> source_id;  // none: no request
    const char* source_mid;
  };
  const Case cases[] = {
      {"5", 11, "b1"},              // ToOffer skipped, Offered relayed
      {"7", std::nullopt, ""},      // the first match has lost its track; later ones are not tried
      {"8", 10, "a0"},
      {"9", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    for (engine::KeyframeKind kind : {engine::KeyframeKind::Pli, engine::KeyframeKind::Fir}) {
      WorkItem item = handle_event(client_, engine::KeyframeRequested{mid(c.requested_mid), rid("x"), kind});
      auto* request = std::get_if<work::RequestKeyframe>(&item);
      if (!c.source_id) {
        EXPECT_TRUE(std::holds_alternative<work::Nothing>(item)) << c.requested_mid;
        continue;
      }
      ASSERT_NE(request, nullptr) << c.requested_mid;
      EXPECT_EQ(request->requester_id, 42u);
      EXPECT_EQ(request->source_id, *c.source_id);
      EXPECT_EQ(request->source_mid, c.source_mid);
      EXPECT_EQ(request->requester_mid, c.requested_mid);
      EXPECT_EQ(request->kind, kind);
      EXPECT_FALSE(request->rid) << "no sample was forwarded yet";
    }
  }
}

TEST_F(DriveTest, KeyframeRequestsCarryTheRidLastForwardedToTheRequester) {
  auto track = std::make_shared<const Track>(Track{10, mid("0"), engine::MediaKind::Video});
  client_.subscriptions = {{track, SubscriptionState::Negotiated, mid("5")}};
  client_.forwarded_rid = rid("h");
  WorkItem item = handle_event(client_, engine::KeyframeRequested{mid("5"), rid("l"), engine::KeyframeKind::Pli});
  auto* request = std::get_if<work::RequestKeyframe>(&item);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->rid);
  EXPECT_EQ(*request->rid, "h");
}

TEST_F(DriveTest, SamplesAreForwardedWholeWhateverElseHappens) {
  client_.muted = true;
  WorkItem item = handle_event(client_, sample("1", engine::Codec::Vp8, false));
  auto* forward = std::get_if<work::Forward>(&item);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->source_id, 42u);
  EXPECT_EQ(forward->sample.mid, "1");
  EXPECT_EQ(forward->sample.payload, (engine::Bytes{0xf8, 0xff, 0xfe}));
  EXPECT_FALSE(forward->sample.contiguous);
}

TEST_F(DriveTest, OnlyOpusOfAnUnmutedClientIsRecorded) {
  start_recording();
  struct Case {
    const char* name;
    bool muted;
    const char* media;
    engine::Codec codec;
    bool recorded;
  };
  const Case cases[] = {
      {"muted opus", true, "0", engine::Codec::Opus, false},
      {"vp8", false, "1", engine::Codec::Vp8, false},
      {"opus", false, "0", engine::Codec::Opus, true},
  };
  for (const Case& c : cases) {
    client_.muted = c.muted;
    const uint64_t before = client_.recorder->last_granule();
    EXPECT_TRUE(std::holds_alternative<work::Forward>(handle_event(client_, sample(c.media, c.codec))));
    EXPECT_EQ(client_.recorder->last_granule() != before, c.recorded) << c.name;
  }
}

TEST_F(DriveTest, AFailedRecordingWriteEndsTheRecordingButNotTheForwarding) {
  start_recording();
  // The file may not grow past its header pages, so the first full page cannot be written.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = fs::file_size(dir_ / "a.opus") + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  size_t forwarded = 0;
  for (int i = 0; i < 300; ++i) {
    engine::MediaSample opus = sample("0", engine::Codec::Opus);
    opus.time.ticks = 960u * static_cast<uint64_t>(i);
    forwarded += std::holds_alternative<work::Forward>(handle_event(client_, std::move(opus)));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(forwarded, 300u);
  EXPECT_FALSE(client_.recorder);
  EXPECT_TRUE(client_.connection.is_alive());
}

TEST_F(DriveTest, GapRuleAsksAtMostOncePerSecondPerTrack) {
  PublishedTrack& audio = publish("0", engine::MediaKind::Audio);
  handle_event(client_, sample("0", engine::Codec::Opus, false));
  ASSERT_TRUE(audio.last_keyframe_request);
  const TimePoint first = *audio.last_keyframe_request;

  handle_event(client_, sample("0", engine::Codec::Opus, false));
  EXPECT_EQ(*audio.last_keyframe_request, first);

  audio.last_keyframe_request = Clock::now() - std::chrono::milliseconds(400);
  const TimePoint recent = *audio.last_keyframe_request;
  handle_event(client_, sample("0", engine::Codec::Opus, false));
  EXPECT_EQ(*audio.last_keyframe_request, recent) << "0.4 s after the last request";

  audio.last_keyframe_request = Clock::now() - std::chrono::milliseconds(1000);
  const TimePoint old = *audio.last_keyframe_request;
  handle_event(client_, sample("0", engine::Codec::Opus, false));
  EXPECT_GT(*audio.last_keyframe_request, old) << "a second after the last request";
}

TEST_F(DriveTest, GapRuleNeedsAGapAWriterAndAPublishedTrack) {
  publish("1", engine::MediaKind::Video);
  publish("9", engine::MediaKind::Video);  // no such media in the connection
  handle_event(client_, sample("1", engine::Codec::Vp8, true));
  EXPECT_FALSE(client_.published[0].last_keyframe_request) << "contiguous";
  handle_event(client_, sample("9", engine::Codec::Vp8, false));
  EXPECT_FALSE(client_.published[1].last_keyframe_request) << "no writer";
  handle_event(client_, sample("0", engine::Codec::Opus, false));  // media, but not published
  EXPECT_FALSE(client_.published[0].last_keyframe_request);

  client_.muted = true;
  handle_event(client_, sample("1", engine::Codec::Vp8, false));
  EXPECT_TRUE(client_.published[0].last_keyframe_request) << "muted clients too";
}

TEST_F(DriveTest, GapRuleLooksAtTheFirstTrackOfTheMid) {
  publish("1", engine::MediaKind::Video);
  publish("1", engine::MediaKind::Video);
  handle_event(client_, sample("1", engine::Codec::Vp8, false));
  EXPECT_TRUE(client_.published[0].last_keyframe_request);
  EXPECT_FALSE(client_.published[1].last_keyframe_request);
}

}  // namespace
}  // namespace vorn::sfu
