#include <gtest/gtest.h>

#include "ice_pair_harness.h"

namespace vorn::engine::ice {
namespace {

using namespace std::chrono_literals;

using testing::IcePair;

TEST(IcePair, ConnectsQuickly) {
  IcePair pair(1);
  pair.signal();
  const Instant start = pair.now();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  EXPECT_LT(pair.now() - start, 200ms);
  EXPECT_EQ(pair.a.agent.selected_remote(), pair.b.address);
  EXPECT_EQ(pair.b.agent.selected_remote(), pair.a.address);
  EXPECT_EQ(pair.a.agent.selected_local(), pair.a.address);
  EXPECT_EQ(pair.a.states, (std::vector{IceConnectionState::Checking, IceConnectionState::Connected}));
  EXPECT_EQ(pair.b.states, (std::vector{IceConnectionState::Checking, IceConnectionState::Connected}));
  EXPECT_EQ(pair.a.selections, std::vector{pair.b.address});
  EXPECT_EQ(pair.b.selections, std::vector{pair.a.address});
}

TEST(IcePair, ConnectsOverIpv6) {
  std::array<uint8_t, 16> a{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> b = a;
  b[15] = 2;
  IcePair pair(2, IceRole::Controlling, IceRole::Controlled, {IpAddr::v6(a), 5000}, {IpAddr::v6(b), 6000});
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
}

TEST(IcePair, StaysConnectedWhenIdleAndLossless) {
  IcePair pair(3);
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  // Consent checks alone keep both sides alive.
  pair.run_until([] { return false; }, 120s);
  EXPECT_FALSE(pair.a.ever(IceConnectionState::Disconnected));
  EXPECT_FALSE(pair.b.ever(IceConnectionState::Disconnected));
  EXPECT_TRUE(pair.both_connected());
}

TEST(IcePair, ConnectsWith30PercentLoss) {
  for (uint64_t seed = 10; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    IcePair pair(seed);
    pair.stun_loss = 0.3;
    pair.signal();
    EXPECT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 30s));
    EXPECT_EQ(pair.a.agent.selected_remote(), pair.b.address);
    EXPECT_EQ(pair.b.agent.selected_remote(), pair.a.address);
  }
}

TEST(IcePair, ConnectsWithReordering) {
  for (uint64_t seed = 40; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    IcePair pair(seed);
    pair.jitter = 150ms;
    pair.signal();
    EXPECT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 10s));
  }
}

TEST(IcePair, LearnsPeerReflexiveCandidate) {
  IcePair pair(4);
  pair.signal(/*a_learns_b=*/true, /*b_learns_a=*/false);
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  EXPECT_EQ(pair.b.agent.selected_remote(), pair.a.address);
}

TEST(IcePair, PeerReflexiveOnTheControllingSide) {
  IcePair pair(5);
  pair.signal(/*a_learns_b=*/false, /*b_learns_a=*/true);
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  EXPECT_EQ(pair.a.agent.selected_remote(), pair.b.address);
}

TEST(IcePair, ResolvesRoleConflicts) {
  for (auto role : {IceRole::Controlling, IceRole::Controlled}) {
    for (uint64_t seed = 60; seed < 70; ++seed) {
      SCOPED_TRACE(seed);
      IcePair pair(seed, role, role);
      pair.signal();
      ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 10s));
      EXPECT_NE(pair.a.agent.role(), pair.b.agent.role());
      // The larger tie-breaker ends up controlling.
      const bool a_wins = pair.a.agent.tie_breaker() > pair.b.agent.tie_breaker();
      EXPECT_EQ(pair.a.agent.role(), a_wins ? IceRole::Controlling : IceRole::Controlled);
      EXPECT_EQ(pair.a.agent.selected_remote(), pair.b.address);
      EXPECT_EQ(pair.b.agent.selected_remote(), pair.a.address);
    }
  }
}

// The media socket bound to the wildcard address: every datagram arrives "for" 0.0.0.0.
TEST(IcePair, AnswersChecksForTheUnspecifiedDestination) {
  IcePair pair(6);
  pair.b.reported_destination = SocketAddr{IpAddr(), pair.b.address.port};
  pair.a.reported_destination = SocketAddr{IpAddr(), pair.a.address.port};
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  EXPECT_EQ(pair.b.agent.selected_local(), pair.b.address);
}

TEST(IcePair, AnswersChecksForTheUnspecifiedIpv6Destination) {
  std::array<uint8_t, 16> a{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> b = a;
  b[15] = 2;
  IcePair pair(7, IceRole::Controlling, IceRole::Controlled, {IpAddr::v6(a), 5000}, {IpAddr::v6(b), 6000});
  pair.b.reported_destination = SocketAddr{IpAddr::v6({}), 6000};
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
}

TEST(IcePair, SilentPeerDisconnectsWithin15Seconds) {
  for (bool silence_controlled : {true, false}) {
    IcePair pair(8);
    pair.media_interval = 20ms;
    pair.signal();
    ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
    pair.run_until([] { return false; }, 3s);
    auto& quiet = silence_controlled ? pair.b : pair.a;
    auto& watcher = silence_controlled ? pair.a : pair.b;
    quiet.silent = true;
    const Instant silent_at = pair.now();
    ASSERT_TRUE(pair.run_until([&] { return watcher.agent.state() == IceConnectionState::Disconnected; }, 60s));
    EXPECT_LE(pair.now() - silent_at, 15s);
    // Not before the chosen bound of silence either.
    EXPECT_GE(pair.now() - silent_at, 9s);
  }
}

TEST(IcePair, LossyButLivePeerNeverDisconnects) {
  for (uint64_t seed = 80; seed < 83; ++seed) {
    SCOPED_TRACE(seed);
    IcePair pair(seed);
    pair.signal();
    ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 10s));
    pair.stun_loss = 0.5;
    pair.media_loss = 0.2;
    pair.media_interval = 20ms;
    pair.run_until([] { return false; }, 300s);
    EXPECT_FALSE(pair.a.ever(IceConnectionState::Disconnected));
    EXPECT_FALSE(pair.b.ever(IceConnectionState::Disconnected));
  }
}

// Without any media the consent checks alone carry liveness: 50% loss each way still works.
TEST(IcePair, LossyIdlePeerStaysConnected) {
  IcePair pair(90);
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 10s));
  pair.stun_loss = 0.5;
  pair.run_until([] { return false; }, 300s);
  EXPECT_FALSE(pair.a.ever(IceConnectionState::Disconnected));
  EXPECT_FALSE(pair.b.ever(IceConnectionState::Disconnected));
}

TEST(IcePair, RecoversWhenThePeerComesBack) {
  IcePair pair(9);
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  pair.b.silent = true;
  ASSERT_TRUE(pair.run_until([&] { return pair.a.agent.state() == IceConnectionState::Disconnected; }, 20s));
  pair.b.silent = false;
  ASSERT_TRUE(pair.run_until([&] { return pair.a.agent.state() == IceConnectionState::Connected; }, 20s));
}

// An unreachable candidate is given up; once connected only consent traffic remains.
TEST(IcePair, IdleConnectionSendsOnlyConsentTraffic) {
  IcePair pair(13);
  const SocketAddr unreachable{IpAddr::v4(10, 0, 0, 99), 1};
  pair.signal();
  pair.a.agent.add_remote_candidate(unreachable, host_candidate_priority(unreachable.ip) + 1, CandidateType::Host, "2");
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  pair.run_until([] { return false; }, 20s);
  const Instant quiet_from = pair.now();
  pair.a.sends.clear();
  pair.run_until([] { return false; }, 60s);
  EXPECT_TRUE(pair.both_connected());
  // Consent checks every 2.4-3.6 s and answers to the peer's: about 40 in a minute.
  EXPECT_LE(pair.a.sends.size(), 60u);
  EXPECT_GE(pair.a.sends.size(), 25u);
  for (const auto& [at, destination] : pair.a.sends) {
    EXPECT_NE(destination, unreachable);
    EXPECT_GE(at, quiet_from);
  }
}

TEST(IcePair, NoPeerMeansFailedNotConnected) {
  IcePair pair(12);
  pair.signal();
  pair.b.silent = true;
  pair.run_until([] { return false; }, 30s);
  EXPECT_EQ(pair.a.agent.state(), IceConnectionState::Failed);
  EXPECT_FALSE(pair.a.agent.poll_timeout());
}

TEST(IcePair, FailedAgentRecoversWhenThePeerTurnsUp) {
  IcePair pair(14);
  pair.signal();
  pair.b.silent = true;
  pair.run_until([] { return false; }, 20s);
  ASSERT_EQ(pair.a.agent.state(), IceConnectionState::Failed);
  pair.b.silent = false;
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 20s));
}

TEST(IcePair, CandidateTrickledLate) {
  IcePair pair(15);
  pair.a.agent.set_remote_credentials(pair.b.credentials);
  pair.b.agent.set_remote_credentials(pair.a.credentials);
  pair.run_until([] { return false; }, 2s);
  EXPECT_EQ(pair.a.agent.state(), IceConnectionState::New);
  pair.a.agent.add_remote_candidate("udp", "10.0.0.2", 6000, 2130706175, CandidateType::Host, "1");
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 2s));
}

}  // namespace
}  // namespace vorn::engine::ice
