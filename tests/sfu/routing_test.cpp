// Dispatch of work items among clients whose engine connections live in this process: each
// client's "browser" is another engine connection, negotiated with it in memory (the first
// offer from the browser, then the SFU's own offers of send-only media), so the send-only
// media that subscriptions name exist and have sample writers. Nothing goes over a network.
#include "sfu/drive.h"
#include "sfu/routing.h"
#include "sfu/sfu_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>

#include "engine/sdp/session_description.h"

// Counts the heap allocations of one size while armed: the payload copies of a dispatch. g++ 12
// takes malloc/free inside replaced operators for a mismatch wherever it inlines them. Under
// AddressSanitizer, whose own operators must stay in place, nothing is counted.
namespace {
std::atomic<size_t> g_watched_size{0};
std::atomic<size_t> g_watched_allocations{0};
}  // namespace
#ifndef __SANITIZE_ADDRESS__
#define VORN_COUNTS_ALLOCATIONS 1
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (n != 0 && n == g_watched_size.load(std::memory_order_relaxed)) ++g_watched_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;
using engine::MediaKind;
using engine::Mid;
using engine::Rid;

Mid mid(const char* text) { return *Mid::from(text); }
Rid rid(const char* text) { return *Rid::from(text); }

// An unusual payload length, so that counting allocations of this size counts payload copies.
constexpr size_t PAYLOAD_LEN = 77'777;

// How many payload copies the dispatch of `item` makes.
size_t payload_copies(WorkItem item, std::vector<Client>& clients) {
  g_watched_allocations = 0;
  g_watched_size = PAYLOAD_LEN;
  dispatch(std::move(item), clients);
  g_watched_size = 0;
  return g_watched_allocations;
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() { clients_.reserve(16); }

  // A client that has answered its browser's first offer (audio and video both ways, a data
  // channel). Its browser's media mids are in audio_mid_ / video_mid_ of that client.
  Client& join(const std::string& room, const std::string& peer) {
    const uint64_t id = next_id_++;
    auto browser = std::make_unique<engine::EngineConnection>(test_connection());
    EXPECT_TRUE(browser->add_host_candidate(engine::IpAddr::v4(127, 0, 0, 1), 40002, engine::Transport::Udp));
    engine::ChangeSet changes = browser->open_changes();
    const Mid audio = browser->add_send_media(changes, MediaKind::Audio, engine::Direction::SendRecv, "s", {}, {});
    const Mid video = browser->add_send_media(changes, MediaKind::Video, engine::Direction::SendRecv, "s", {}, {});
    browser->add_channel(changes);
    auto offer = browser->make_offer(std::move(changes));
    EXPECT_TRUE(offer);

    auto connection = test_connection();
    EXPECT_TRUE(connection.add_host_candidate(engine::IpAddr::v4(127, 0, 0, 1), 40001, engine::Transport::Udp));
    auto answer = connection.answer_offer(offer->first);
    EXPECT_TRUE(answer) << answer.error().debug();
    EXPECT_TRUE(browser->complete_offer(std::move(offer->second), *answer));
    clients_.emplace_back(id, room, peer, std::move(connection));
    browsers_[id] = std::move(browser);
    mids_[id] = {audio, video};
    return clients_.back();
  }

  Mid browser_mid(const Client& client, MediaKind kind) {
    return kind == MediaKind::Audio ? mids_[client.id].first : mids_[client.id].second;
  }

  // The client publishes its browser's media of this kind.
  std::shared_ptr<const Track> publish(Client& client, MediaKind kind) {
    auto track = std::make_shared<const Track>(Track{client.id, browser_mid(client, kind), kind});
    client.published.push_back(PublishedTrack{track, std::nullopt});
    return track;
  }

  // Negotiates one send-only media for `track` with the client's browser, as the data-channel
  // renegotiation does, and subscribes the client with it in `state`.
  Subscription& subscribe_negotiated(Client& client, const std::shared_ptr<const Track>& track,
                                     SubscriptionState state = SubscriptionState::Negotiated) {
    engine::ChangeSet changes = client.connection.open_changes();
    const Mid local = client.connection.add_send_media(changes, track->kind, engine::Direction::SendOnly,
                                                       std::to_string(track->source_id), {}, {});
    auto offer = client.connection.make_offer(std::move(changes));
    EXPECT_TRUE(offer);
    auto answer = browsers_[client.id]->answer_offer(offer->first);
    EXPECT_TRUE(answer) << answer.error().debug();
    auto completed = client.connection.complete_offer(std::move(offer->second), *answer);
    EXPECT_TRUE(completed) << completed.error().debug();
    EXPECT_TRUE(client.connection.sample_writer(local));
    client.subscriptions.push_back(Subscription{track, state, local});
    return client.subscriptions.back();
  }

  static engine::CodecParams table_entry(engine::Codec codec) {
    for (const auto& entry : engine::engine_defaults().codecs)
      if (entry.codec == codec) return entry;
    return {};
  }

  static work::Forward sample_of(const Track& track, std::optional<Rid> layer = std::nullopt) {
    engine::MediaSample sample;
    sample.mid = track.mid;
    sample.rid = layer;
    sample.params = table_entry(track.kind == MediaKind::Audio ? engine::Codec::Opus : engine::Codec::Vp8);
    sample.time = {90'000, sample.params.clock_rate};
    sample.payload.assign(PAYLOAD_LEN, 0x5a);
    return work::Forward{std::move(sample), track.source_id};
  }

  Client& client(uint64_t id) {
    for (Client& c : clients_)
      if (c.id == id) return c;
    throw std::logic_error("no such client");
  }

  std::vector<Client> clients_;
  std::map<uint64_t, std::unique_ptr<engine::EngineConnection>> browsers_;
  std::map<uint64_t, std::pair<Mid, Mid>> mids_;
  uint64_t next_id_ = 0;
};

TEST_F(RoutingTest, ANewTrackBecomesASubscriptionOfEveryOtherClientOfTheRoom) {
  Client& a = join("r", "a");
  join("r", "b");
  join("R", "c");  // another room: names differ in case only
  join("r", "d");
  a.connection.disconnect();  // the publisher's state is not looked at
  client(1).connection.disconnect();  // nor the destinations'
  auto track = publish(a, MediaKind::Video);

  for (int round = 0; round < 2; ++round) dispatch(work::TrackAdded{track, a.id}, clients_);

  EXPECT_TRUE(client(0).subscriptions.empty()) << "never subscribed to itself";
  EXPECT_TRUE(client(2).subscriptions.empty()) << "room R is not room r";
  for (uint64_t id : {1u, 3u}) {
    const Client& destination = client(id);
    ASSERT_EQ(destination.subscriptions.size(), 2u) << "no duplicate check";
    for (const Subscription& subscription : destination.subscriptions) {
      EXPECT_EQ(subscription.track.lock(), track);
      EXPECT_EQ(subscription.state, SubscriptionState::ToOffer);
      EXPECT_TRUE(subscription.local_mid.empty());
    }
  }
}

// An item whose reference client was removed while it waited is discarded, whatever it could
// have reached: here the leaving client's track lives on in the test, a destination holds a
// negotiated subscription to it, and the source it asks a key frame of is still there.
TEST_F(RoutingTest, ItemsOfARemovedOrLonelyClientHaveNoEffect) {
  Client& a = join("r", "a");
  Client& b = join("r", "b");
  auto track = publish(a, MediaKind::Video);
  Client& leaving = join("r", "leaving");
  auto left_behind = publish(leaving, MediaKind::Audio);
  subscribe_negotiated(b, left_behind);
  const uint64_t gone = leaving.id;
  std::vector<WorkItem> waiting;
  waiting.emplace_back(work::TrackAdded{left_behind, gone});
  waiting.emplace_back(sample_of(*left_behind));
  waiting.emplace_back(work::RequestKeyframe{gone, a.id, track->mid, rid("h"), engine::KeyframeKind::Pli, mid("x")});
  // As the reap step removes it (the last client: the references above stay valid).
  clients_.pop_back();

  StderrCapture log("debug");
  size_t copies = 0;
  for (WorkItem& item : waiting) copies += payload_copies(std::move(item), clients_);
  dispatch(work::Nothing{}, clients_);
  dispatch(work::Wake{Clock::now()}, clients_);
  EXPECT_EQ(log.text(), "") << "not even the refusal of a relayed key-frame request";
#ifdef VORN_COUNTS_ALLOCATIONS
  EXPECT_EQ(copies, 0u);
#endif
  (void)copies;
  EXPECT_TRUE(a.subscriptions.empty());
  EXPECT_EQ(b.subscriptions.size(), 1u);
  EXPECT_FALSE(b.forwarded_rid);
  EXPECT_TRUE(a.connection.is_alive());
  EXPECT_TRUE(b.connection.is_alive());

  // Alone in its room: nobody to serve.
  Client& c = join("lonely", "c");
  auto own = publish(c, MediaKind::Audio);
  dispatch(work::TrackAdded{own, c.id}, clients_);
  EXPECT_EQ(payload_copies(sample_of(*own), clients_), 0u);
  for (const Client& other : clients_) EXPECT_EQ(other.subscriptions.size(), other.id == b.id ? 1u : 0u);
}

#ifdef VORN_COUNTS_ALLOCATIONS
#define COPIES_TEST(name) name
#else
#define COPIES_TEST(name) DISABLED_##name
#endif

// Which destinations a sample reaches: the payload is copied for exactly those, once each.
TEST_F(RoutingTest, COPIES_TEST(OnlyDestinationsWithAnOfferedMediaForTheTrackGetACopy)) {
  Client& a = join("r", "a");
  auto video = publish(a, MediaKind::Video);
  auto audio = publish(a, MediaKind::Audio);
  Client& served = join("r", "served");
  subscribe_negotiated(served, video);
  Client& blocked = join("r", "blocked");  // a ToOffer subscription comes first and decides
  blocked.subscriptions.push_back(Subscription{video, SubscriptionState::ToOffer, {}});
  subscribe_negotiated(blocked, video);
  Client& other_track = join("r", "other-track");
  subscribe_negotiated(other_track, audio);
  Client& offered = join("r", "offered");  // the answer is awaited: no media under the mid yet
  offered.subscriptions.push_back(Subscription{video, SubscriptionState::Offered, mid("notyet")});
  Client& gone_first = join("r", "gone-first");  // a subscription to a gone track is skipped
  gone_first.subscriptions.push_back(
      Subscription{std::make_shared<const Track>(*video), SubscriptionState::Negotiated, mid("x")});
  subscribe_negotiated(gone_first, video);
  Client& elsewhere = join("R", "elsewhere");  // another room: the names differ in case only
  subscribe_negotiated(elsewhere, video);

  // Every write is counted, whatever the engine then does with it.
  size_t copies = payload_copies(sample_of(*video, rid("h")), clients_);
  EXPECT_EQ(copies, 2u) << "served and gone-first";
  // The layer is noted for the destinations that reach the writer check.
  for (const Client* reached : {&served, &offered, &gone_first})
    EXPECT_TRUE(reached->forwarded_rid) << reached->peer;
  for (const Client* stopped : {&blocked, &other_track, &elsewhere, &a})
    EXPECT_FALSE(stopped->forwarded_rid) << stopped->peer;
  EXPECT_TRUE(blocked.connection.is_alive());
  EXPECT_TRUE(other_track.connection.is_alive());
  EXPECT_TRUE(offered.connection.is_alive());
  EXPECT_TRUE(elsewhere.connection.is_alive());
  EXPECT_TRUE(a.connection.is_alive());

  // A payload type that the destination's table lacks skips it without a copy.
  work::Forward unknown = sample_of(*video);
  unknown.sample.params.codec = engine::Codec::Av1;
  EXPECT_EQ(payload_copies(std::move(unknown), clients_), 0u);
  // An Opus sample whose useinbandfec is absent still matches the Opus entry.
  work::Forward opus = sample_of(*audio);
  opus.sample.params.format.useinbandfec.reset();
  EXPECT_EQ(payload_copies(std::move(opus), clients_), 1u) << "other-track";
}

TEST_F(RoutingTest, TheRidFilterAndTheForwardedRid) {
  Client& a = join("r", "a");
  auto video = publish(a, MediaKind::Video);
  Client& offered = join("r", "offered");
  offered.subscriptions.push_back(Subscription{video, SubscriptionState::Offered, mid("notyet")});
  Client& to_offer = join("r", "to-offer");
  to_offer.subscriptions.push_back(Subscription{video, SubscriptionState::ToOffer, {}});

  struct Step {
    std::optional<const char*> layer;
    std::optional<const char*> forwarded_after;
  };
  const Step steps[] = {
      {"l", std::nullopt},           // another layer: dropped, nothing set
      {"h", "h"},                    // set while Offered, though nothing can be written yet
      {"m", "h"},                    // other layers leave it alone
      {std::nullopt, std::nullopt},  // a sample without rid clears it
      {"h", "h"},
  };
  StderrCapture log;
  for (const Step& step : steps) {
    std::optional<Rid> layer;
    if (step.layer) layer = rid(*step.layer);
    dispatch(sample_of(*video, layer), clients_);
    const char* name = step.layer.value_or("(none)");
    // The browser's next key-frame request for the offered media names that layer.
    WorkItem request =
        handle_event(offered, engine::KeyframeRequested{mid("notyet"), rid("f"), engine::KeyframeKind::Pli});
    auto* relayed = std::get_if<work::RequestKeyframe>(&request);
    ASSERT_NE(relayed, nullptr) << name;
    EXPECT_EQ(relayed->source_id, a.id) << name;
    if (step.forwarded_after) {
      ASSERT_TRUE(offered.forwarded_rid) << name;
      EXPECT_EQ(*offered.forwarded_rid, *step.forwarded_after) << name;
      ASSERT_TRUE(relayed->rid) << name;
      EXPECT_EQ(*relayed->rid, *step.forwarded_after) << name;
    } else {
      EXPECT_FALSE(offered.forwarded_rid) << name;
      EXPECT_FALSE(relayed->rid) << name;
    }
    EXPECT_FALSE(to_offer.forwarded_rid) << "ToOffer stops before the rid: " << name;
  }
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(offered.connection.is_alive());
}

TEST_F(RoutingTest, COPIES_TEST(OnlyTheHighLayerAndSamplesWithoutRidAreWritten)) {
  Client& a = join("r", "a");
  auto video = publish(a, MediaKind::Video);
  Client& b = join("r", "b");
  subscribe_negotiated(b, video);
  struct Case {
    std::optional<const char*> layer;
    size_t copies;
  };
  for (const Case& c : {Case{"h", 1}, Case{"l", 0}, Case{"H", 0}, Case{std::nullopt, 1}}) {
    std::optional<Rid> layer;
    if (c.layer) layer = rid(*c.layer);
    EXPECT_EQ(payload_copies(sample_of(*video, layer), clients_), c.copies)
        << c.layer.value_or("(none)");
  }
}

TEST_F(RoutingTest, AMutedSourceReachesNobodyButStillPublishesAndGetsKeyframeRequests) {
  Client& a = join("r", "a");
  Client& b = join("r", "b");
  a.muted = true;
  auto video = publish(a, MediaKind::Video);
  dispatch(work::TrackAdded{video, a.id}, clients_);
  ASSERT_EQ(b.subscriptions.size(), 1u) << "a muted client's tracks are still subscribed to";
  b.subscriptions.clear();
  subscribe_negotiated(b, video);

  StderrCapture log("debug");
  const size_t copies = payload_copies(sample_of(*video, rid("h")), clients_);
  dispatch(work::RequestKeyframe{b.id, a.id, video->mid, rid("h"), engine::KeyframeKind::Pli, mid("x")}, clients_);
  const std::string lines = log.text();
#ifdef VORN_COUNTS_ALLOCATIONS
  EXPECT_EQ(copies, 0u);
#endif
  (void)copies;
  EXPECT_FALSE(b.forwarded_rid) << "dropped before the rid is looked at";
  EXPECT_TRUE(b.connection.is_alive());
  // The relayed request names layer "h", which a's browser does not send: the engine refuses
  // it, and the attempt shows in the DEBUG line.
  EXPECT_EQ(count_of(lines, "request_keyframe failed: "), 1u) << lines;
  EXPECT_EQ(count_of(lines, "write failed"), 0u) << lines;
}

// A destination whose write is refused is disconnected; the rest are still served. Nothing
// polls the connections here, so the written samples stay queued in the media, and the write
// that finds more than 100 waiting is refused.
TEST_F(RoutingTest, ARefusedWriteDisconnectsOnlyThatDestination) {
  Client& a = join("r", "a");
  auto video = publish(a, MediaKind::Video);
  Client& first = join("r", "first");
  subscribe_negotiated(first, video);
  Client& skipped = join("r", "skipped");
  skipped.subscriptions.push_back(Subscription{video, SubscriptionState::ToOffer, {}});
  Client& last = join("r", "last");
  Subscription& later = subscribe_negotiated(last, video, SubscriptionState::ToOffer);

  StderrCapture log;
  for (int i = 0; i < 101; ++i) dispatch(sample_of(*video), clients_);
  ASSERT_TRUE(first.connection.is_alive()) << "the 101st found 100 waiting and was taken";
  dispatch(sample_of(*video), clients_);
  ASSERT_FALSE(first.connection.is_alive()) << "the 102nd finds 101 waiting";
  later.state = SubscriptionState::Negotiated;
  const size_t copies = payload_copies(sample_of(*video), clients_);
  const std::string lines = log.text();

  EXPECT_GE(count_of(lines, "WARN  vorn_webrtc_sfu::sfu] client r/first write failed: "), 1u) << lines;
  EXPECT_EQ(count_of(lines, "client r/skipped"), 0u) << lines;
  EXPECT_EQ(count_of(lines, "client r/last"), 0u) << lines;
  EXPECT_TRUE(skipped.connection.is_alive());
  EXPECT_TRUE(last.connection.is_alive());
  EXPECT_TRUE(a.connection.is_alive());
  // The dead destination is still served until it is reaped, and the one after it too.
#ifdef VORN_COUNTS_ALLOCATIONS
  EXPECT_EQ(copies, 2u);
#endif
  (void)copies;
}

TEST_F(RoutingTest, KeyframeRequestsReachTheSourceOfTheRequestersRoomOnly) {
  Client& requester = join("r", "requester");
  Client& source = join("r", "source");
  Client& stranger = join("R", "stranger");  // same track ids, other room
  auto video = publish(source, MediaKind::Video);
  auto stranger_video = publish(stranger, MediaKind::Video);
  publish(source, MediaKind::Audio);
  // Published under a mid that the source's connection has no media for.
  source.published.push_back(
      PublishedTrack{std::make_shared<const Track>(Track{source.id, mid("nomedia"), MediaKind::Video}), {}});

  struct Case {
    const char* name;
    uint64_t source_id;
    Mid source_mid;
    bool relayed;
  };
  const Case cases[] = {
      {"published, with media", source.id, video->mid, true},
      {"published audio", source.id, browser_mid(source, MediaKind::Audio), true},
      {"not published", source.id, mid("other"), false},
      {"published, no media", source.id, mid("nomedia"), false},
      {"source in another room", stranger.id, stranger_video->mid, false},
      {"the requester itself", requester.id, video->mid, false},
      {"no such client", 99, video->mid, false},
  };
  // Every request names layer "h", which no browser here sends: the engine refuses each one
  // that is relayed, so a relay shows as the DEBUG line of its refusal.
  for (const Case& c : cases) {
    StderrCapture log("debug");
    dispatch(work::RequestKeyframe{requester.id, c.source_id, c.source_mid, rid("h"), engine::KeyframeKind::Fir,
                                   mid("5")},
             clients_);
    const std::string lines = log.text();
    EXPECT_EQ(count_of(lines, "DEBUG vorn_webrtc_sfu::sfu] request_keyframe failed: "), c.relayed ? 1u : 0u)
        << c.name << "\n"
        << lines;
    EXPECT_EQ(count_of(lines, "\n"), c.relayed ? 1u : 0u) << c.name << "\n" << lines;
  }
  for (const Client& c : clients_) EXPECT_TRUE(c.connection.is_alive()) << c.peer;
}

TEST_F(RoutingTest, ADisconnectedDestinationIsServedLikeALiveOne) {
  Client& a = join("r", "a");
  auto video = publish(a, MediaKind::Video);
  Client& b = join("r", "b");
  b.subscriptions.push_back(Subscription{video, SubscriptionState::Offered, mid("notyet")});
  b.connection.disconnect();
  dispatch(sample_of(*video, rid("h")), clients_);
  ASSERT_TRUE(b.forwarded_rid);
  EXPECT_EQ(*b.forwarded_rid, "h");
  auto audio = publish(a, MediaKind::Audio);
  dispatch(work::TrackAdded{audio, a.id}, clients_);
  EXPECT_EQ(b.subscriptions.size(), 2u);
}

}  // namespace
}  // namespace vorn::sfu
