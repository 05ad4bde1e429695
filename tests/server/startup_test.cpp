// Start-up steps that fail before any thread starts, run in-process. Runs that get as far as the
// SFU loop are made on the real binary (tests/main/program_test.cpp).
#include "server/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
using engine::IpAddr;

const IpAddr LOOPBACK = IpAddr::v4(127, 0, 0, 1);

int unix_socket_at(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    dir_ = fs::temp_directory_path() / fmt::format("vorn-startup-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    // A UDP port that stays taken for the whole test.
    busy_udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(busy_udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(busy_udp_, reinterpret_cast<sockaddr*>(&addr), &len);
    busy_port_ = ntohs(addr.sin_port);
  }
  ~StartupTest() override {
    ::close(busy_udp_);
    fs::remove_all(dir_);
  }

  Settings settings(const fs::path& socket_path, uint16_t port) const {
    return Settings{socket_path.string(), LOOPBACK, port, std::nullopt};
  }

  fs::path dir_;
  int busy_udp_ = -1;
  uint16_t busy_port_ = 0;
  static inline int counter_ = 0;
};

TEST_F(StartupTest, AnotherListenerOnThePathRefusesTheStart) {
  const fs::path path = dir_ / "s.sock";
  int listener = unix_socket_at(path, true);
  auto result = run(settings(path, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), common::StartupError::plain("another sidecar is already listening on " + path.string()));

  // The check was one connection, opened and closed at once.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 1000), 1);
  int seen = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(seen, 0);
  char byte;
  EXPECT_EQ(::read(seen, &byte, 1), 0);
  ::close(seen);
  ::close(listener);
}

TEST_F(StartupTest, StaleSocketAndDirectoriesAreDealtWithBeforeTheUdpBind) {
  const fs::path stale = dir_ / "stale.sock";
  ::close(unix_socket_at(stale, false));
  ASSERT_TRUE(fs::exists(stale));
  auto result = run(settings(stale, busy_port_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), common::StartupError::context("binding UDP", "Address already in use (os error 98)"));
  EXPECT_FALSE(fs::exists(stale));

  const fs::path nested = dir_ / "a/b/c/s.sock";
  result = run(settings(nested, busy_port_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "binding UDP");
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
}

TEST_F(StartupTest, FileInTheWayOfTheSocketDirectory) {
  { std::ofstream(dir_ / "file") << "x"; }
  auto result = run(settings(dir_ / "file/s.sock", 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "creating control socket directory");
  EXPECT_NE(result.error().cause().value_or("").find(" (os error "), std::string::npos);
}

TEST_F(StartupTest, ControlSocketBindFailures) {
  { std::ofstream(dir_ / "regular") << "keep me"; }
  struct Case {
    fs::path path;
    const char* cause;
  };
  const Case cases[] = {
      // Not a socket: left alone, so the bind finds the path taken.
      {dir_ / "regular", "Address already in use (os error 98)"},
      {dir_ / std::string(108 - dir_.string().size() - 1, 'x'), "path must be shorter than SUN_LEN"},
      {dir_ / std::string(300, 'y').insert(150, "/"), "path must be shorter than SUN_LEN"},
  };
  for (const Case& c : cases) {
    auto result = run(settings(c.path, 0));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), common::StartupError::context("binding control socket", c.cause)) << c.path.string().size();
  }
  EXPECT_EQ(cases[1].path.string().size(), 108u);
  std::ifstream kept(dir_ / "regular");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(StartupTest, TrailingSlashMakesNoDirectory) {
  auto result = run(settings(dir_ / "sub/", 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "binding control socket");
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST(AdvertisedAddress, FirstApplicableAddressWithTheMediaPort) {
  std::array<uint8_t, 16> unspecified_v6{};
  struct Case {
    const char* name;
    IpAddr udp_ip;
    std::optional<IpAddr> public_ip;
    std::optional<IpAddr> expected;  // none: the default-route probe decides
  };
  const Case cases[] = {
      {"public ip wins", LOOPBACK, IpAddr::v4(203, 0, 113, 7), IpAddr::v4(203, 0, 113, 7)},
      {"public ip unexamined", IpAddr(), IpAddr(), IpAddr()},
      {"public ip multicast", IpAddr(), IpAddr::v4(224, 0, 0, 1), IpAddr::v4(224, 0, 0, 1)},
      {"specified bind ip", IpAddr::v4(10, 0, 0, 5), std::nullopt, IpAddr::v4(10, 0, 0, 5)},
      {"unspecified v4", IpAddr(), std::nullopt, std::nullopt},
      {"unspecified v6", IpAddr::v6(unspecified_v6), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    engine::SocketAddr addr = advertised_address(Settings{"unused", c.udp_ip, 0, c.public_ip}, 4242);
    EXPECT_EQ(addr.port, 4242) << c.name;
    if (c.expected) {
      EXPECT_EQ(addr.ip, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(addr.ip.is_v4()) << c.name;
      EXPECT_FALSE(addr.ip.is_unspecified()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::server
