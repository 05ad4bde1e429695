#include "sfu/udp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace vorn::sfu {
namespace {

using namespace std::chrono_literals;

const engine::IpAddr LOOPBACK_V4 = engine::IpAddr::v4(127, 0, 0, 1);

// An IPv4 peer talks to a socket bound to [::]: the socket reports it as the IPv4 address it
// is, and a reply sent to that IPv4 address reaches it.
TEST(UdpSocket, UnspecifiedV6ServesIpv4PeersAsIpv4) {
  auto server = UdpSocket::bind({engine::IpAddr::v6({}), 0});
  ASSERT_TRUE(server) << server.error();
  auto client = UdpSocket::bind({LOOPBACK_V4, 0});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(server->set_read_timeout(2s));
  ASSERT_TRUE(client->set_read_timeout(2s));
  const engine::SocketAddr server_at{LOOPBACK_V4, server->local_addr()->port};
  const engine::SocketAddr client_at = *client->local_addr();

  const std::array<uint8_t, 3> ping = {1, 2, 3};
  ASSERT_EQ(client->send_to(ping, server_at), ping.size());
  std::array<uint8_t, 16> buffer{};
  auto got = server->recv_from(buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->length, ping.size());
  EXPECT_TRUE(got->source.ip.is_v4()) << got->source.to_string();
  EXPECT_EQ(got->source, client_at);

  const std::array<uint8_t, 2> pong = {9, 8};
  auto sent = server->send_to(pong, got->source);
  ASSERT_TRUE(sent) << sent.error();
  auto back = client->recv_from(buffer);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->length, pong.size());
  EXPECT_EQ(back->source, server_at);
}

// An IPv6 peer on the same socket stays IPv6.
TEST(UdpSocket, UnspecifiedV6KeepsIpv6Peers) {
  auto server = UdpSocket::bind({engine::IpAddr::v6({}), 0});
  ASSERT_TRUE(server);
  const engine::IpAddr loopback_v6 = *engine::IpAddr::parse("::1");
  auto client = UdpSocket::bind({loopback_v6, 0});
  if (!client) GTEST_SKIP() << "no ::1 on this host";
  ASSERT_TRUE(server->set_read_timeout(2s));
  const std::array<uint8_t, 1> ping = {7};
  ASSERT_TRUE(client->send_to(ping, {loopback_v6, server->local_addr()->port}));
  std::array<uint8_t, 16> buffer{};
  auto got = server->recv_from(buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->source, *client->local_addr());
  EXPECT_TRUE(got->source.ip.is_v6());
}

// What the ICE agent is told an IPv4 datagram arrived at: an address of its own family.
TEST(UdpSocket, LocalEndTakesTheSourcesFamily) {
  const engine::SocketAddr v4_peer{LOOPBACK_V4, 5000};
  const engine::SocketAddr v6_peer{*engine::IpAddr::parse("::1"), 5000};
  const engine::SocketAddr any_v6{engine::IpAddr::v6({}), 40000};
  const engine::SocketAddr mapped{*engine::IpAddr::parse("::ffff:127.0.0.1"), 40000};
  const engine::SocketAddr v4{LOOPBACK_V4, 40000};
  EXPECT_EQ(UdpSocket::local_end(any_v6, v4_peer), (engine::SocketAddr{engine::IpAddr(), 40000}));
  EXPECT_EQ(UdpSocket::local_end(mapped, v4_peer), v4);
  EXPECT_EQ(UdpSocket::local_end(any_v6, v6_peer), any_v6);
  EXPECT_EQ(UdpSocket::local_end(v4, v4_peer), v4);
}

}  // namespace
}  // namespace vorn::sfu
