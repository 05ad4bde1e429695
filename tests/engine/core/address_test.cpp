#include "engine/core/address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vorn::engine {
namespace {

TEST(Address, TextForms) {
  EXPECT_EQ(IpAddr::v4(192, 168, 1, 2).to_string(), "192.168.1.2");
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  EXPECT_EQ(IpAddr::v6(v6).to_string(), "::1");
  EXPECT_EQ((SocketAddr{IpAddr::v4(127, 0, 0, 1), 5000}).to_string(), "127.0.0.1:5000");
  EXPECT_EQ((SocketAddr{IpAddr::v6(v6), 9}).to_string(), "[::1]:9");
  EXPECT_TRUE(IpAddr().is_unspecified());
  EXPECT_TRUE(IpAddr::v6({}).is_unspecified());
}

TEST(Address, SockaddrRoundTrip) {
  std::array<uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 7;
  for (SocketAddr a : {SocketAddr{IpAddr::v4(10, 0, 0, 5), 4242},
                       SocketAddr{IpAddr::v6(v6), 443, 0, 3}}) {
    sockaddr_storage ss;
    to_sockaddr(a, ss);
    auto back = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->scope_id, a.scope_id);
  }
}

}  // namespace
}  // namespace vorn::engine
