// The connection's transport end to end: ICE, DTLS in both roles, SRTP keys and the data
// channel between two engine connections, on the fake clock.
#include <gtest/gtest.h>

#include "engine/connection_pair.h"
#include "engine/sctp/fake_wall_clock.h"
#include "engine/transport/transport_stack.h"

namespace vorn::engine::testing {
namespace {

using namespace std::chrono_literals;

struct Certificates {
  std::shared_ptr<const dtls::Certificate> a, b;
};

const Certificates& certificates() {
  static Certificates certs = [] {
    SeededRandom r1(1), r2(2);
    return Certificates{std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(r1, 1'800'000'000)),
                        std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(r2, 1'800'000'000))};
  }();
  return certs;
}

ConnectionPair make_pair(uint64_t seed) {
  EngineConfig browser_config = engine_defaults();
  browser_config.random = std::make_shared<SeededRandom>(seed);
  EngineConfig sfu_config = engine_defaults();
  sfu_config.random = std::make_shared<SeededRandom>(seed + 1000);
  return ConnectionPair(EngineConnection::build_with_certificate(browser_config, certificates().a),
                        EngineConnection::build_with_certificate(sfu_config, certificates().b));
}

bool both_established(ConnectionPair& pair) { return pair.browser().established() && pair.sfu().established(); }

TEST(TransportPair, ConnectsAndCarriesDataChannelMessagesBothWays) {
  ConnectionPair pair = make_pair(1);
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return both_established(pair); }, 10s));
  EXPECT_TRUE(pair.errors.empty());

  // The browser side opens the channel once SCTP is up, as a browser does.
  std::optional<uint16_t> channel;
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (!channel) {
          if (auto id = pair.browser().connection.open_channel("signalling")) channel = *id;
        }
        return !pair.sfu().events_of<ChannelOpened>().empty();
      },
      10s));
  auto opened = pair.sfu().events_of<ChannelOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "signalling");
  EXPECT_EQ(opened[0].id, *channel);

  ASSERT_TRUE(pair.sfu().connection.send_text(opened[0].id, "{\"type\":\"offer\"}"));
  ASSERT_TRUE(pair.browser().connection.send_text(*channel, ""));
  ASSERT_TRUE(pair.run_until(
      [&] {
        return !pair.browser().events_of<ChannelMessage>().empty() && !pair.sfu().events_of<ChannelMessage>().empty();
      },
      5s));
  auto to_browser = pair.browser().events_of<ChannelMessage>();
  EXPECT_EQ(std::string(to_browser[0].data.begin(), to_browser[0].data.end()), "{\"type\":\"offer\"}");
  EXPECT_FALSE(to_browser[0].binary);
  EXPECT_TRUE(pair.sfu().events_of<ChannelMessage>()[0].data.empty());
  EXPECT_LE(pair.largest_datagram, 1150u);
}

TEST(TransportPair, ConnectsDespiteLossAndReordering) {
  for (uint64_t seed : {3u, 4u, 5u}) {
    ConnectionPair pair = make_pair(seed);
    pair.rng.seed(seed);
    pair.loss = 0.3;
    pair.jitter = 30ms;
    pair.negotiate();
    EXPECT_TRUE(pair.run_until([&] { return both_established(pair); }, 120s)) << "seed " << seed;
    EXPECT_LE(pair.largest_datagram, 1150u);
  }
}

TEST(TransportPair, VanishedPeerIsDisconnectedWithinFifteenSeconds) {
  ConnectionPair pair = make_pair(6);
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return both_established(pair); }, 10s));
  pair.cut = true;
  const Instant cut_at = fake_now();
  auto disconnected = [&] {
    for (const auto& change : pair.sfu().events_of<IceStateChanged>())
      if (change.state == IceConnectionState::Disconnected) return true;
    return false;
  };
  ASSERT_TRUE(pair.run_until(disconnected, 30s));
  EXPECT_LE(fake_now() - cut_at, 15s);
}

TEST(TransportPair, PeerThatNeverArrivesIsGivenUp) {
  ConnectionPair pair = make_pair(11);
  pair.cut = true;
  pair.negotiate();
  pair.run_for(transport::TransportStack::CONNECT_TIMEOUT - 1s);
  EXPECT_TRUE(pair.sfu().connection.is_alive());
  pair.run_for(2s);
  EXPECT_FALSE(pair.sfu().connection.is_alive());
  EXPECT_TRUE(pair.errors.empty());
}

TEST(TransportPair, PeerThatKeepsTalkingOverALossyLinkStays) {
  ConnectionPair pair = make_pair(7);
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return both_established(pair); }, 10s));
  pair.loss = 0.4;
  pair.run_for(120s);
  for (const auto& change : pair.sfu().events_of<IceStateChanged>())
    EXPECT_NE(change.state, IceConnectionState::Disconnected);
  EXPECT_TRUE(pair.sfu().connection.is_alive());
}

void flip_fingerprint(std::string& sdp) {
  auto at = sdp.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos);
  at += 22;
  sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
}

TEST(TransportPair, WrongFingerprintIsRefusedByEitherRole) {
  // The SFU side is the DTLS server: it refuses the client's certificate before it sends its
  // last flight, so the browser side never completes either.
  {
    ConnectionPair pair = make_pair(8);
    pair.tamper_offer = flip_fingerprint;
    pair.negotiate();
    pair.run_until([&] { return !pair.errors.empty(); }, 20s);
    ASSERT_FALSE(pair.errors.empty());
    EXPECT_EQ(pair.errors[0].display(), "DTLS: remote fingerprint no match");
    EXPECT_EQ(pair.errors[0].debug(), "Dtls(\"remote fingerprint no match\")");
    EXPECT_FALSE(pair.sfu().established());
    EXPECT_FALSE(pair.browser().established());
  }
  // The browser side is the DTLS client and checks the server's certificate at the end.
  {
    ConnectionPair pair = make_pair(10);
    pair.tamper_answer = flip_fingerprint;
    pair.negotiate();
    pair.run_until([&] { return !pair.errors.empty(); }, 20s);
    ASSERT_FALSE(pair.errors.empty());
    EXPECT_EQ(pair.errors[0].display(), "DTLS: remote fingerprint no match");
    EXPECT_FALSE(pair.browser().established());
  }
}

TEST(TransportPair, GarbageDatagramsDoNotDisturbTheCall) {
  ConnectionPair pair = make_pair(9);
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return both_established(pair); }, 10s));
  std::mt19937 rng(9);
  const SocketAddr browser = pair.browser().address;
  for (int i = 0; i < 3000; ++i) {
    Bytes junk(1 + rng() % 1200);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Every class of datagram: STUN, DTLS, RTP and RTCP first bytes.
    static constexpr uint8_t FIRST[] = {0, 1, 22, 23, 128, 129, 144};
    junk[0] = FIRST[i % 7];
    if (junk.size() > 1 && i % 3 == 0) junk[1] = 200;  // RTCP range
    auto contents = parse_datagram(junk);
    if (!contents) continue;
    Receive input{fake_now(), Transport::Udp, browser, pair.sfu().address, *contents};
    if (pair.sfu().connection.accepts_datagram(input)) (void)pair.sfu().connection.feed_datagram(input);
  }
  pair.run_for(2s);
  EXPECT_TRUE(pair.sfu().connection.is_alive());
  std::optional<uint16_t> channel;
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (!channel) {
          if (auto id = pair.browser().connection.open_channel("after")) channel = *id;
        }
        return !pair.sfu().events_of<ChannelOpened>().empty();
      },
      10s));
}

}  // namespace
}  // namespace vorn::engine::testing
