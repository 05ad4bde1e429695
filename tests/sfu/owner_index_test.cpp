// The owner of a datagram is the first client in list order whose connection accepts it, with
// or without the index.
#include "sfu/owner_index.h"

#include <gtest/gtest.h>

#include "engine/connection_pair.h"

namespace vorn::sfu {
namespace {

using namespace std::chrono_literals;
using engine::testing::ConnectionPair;

const std::shared_ptr<const engine::dtls::Certificate>& certificate() {
  static const auto cert = [] {
    engine::SeededRandom random(5);
    return std::make_shared<const engine::dtls::Certificate>(engine::dtls::Certificate::generate(random, 1'800'000'000));
  }();
  return cert;
}

// Both ends of a pair that came up with the browser side at `browser`.
struct ConnectedEnds {
  engine::EngineConnection browser;
  engine::EngineConnection sfu;
};

ConnectedEnds connect_pair(uint64_t seed, const engine::SocketAddr& browser) {
  engine::EngineConfig a = engine::engine_defaults(), b = engine::engine_defaults();
  a.random = std::make_shared<engine::SeededRandom>(seed);
  b.random = std::make_shared<engine::SeededRandom>(seed + 500);
  ConnectionPair pair(engine::EngineConnection::build_with_certificate(a, certificate()),
                      engine::EngineConnection::build_with_certificate(b, certificate()));
  pair.browser().address = browser;
  pair.negotiate();
  EXPECT_TRUE(pair.run_until([&] { return pair.sfu().established() && pair.browser().established(); }, 10s));
  return {std::move(pair.browser().connection), std::move(pair.sfu().connection)};
}

const engine::SocketAddr BROWSER{engine::IpAddr::v4(127, 0, 0, 1), 40000};

// Brings a pair up; every pair uses the same two addresses, so the SFU sides of two pairs both
// accept media from the one browser address.
engine::EngineConnection connected_sfu_side(uint64_t seed) { return connect_pair(seed, BROWSER).sfu; }

engine::Receive media_from(const engine::SocketAddr& source, const engine::Bytes& packet) {
  return {engine::testing::fake_now(), engine::Transport::Udp, source, {engine::IpAddr::v4(127, 0, 0, 1), 50000},
          *engine::parse_datagram(packet)};
}

TEST(OwnerIndex, FirstClientInListOrderWinsAndListChangesAreSeen) {
  std::vector<Client> clients;
  clients.emplace_back(0, "r", "a", connected_sfu_side(1));
  clients.emplace_back(1, "r", "b", connected_sfu_side(2));
  const engine::Bytes rtp = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const engine::SocketAddr browser = BROWSER;
  const engine::SocketAddr stranger{engine::IpAddr::v4(127, 0, 0, 1), 40001};
  ASSERT_TRUE(clients[0].connection.accepts_datagram(media_from(browser, rtp)));
  ASSERT_TRUE(clients[1].connection.accepts_datagram(media_from(browser, rtp)));

  OwnerIndex index;
  uint64_t generation = 0;
  EXPECT_EQ(index.find(clients, generation, media_from(browser, rtp)), &clients[0]);
  EXPECT_EQ(index.find(clients, generation, media_from(stranger, rtp)), nullptr);

  // A dead client still claims what it accepts.
  clients[0].connection.disconnect();
  EXPECT_EQ(index.find(clients, generation, media_from(browser, rtp)), &clients[0]);

  // Once it is gone, the next one in the list gets it.
  clients.erase(clients.begin());
  ++generation;
  EXPECT_EQ(index.find(clients, generation, media_from(browser, rtp)), &clients[0]);
  EXPECT_EQ(clients[0].peer, "b");
}

// The index maps an address to the first client that accepted it when the index was built. When
// an earlier client in the list gains that address later (its browser moved there: the check
// from the new address succeeds), the earlier client owns the address from then on, with the
// list unchanged; an index kept from before would still name the later one.
TEST(OwnerIndex, AnEarlierClientGainingASourceTakesItOver) {
  const engine::SocketAddr moved_to{engine::IpAddr::v4(127, 0, 0, 1), 40001};
  ConnectedEnds first = connect_pair(1, BROWSER);
  ConnectedEnds second = connect_pair(2, moved_to);
  std::vector<Client> clients;
  clients.emplace_back(0, "r", "a", std::move(first.sfu));
  clients.emplace_back(1, "r", "b", std::move(second.sfu));
  const engine::Bytes rtp = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_FALSE(clients[0].connection.accepts_datagram(media_from(moved_to, rtp)));

  OwnerIndex index;
  const uint64_t generation = 0;
  ASSERT_EQ(index.find(clients, generation, media_from(moved_to, rtp)), &clients[1]);

  // The first client's browser now sends from the second one's address.
  ConnectionPair moved(std::move(first.browser), std::move(clients[0].connection));
  moved.browser().address = moved_to;
  EXPECT_TRUE(moved.run_until(
      [&] { return moved.sfu().connection.accepts_datagram(media_from(moved_to, rtp)); }, 10s));
  clients[0].connection = std::move(moved.sfu().connection);
  ASSERT_TRUE(clients[0].connection.accepts_datagram(media_from(moved_to, rtp)));
  ASSERT_TRUE(clients[1].connection.accepts_datagram(media_from(moved_to, rtp)));

  EXPECT_EQ(index.find(clients, generation, media_from(moved_to, rtp)), &clients[0]);
}

}  // namespace
}  // namespace vorn::sfu
