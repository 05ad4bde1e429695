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

// The command line's tests hold the full table of text forms; these are the edges of the
// buffer that the text is copied into, and what SDP and ICE candidates bring.
TEST(Address, ParseLiteralsOnly) {
  EXPECT_EQ(IpAddr::parse("10.0.0.5"), IpAddr::v4(10, 0, 0, 5));
  EXPECT_EQ(IpAddr::parse("::1")->to_string(), "::1");
  EXPECT_FALSE(IpAddr::parse("10.0.0"));
  EXPECT_FALSE(IpAddr::parse("host.local"));
  EXPECT_FALSE(IpAddr::parse("8b7c3e21-8b5a-4d3c-9e2f-0a1b2c3d4e5f.local"));
  // The longest text there is, and one character more.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  ASSERT_EQ(longest.size(), 45u);
  EXPECT_TRUE(IpAddr::parse(longest));
  EXPECT_FALSE(IpAddr::parse("0" + longest));
  EXPECT_FALSE(IpAddr::parse(std::string(1000, '1')));
  // A NUL does not end the text early.
  EXPECT_FALSE(IpAddr::parse(std::string("1.2.3.4\0junk", 12)));
  EXPECT_FALSE(IpAddr::parse(std::string("::1\0", 4)));
  // The view's end bounds the text, not a NUL after it.
  const std::string with_port = "1.2.3.4:80";
  EXPECT_EQ(IpAddr::parse(std::string_view(with_port).substr(0, 7)), IpAddr::v4(1, 2, 3, 4));
}

// Only ::ffff:0:0/96 is a v4-mapped address; the deprecated v4-compatible ::a.b.c.d and the
// translation prefix 64:ff9b::/96 are IPv6 addresses of their own.
TEST(Address, V4MappedUnmapsAndMapsBack) {
  const IpAddr v4 = IpAddr::v4(127, 0, 0, 1);
  const IpAddr mapped = *IpAddr::parse("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.unmapped(), v4);
  EXPECT_EQ(v4.to_v4_mapped(), mapped);
  EXPECT_EQ(v4.unmapped(), v4);
  EXPECT_EQ(mapped.to_v4_mapped(), mapped);
  EXPECT_FALSE(v4.is_v4_mapped());
  for (const char* text : {"::127.0.0.1", "64:ff9b::127.0.0.1", "::ffff:0:127.0.0.1", "::1", "::",
                           "1::ffff:127.0.0.1"}) {
    const IpAddr ip = *IpAddr::parse(text);
    EXPECT_FALSE(ip.is_v4_mapped()) << text;
    EXPECT_EQ(ip.unmapped(), ip) << text;
  }
}

}  // namespace
}  // namespace vorn::engine
