#include "sfu/udp_socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorn::sfu {

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    ipv6_ = other.ipv6_;
    other.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UdpSocket, int> UdpSocket::bind(const engine::SocketAddr& addr) {
  const bool ipv6 = addr.ip.is_v6();
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  UdpSocket sock(fd, ipv6);
  // A host configured with bindv6only=1 would otherwise keep IPv4 peers away from [::], although
  // the address advertised for a socket on :: is an IPv4 one.
  const int off = 0;
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return std::unexpected(errno);
  sockaddr_storage ss;
  socklen_t len = engine::to_sockaddr(addr, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(errno);
  return sock;
}

std::expected<engine::SocketAddr, int> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(errno);
  auto addr = engine::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!addr) return std::unexpected(EAFNOSUPPORT);
  return *addr;
}

engine::SocketAddr UdpSocket::local_end(const engine::SocketAddr& local, const engine::SocketAddr& source) {
  if (!source.ip.is_v4() || !local.ip.is_v6()) return local;
  return {local.ip.is_v4_mapped() ? local.ip.unmapped() : engine::IpAddr(), local.port};
}

std::expected<void, int> UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

std::expected<UdpSocket::Received, int> UdpSocket::recv_from(std::span<uint8_t> buffer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  auto source =
      engine::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(engine::SocketAddr{});
  if (source.ip.is_v4_mapped()) source = engine::SocketAddr{source.ip.unmapped(), source.port};
  return Received{static_cast<size_t>(n), source};
}

std::expected<size_t, int> UdpSocket::send_to(std::span<const uint8_t> data, const engine::SocketAddr& to) {
  sockaddr_storage ss;
  const bool mapped = ipv6_ && to.ip.is_v4();
  socklen_t len = engine::to_sockaddr(mapped ? engine::SocketAddr{to.ip.to_v4_mapped(), to.port} : to, ss);
  ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return std::unexpected(errno);
  return static_cast<size_t>(n);
}

}  // namespace vorn::sfu
