// Media end to end between two engine connections on the fake network and clock: samples
// written on one side come out whole on the other, losses are repaired or the frame dropped,
// key-frame requests travel both ways, and the writer's limits and refusals hold.
#include <gtest/gtest.h>

#include <map>

#include "engine/connection_pair.h"
#include "engine/media/media_session.h"
// The fake wall clock that libssl and usrsctp read comes from transport_pair_test.cpp.

namespace vorn::engine::testing {
namespace {

using namespace std::chrono_literals;

struct Certificates {
  std::shared_ptr<const dtls::Certificate> a, b;
};

const Certificates& certificates() {
  static Certificates certs = [] {
    SeededRandom r1(11), r2(12);
    return Certificates{std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(r1, 1'800'000'000)),
                        std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(r2, 1'800'000'000))};
  }();
  return certs;
}

ConnectionPair make_pair(uint64_t seed, std::function<void(EngineConfig&)> adjust = {}) {
  EngineConfig browser_config = engine_defaults();
  browser_config.random = std::make_shared<SeededRandom>(seed);
  EngineConfig sfu_config = engine_defaults();
  sfu_config.random = std::make_shared<SeededRandom>(seed + 1000);
  if (adjust) {
    adjust(browser_config);
    adjust(sfu_config);
  }
  return ConnectionPair(EngineConnection::build_with_certificate(browser_config, certificates().a),
                        EngineConnection::build_with_certificate(sfu_config, certificates().b));
}

Mid own_mid(const Side& side, MediaKind kind) {
  for (const auto& m : side.connection.state().negotiation.media)
    if (m.own && m.is_rtp() && m.media_kind() == kind) return m.mid;
  ADD_FAILURE() << "no own media of that kind";
  return {};
}

uint8_t payload_type_of(EngineConnection& connection, Codec codec) {
  for (const CodecParams& c : connection.codec_table())
    if (c.codec == codec) return c.payload_type;
  ADD_FAILURE() << "codec not in the table";
  return 0;
}

// A frame whose bytes say which frame it is, so that a corrupt or misplaced one shows.
Bytes frame_bytes(uint32_t index, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((index * 31 + i * 7) & 0xFF);
  b[0] = index % 30 == 0 ? 0x10 : 0x11;  // VP8 key frame bit (0 = key frame)
  return b;
}

class MediaPair : public ::testing::Test {
 protected:
  void connect(uint64_t seed, std::function<void(EngineConfig&)> adjust = {}) {
    pair_.emplace(make_pair(seed, std::move(adjust)));
    pair_->negotiate();
    ASSERT_TRUE(pair_->run_until([&] { return pair_->browser().established() && pair_->sfu().established(); }, 10s));
    audio_ = own_mid(pair_->browser(), MediaKind::Audio);
    video_ = own_mid(pair_->browser(), MediaKind::Video);
  }

  // Writes video frames at 30 per second (and Opus packets at 50) from the browser side for
  // `duration`, stepping the pair in between; returns the frames written, by RTP time.
  std::map<uint64_t, Bytes> send_from_browser(Duration duration, size_t frame_size, bool audio = true) {
    std::map<uint64_t, Bytes> written;
    EngineConnection& c = pair_->browser().connection;
    const uint8_t vp8 = payload_type_of(c, Codec::Vp8), opus = payload_type_of(c, Codec::Opus);
    const Instant end = fake_now() + duration;
    Instant next_video = fake_now(), next_audio = fake_now();
    while (fake_now() < end) {
      if (fake_now() >= next_video) {
        const uint64_t ticks = 90000 + frames_ * 3000;
        Bytes frame = frame_bytes(frames_++, frame_size);
        written[ticks] = frame;
        auto ok = c.sample_writer(video_)->write_sample(vp8, fake_now(), SampleTime{ticks, 90000}, std::move(frame));
        EXPECT_TRUE(ok) << ok.error().debug();
        next_video += 33ms;
      }
      if (audio && fake_now() >= next_audio) {
        const uint64_t ticks = 48000 + audio_packets_ * 960;
        auto ok = c.sample_writer(audio_)->write_sample(opus, fake_now(), SampleTime{ticks, 48000},
                                                        Bytes(80, static_cast<uint8_t>(audio_packets_)));
        ++audio_packets_;
        EXPECT_TRUE(ok) << ok.error().debug();
        next_audio += 20ms;
      }
      pair_->caller_wake = audio ? std::min(next_video, next_audio) : next_video;
      pair_->step();
    }
    pair_->caller_wake = Instant::max();
    return written;
  }

  std::vector<MediaSample> samples_at_sfu(const Mid& mid) {
    std::vector<MediaSample> out;
    for (auto& s : pair_->sfu().events_of<MediaSample>())
      if (s.mid == mid) out.push_back(s);
    return out;
  }

  std::optional<ConnectionPair> pair_;
  Mid audio_, video_;
  uint32_t frames_ = 0;
  uint32_t audio_packets_ = 0;
};

TEST_F(MediaPair, SamplesArriveWholeInOrderWithTheirTimes) {
  connect(1);
  auto written = send_from_browser(2s, 4000);
  pair_->run_for(500ms);

  const auto video = samples_at_sfu(video_);
  ASSERT_GE(video.size(), written.size() - 1);
  uint64_t previous = 0;
  for (const MediaSample& s : video) {
    EXPECT_EQ(s.params.codec, Codec::Vp8);
    EXPECT_EQ(s.time.clock_rate, 90000u);
    EXPECT_TRUE(s.contiguous);
    EXPECT_GT(s.time.ticks, previous);
    if (previous != 0) {
      EXPECT_EQ(s.time.ticks - previous, 3000u);
    }
    previous = s.time.ticks;
    EXPECT_FALSE(s.rid);
  }
  // The first frame's bytes, and every later one's, as written (the RTP time base differs).
  const uint64_t offset = video.front().time.ticks - written.begin()->first;
  for (const MediaSample& s : video) {
    auto it = written.find(s.time.ticks - offset);
    ASSERT_NE(it, written.end());
    EXPECT_EQ(s.payload, it->second);
  }

  const auto audio = samples_at_sfu(audio_);
  EXPECT_GE(audio.size(), audio_packets_ - 2);
  for (size_t i = 1; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].params.codec, Codec::Opus);
    EXPECT_EQ(audio[i].time.ticks - audio[i - 1].time.ticks, 960u);
    EXPECT_EQ(audio[i].payload.size(), 80u);
  }
  EXPECT_TRUE(pair_->errors.empty());
  EXPECT_LE(pair_->largest_datagram, 1200u);
}

// Every frame either arrives byte for byte or not at all, and after a frame that did not
// arrive the next one says so. NACK and RTX bring most of them back.
TEST_F(MediaPair, LossIsRepairedOrTheFrameDropped) {
  struct Case {
    double loss;
    double least_delivered;
  };
  for (const Case c : {Case{0.05, 0.97}, Case{0.20, 0.80}}) {
    SCOPED_TRACE(c.loss);
    frames_ = 0;
    connect(7);
    pair_->loss = c.loss;
    auto written = send_from_browser(6s, 5000, false);
    pair_->loss = 0;
    pair_->run_for(1500ms);

    const auto video = samples_at_sfu(video_);
    ASSERT_FALSE(video.empty());
    const uint64_t offset = video.front().time.ticks - written.begin()->first;  // the first is a key frame
    uint64_t expected_next = video.front().time.ticks;
    for (const MediaSample& s : video) {
      auto it = written.find(s.time.ticks - offset);
      ASSERT_NE(it, written.end());
      EXPECT_EQ(s.payload, it->second) << "frame at " << s.time.ticks;
      if (s.time.ticks != expected_next) {
        EXPECT_FALSE(s.contiguous) << "after a dropped frame";
      }
      expected_next = s.time.ticks + 3000;
    }
    EXPECT_GE(static_cast<double>(video.size()), c.least_delivered * static_cast<double>(written.size()))
        << video.size() << " of " << written.size();
  }
}

TEST_F(MediaPair, WritesBeyondTheQueueLimitAreRefused) {
  connect(2);
  EngineConnection& c = pair_->browser().connection;
  const uint8_t vp8 = payload_type_of(c, Codec::Vp8);
  auto writer = c.sample_writer(video_);
  ASSERT_TRUE(writer);
  // Nothing is polled in between: the samples pile up.
  for (uint64_t i = 0; i <= media::MAX_QUEUED_SAMPLES; ++i)
    ASSERT_TRUE(writer->write_sample(vp8, fake_now(), SampleTime{i * 3000, 90000}, Bytes(100, 1)));
  auto refused = writer->write_sample(vp8, fake_now(), SampleTime{999 * 3000, 90000}, Bytes(100, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Media);
  EXPECT_NE(refused.error().debug().find("Media("), std::string::npos) << refused.error().debug();

  // Once polled, the queue takes samples again; a payload type of no codec of the media does not.
  pair_->run_for(300ms);
  EXPECT_TRUE(writer->write_sample(vp8, fake_now(), SampleTime{1000 * 3000, 90000}, Bytes(100, 1)));
  EXPECT_FALSE(writer->write_sample(payload_type_of(c, Codec::Opus), fake_now(), SampleTime{0, 48000}, Bytes(10, 1)));
  EXPECT_FALSE(c.sample_writer(Mid::from("nosuchmid").value()));
}

TEST_F(MediaPair, WritesOnAConnectionThatEndedGoNowhere) {
  connect(3);
  EngineConnection& c = pair_->browser().connection;
  auto writer = c.sample_writer(video_);
  c.disconnect();
  EXPECT_TRUE(writer->write_sample(payload_type_of(c, Codec::Vp8), fake_now(), SampleTime{0, 90000}, Bytes(10, 1)));
}

// The SFU side asks the browser side for key frames; the browser side sees which of its own
// media is meant, once per request, PLI and FIR alike.
TEST_F(MediaPair, KeyframeRequestsReachTheSender) {
  connect(4);
  send_from_browser(500ms, 1000);
  EngineConnection& sfu = pair_->sfu().connection;
  auto video_writer = sfu.sample_writer(video_);
  ASSERT_TRUE(video_writer);
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Pli));
  pair_->run_for(100ms);
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Fir));
  pair_->run_for(100ms);
  // A second FIR is a new request (its sequence number moved on), not a repeat.
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Fir));
  pair_->run_for(100ms);
  // Requests before a poll are one: the latest.
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Fir));
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Pli));
  ASSERT_TRUE(video_writer->ask_keyframe(std::nullopt, KeyframeKind::Pli));
  pair_->run_for(100ms);
  // A FIR for audio is sent: the table carries FIR for video, and the rule is per table.
  ASSERT_TRUE(sfu.sample_writer(audio_)->ask_keyframe(std::nullopt, KeyframeKind::Fir));
  pair_->run_for(100ms);

  const auto requests = pair_->browser().events_of<KeyframeRequested>();
  ASSERT_EQ(requests.size(), 5u);
  const KeyframeKind kinds[] = {KeyframeKind::Pli, KeyframeKind::Fir, KeyframeKind::Fir, KeyframeKind::Pli,
                                KeyframeKind::Fir};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].kind, kinds[i]) << i;
    EXPECT_EQ(requests[i].mid, i == 4 ? audio_ : video_) << i;
  }
}

TEST_F(MediaPair, KeyframeRequestsAreRefusedWithoutAStreamOrFeedback) {
  connect(5);
  EngineConnection& sfu = pair_->sfu().connection;
  // Nothing received yet.
  auto none = sfu.sample_writer(video_)->ask_keyframe(std::nullopt, KeyframeKind::Pli);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, EngineError::Kind::Media);
  send_from_browser(300ms, 1000);
  EXPECT_TRUE(sfu.sample_writer(video_)->ask_keyframe(std::nullopt, KeyframeKind::Pli));
  EXPECT_FALSE(sfu.sample_writer(video_)->ask_keyframe(Rid::from("h"), KeyframeKind::Pli));

  // A codec table without PLI or FIR on any entry refuses both.
  frames_ = 0;
  audio_packets_ = 0;
  connect(6, [](EngineConfig& config) {
    for (CodecParams& c : config.codecs) c.fb_nack_pli = c.fb_ccm_fir = false;
  });
  send_from_browser(300ms, 1000);
  for (KeyframeKind kind : {KeyframeKind::Pli, KeyframeKind::Fir}) {
    auto refused = pair_->sfu().connection.sample_writer(video_)->ask_keyframe(std::nullopt, kind);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug().find("Media("), std::string::npos);
  }
}

// The SFU's own send-only media, offered after the connection is up: once the browser side's
// answer completes the offer, samples written there arrive, and the browser side's key-frame
// requests name that media.
TEST_F(MediaPair, OwnSendOnlyMediaCarrySamplesOnceAnswered) {
  connect(8);
  EngineConnection& sfu = pair_->sfu().connection;
  ChangeSet changes = sfu.open_changes();
  const Mid mid = sfu.add_send_media(changes, MediaKind::Video, Direction::SendOnly, "42", std::nullopt, {});
  auto offer = sfu.make_offer(std::move(changes));
  ASSERT_TRUE(offer);
  EXPECT_FALSE(sfu.sample_writer(mid));
  auto answer = pair_->browser().connection.answer_offer(*parse_description(offer->first.to_sdp_string()));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(sfu.complete_offer(std::move(offer->second), *parse_description(answer->to_sdp_string())));

  auto writer = sfu.sample_writer(mid);
  ASSERT_TRUE(writer);
  const uint8_t vp8 = payload_type_of(sfu, Codec::Vp8);
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(writer->write_sample(vp8, fake_now(), SampleTime{i * 3000ull, 90000}, frame_bytes(i, 3000)));
    pair_->run_for(33ms);
  }
  pair_->run_for(200ms);
  std::vector<MediaSample> received;
  for (auto& s : pair_->browser().events_of<MediaSample>())
    if (s.mid == mid) received.push_back(s);
  ASSERT_GE(received.size(), 29u);
  EXPECT_EQ(received[1].payload, frame_bytes(1, 3000));

  ASSERT_TRUE(pair_->browser().connection.sample_writer(mid)->ask_keyframe(std::nullopt, KeyframeKind::Pli));
  pair_->run_for(100ms);
  const auto requests = pair_->sfu().events_of<KeyframeRequested>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mid, mid);
  // Announced are only the media the browser side brought in.
  for (const auto& a : pair_->sfu().events_of<MediaAnnounced>()) EXPECT_NE(a.mid, mid);
}

}  // namespace
}  // namespace vorn::engine::testing
