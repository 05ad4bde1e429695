// Renegotiation over real data channels: test peers built from our engine, each on a loopback
// socket of its own, against the SFU's side (sfu_side.h) running the loop's turn on a thread
// of its own, over a client list that the test reads and changes under the engine lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "engine/sdp/session_description.h"
#include "sfu/engine_peer.h"
#include "sfu/sfu_side.h"
#include "sfu/sfu_test_support.h"

namespace vorn::sfu {
namespace {

using namespace vorn::sfu::testing;
using namespace std::chrono_literals;
using engine::MediaKind;

Client* find(std::vector<Client>& clients, uint64_t id) {
  for (Client& c : clients)
    if (c.id == id) return &c;
  return nullptr;
}

// The send-only sections of an SDP offer of the SFU: mid and media stream id of each.
std::vector<std::pair<std::string, std::string>> send_only_media(const std::string& sdp) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = engine::parse_description(sdp);
  EXPECT_TRUE(parsed) << parsed.error().display();
  if (!parsed) return out;
  for (const auto& m : parsed->media) {
    if (m.direction != engine::Direction::SendOnly) continue;
    out.emplace_back(m.mid ? m.mid->str() : "", m.msid ? m.msid->stream : "");
  }
  return out;
}

class RenegotiationTest : public ::testing::Test {
 protected:
  // A peer joins as add_peer has it join: its client answers its offer and subscribes to every
  // track published in the room. Returns once its two tracks are published.
  EnginePeer& join(uint64_t id, const std::string& room, const std::string& name) {
    auto peer = std::make_unique<EnginePeer>();
    const std::string offer = peer->offer();
    std::string answer = sfu_.with_clients([&](std::vector<Client>& clients) {
      auto connection = test_connection();
      const auto& addr = sfu_.address();
      EXPECT_TRUE(connection.add_host_candidate(addr.ip, addr.port, engine::Transport::Udp));
      auto parsed = engine::parse_description(offer);
      EXPECT_TRUE(parsed);
      auto answered = connection.answer_offer(*parsed);
      EXPECT_TRUE(answered);
      Client client(id, room, name, std::move(connection));
      for (const Client& other : clients)
        if (other.room == room)
          for (const PublishedTrack& published : other.published)
            client.subscriptions.push_back(Subscription{published.track, SubscriptionState::ToOffer, {}});
      clients.push_back(std::move(client));
      return answered ? answered->to_sdp_string() : std::string();
    });
    EXPECT_TRUE(peer->start(answer));
    // Its tracks published and dispatched: whoever joins next subscribes to them only once.
    EXPECT_TRUE(wait([&](Client& c) { return c.published.size() == 2 && sfu_.idle(); }, id))
        << "the tracks of " << name;
    EnginePeer& ref = *peer;
    peers_[id] = std::move(peer);
    return ref;
  }

  // Waits for `done` to hold for client `id` (looked at under the lock).
  bool wait(const std::function<bool(Client&)>& done, uint64_t id, std::chrono::milliseconds limit = PATIENCE) {
    return eventually(
        [&] {
          return sfu_.with_clients([&](std::vector<Client>& clients) {
            Client* c = find(clients, id);
            return c && done(*c);
          });
        },
        limit);
  }

  template <typename F>
  auto with_client(uint64_t id, F&& f) {
    return sfu_.with_clients([&](std::vector<Client>& clients) { return f(*find(clients, id)); });
  }

  std::vector<SubscriptionState> states(uint64_t id) {
    return with_client(id, [](Client& c) {
      std::vector<SubscriptionState> out;
      for (const auto& s : c.subscriptions) out.push_back(s.state);
      return out;
    });
  }
  std::set<std::string> local_mids(uint64_t id, SubscriptionState state) {
    return with_client(id, [&](Client& c) {
      std::set<std::string> out;
      for (const auto& s : c.subscriptions)
        if (s.state == state) out.insert(s.local_mid.str());
      return out;
    });
  }

  static std::function<bool(Client&)> all_negotiated(size_t count) {
    return [count](Client& c) {
      return c.subscriptions.size() == count && !c.pending_offer &&
             std::all_of(c.subscriptions.begin(), c.subscriptions.end(),
                         [](const Subscription& s) { return s.state == SubscriptionState::Negotiated; });
    };
  }

  uint16_t open_channel(EnginePeer& peer) {
    auto channel = peer.open_channel("signalling", PATIENCE);
    EXPECT_TRUE(channel) << "the association never came up";
    return channel.value_or(0);
  }

  void expect_no_peer_errors() {
    for (auto& [id, peer] : peers_) EXPECT_TRUE(peer->errors().empty()) << id << ": " << peer->errors().front();
  }

  SfuSide sfu_;
  std::map<uint64_t, std::unique_ptr<EnginePeer>> peers_;
};

TEST_F(RenegotiationTest, OwnOffersCarryTheOtherPeersTracksAndTheAnswersNegotiateThem) {
  EnginePeer& a = join(0, "r", "a");
  EnginePeer& b = join(17, "r", "b");
  ASSERT_TRUE(wait([](Client& c) { return c.subscriptions.size() == 2; }, 0));

  // No data channel yet: nothing is offered.
  std::this_thread::sleep_for(200ms);
  for (uint64_t id : {0u, 17u})
    EXPECT_EQ(states(id), std::vector<SubscriptionState>(2, SubscriptionState::ToOffer)) << id;
  EXPECT_TRUE(a.offers_received().empty());

  open_channel(a);
  open_channel(b);
  ASSERT_TRUE(wait(all_negotiated(2), 0));
  ASSERT_TRUE(wait(all_negotiated(2), 17));

  for (auto [peer, id, publisher] : {std::tuple{&a, 0u, "17"}, std::tuple{&b, 17u, "0"}}) {
    ASSERT_EQ(peer->offers_received().size(), 1u) << id;
    EXPECT_EQ(peer->offers_answered(), 1u);
    auto media = send_only_media(peer->offers_received()[0]);
    ASSERT_EQ(media.size(), 2u) << id;
    std::set<std::string> offered;
    for (const auto& [mid, stream] : media) {
      EXPECT_EQ(stream, publisher) << "the publishing client's id, in decimal";
      offered.insert(mid);
    }
    EXPECT_EQ(offered, local_mids(id, SubscriptionState::Negotiated));
    EXPECT_TRUE(with_client(id, [](Client& c) {
      return std::all_of(c.subscriptions.begin(), c.subscriptions.end(),
                         [&](const Subscription& s) { return c.connection.sample_writer(s.local_mid).has_value(); });
    })) << "the answered media exist in the connection";
    EXPECT_EQ(peer->count_of<engine::MediaAnnounced>(), 2u) << "the peer sees the SFU's two new media";
  }

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.offers_received().size(), 1u) << "nothing more to offer";
  EXPECT_EQ(b.offers_received().size(), 1u);
  expect_no_peer_errors();
}

// The browser's own offer crosses ours: it is answered, our Offered subscriptions go back to
// ToOffer, and nothing new is offered until the browser answers the old offer; that answer is
// stale and refused, and the next drive offers the tracks again under new mids.
TEST_F(RenegotiationTest, ABrowserOfferCrossingAnOwnOffer) {
  EnginePeer& a = join(0, "r", "a");
  EnginePeer& b = join(1, "r", "b");
  b.hold_offers(true);
  open_channel(a);
  const uint16_t channel = open_channel(b);
  ASSERT_TRUE(eventually([&] { return b.offers_received().size() == 1; }, PATIENCE));
  ASSERT_TRUE(wait(all_negotiated(2), 0));
  const std::set<std::string> first_mids = local_mids(1, SubscriptionState::Offered);
  EXPECT_EQ(first_mids.size(), 2u);
  EXPECT_TRUE(with_client(1, [](Client& c) { return c.pending_offer.has_value(); }));

  ASSERT_TRUE(b.send_offer(channel, MediaKind::Audio));
  ASSERT_TRUE(eventually([&] { return b.own_offer_completed(); }, PATIENCE)) << "no answer to the browser's offer";
  EXPECT_EQ(b.answer_channels(), std::vector<uint16_t>{channel});
  ASSERT_TRUE(wait([](Client& c) { return c.published.size() == 3; }, 1));
  EXPECT_EQ(states(1), std::vector<SubscriptionState>(2, SubscriptionState::ToOffer));
  EXPECT_TRUE(with_client(1, [](Client& c) { return c.pending_offer.has_value(); })) << "the old offer still waits";
  // The browser's new track reaches a at once.
  ASSERT_TRUE(wait(all_negotiated(3), 0));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.offers_received().size(), 1u) << "no second offer before the first is answered";

  // The browser's answer to the old offer: the engine no longer knows that offer.
  b.hold_offers(false);
  StderrCapture log;
  ASSERT_TRUE(b.send_signalling(channel, "answer", b.offers_received()[0]));
  ASSERT_TRUE(wait(all_negotiated(2), 1));
  const std::string lines = log.text();
  EXPECT_EQ(count_of(lines, "WARN  vorn_webrtc_sfu::sfu] client r/b answer rejected\n"), 1u) << lines;

  ASSERT_EQ(b.offers_received().size(), 2u);
  std::set<std::string> second_mids;
  for (const auto& [mid, stream] : send_only_media(b.offers_received()[1])) {
    EXPECT_EQ(stream, "0");
    second_mids.insert(mid);
  }
  EXPECT_EQ(second_mids, local_mids(1, SubscriptionState::Negotiated));
  for (const auto& mid : second_mids) EXPECT_FALSE(first_mids.contains(mid)) << mid << " offered again";
  expect_no_peer_errors();
}

// An offer made while the channel id names no open channel is dropped; its subscriptions stay
// Offered and become Negotiated with the next offer that is sent and answered, although their
// media never reached the browser.
TEST_F(RenegotiationTest, AnUnsentOfferIsNegotiatedWithTheNextOne) {
  join(0, "r", "a");
  EnginePeer& b = join(1, "r", "b");
  with_client(1, [](Client& c) {
    c.channel_id = 777;
    return 0;
  });
  ASSERT_TRUE(wait([](Client& c) { return c.subscriptions.size() == 2 && c.subscriptions[0].state == SubscriptionState::Offered; }, 1));
  EXPECT_EQ(states(1), std::vector<SubscriptionState>(2, SubscriptionState::Offered));
  EXPECT_FALSE(with_client(1, [](Client& c) { return c.pending_offer.has_value(); }));
  const std::set<std::string> unsent = local_mids(1, SubscriptionState::Offered);

  const uint16_t channel = open_channel(b);
  ASSERT_TRUE(wait([&](Client& c) { return c.channel_id == channel; }, 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(b.offers_received().empty()) << "nothing left to offer";

  join(2, "r", "c");
  ASSERT_TRUE(wait(all_negotiated(4), 1));
  // c's two tracks come as two items: one offer may carry both, or each its own. The last
  // offer holds every send-only media the browser has been offered and has answered.
  ASSERT_FALSE(b.offers_received().empty());
  auto media = send_only_media(b.offers_received().back());
  ASSERT_EQ(media.size(), 2u) << "only the new subscriptions";
  for (const auto& [mid, stream] : media) {
    EXPECT_EQ(stream, "2");
    EXPECT_FALSE(unsent.contains(mid));
  }
  EXPECT_TRUE(with_client(1, [&](Client& c) {
    for (const auto& s : c.subscriptions)
      if (unsent.contains(s.local_mid.str()) && c.connection.sample_writer(s.local_mid)) return false;
    return true;
  })) << "the unsent media do not exist: nothing can be written to them";
  expect_no_peer_errors();
}

TEST_F(RenegotiationTest, AGonePublisherStaysToOfferAndDuplicatesGetMediaOfTheirOwn) {
  join(0, "r", "a");
  EnginePeer& c = join(2, "r", "c");
  join(23, "r", "d");
  EnginePeer& b = join(1, "r", "b");
  sfu_.with_clients([](std::vector<Client>& clients) {
    Client& subscriber = *find(clients, 1);
    EXPECT_EQ(subscriber.subscriptions.size(), 6u);
    subscriber.subscriptions.push_back(subscriber.subscriptions[1]);  // a's second track again
    // c leaves as the reap step removes a client: its tracks end with it.
    clients.erase(std::find_if(clients.begin(), clients.end(), [](const Client& x) { return x.id == 2; }));
    return 0;
  });
  c.go_silent();

  open_channel(b);
  ASSERT_TRUE(wait([](Client& x) { return !x.subscriptions.empty() && x.subscriptions[0].state == SubscriptionState::Negotiated; }, 1));
  using S = SubscriptionState;
  EXPECT_EQ(states(1), (std::vector<S>{S::Negotiated, S::Negotiated, S::ToOffer, S::ToOffer, S::Negotiated,
                                       S::Negotiated, S::Negotiated}));
  ASSERT_EQ(b.offers_received().size(), 1u);
  auto media = send_only_media(b.offers_received()[0]);
  ASSERT_EQ(media.size(), 5u);
  // Each media's stream id is the id, in decimal, of the publisher of the track it carries.
  const auto publisher_of = with_client(1, [](Client& x) {
    std::map<std::string, std::string> out;
    for (const auto& s : x.subscriptions)
      if (auto track = s.track.lock(); track && s.state == S::Negotiated)
        out[s.local_mid.str()] = std::to_string(track->source_id);
    return out;
  });
  std::multiset<std::string> streams;
  for (const auto& [mid, stream] : media) {
    EXPECT_EQ(stream, publisher_of.contains(mid) ? publisher_of.at(mid) : "?") << mid;
    streams.insert(stream);
  }
  EXPECT_EQ(streams, (std::multiset<std::string>{"0", "0", "0", "23", "23"}));
  EXPECT_EQ(local_mids(1, S::Negotiated).size(), 5u);
  EXPECT_TRUE(b.errors().empty()) << b.errors().front();
}

TEST_F(RenegotiationTest, ASecondDataChannelCarriesLaterMessagesAndBothAreRead) {
  join(0, "r", "a");
  EnginePeer& b = join(1, "r", "b");
  const uint16_t first = open_channel(b);
  ASSERT_TRUE(wait(all_negotiated(2), 1));
  const uint16_t second = open_channel(b);
  ASSERT_NE(first, second);
  ASSERT_TRUE(wait([&](Client& c) { return c.channel_id == second; }, 1));

  join(2, "r", "c");
  ASSERT_TRUE(wait(all_negotiated(4), 1));
  const auto channels = b.offer_channels();
  ASSERT_GE(channels.size(), 2u);
  EXPECT_EQ(channels[0], first);
  for (size_t i = 1; i < channels.size(); ++i) EXPECT_EQ(channels[i], second) << i;

  // An offer on the old channel is read, and answered on the latest one.
  ASSERT_TRUE(b.send_offer(first, MediaKind::Video));
  ASSERT_TRUE(eventually([&] { return b.own_offer_completed(); }, PATIENCE));
  EXPECT_EQ(b.answer_channels(), std::vector<uint16_t>{second});
  ASSERT_TRUE(wait([](Client& c) { return c.published.size() == 3; }, 1));
  expect_no_peer_errors();
}

}  // namespace
}  // namespace vorn::sfu
