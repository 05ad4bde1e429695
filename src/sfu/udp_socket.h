#pragma once
// The media UDP socket: owned descriptor, receive with a time-out, send without signals.
//
// An IPv6 socket bound to :: serves IPv4 peers as well. The rest of the program sees those peers
// as the IPv4 addresses they are: a source that arrives as ::ffff:a.b.c.d is reported as
// a.b.c.d, and a send to an IPv4 address from an IPv6 socket goes to ::ffff:a.b.c.d.
#include <cstdint>
#include <expected>
#include <span>
#include <chrono>

#include "engine/core/address.h"

namespace vorn::sfu {

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), ipv6_(other.ipv6_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  // Binds a new socket; the error is the errno value. The only option set is IPV6_V6ONLY off on
  // an IPv6 socket (the Linux default), so that one bound to :: also receives IPv4.
  static std::expected<UdpSocket, int> bind(const engine::SocketAddr& addr);

  int fd() const { return fd_; }
  void close();

  std::expected<engine::SocketAddr, int> local_addr() const;
  // The local end of a datagram from `source` that arrived on a socket whose local address is
  // `local`: `local` itself, except that an IPv4 datagram on an IPv6 socket bound to :: arrived
  // at the IPv4 unspecified address on the same port (the system does not say which IPv4
  // address), and one on a socket bound to ::ffff:a.b.c.d at a.b.c.d.
  static engine::SocketAddr local_end(const engine::SocketAddr& local, const engine::SocketAddr& source);
  // SO_RCVTIMEO in whole microseconds.
  std::expected<void, int> set_read_timeout(std::chrono::microseconds timeout);

  struct Received {
    size_t length;
    engine::SocketAddr source;
  };
  // A datagram longer than the buffer arrives cut to it; a v4-mapped source comes out as IPv4.
  // The error is the errno value.
  std::expected<Received, int> recv_from(std::span<uint8_t> buffer);
  // One send with MSG_NOSIGNAL; the count of bytes sent or the errno value.
  std::expected<size_t, int> send_to(std::span<const uint8_t> data, const engine::SocketAddr& to);

 private:
  UdpSocket(int fd, bool ipv6) : fd_(fd), ipv6_(ipv6) {}

  int fd_ = -1;
  bool ipv6_ = false;
};

}  // namespace vorn::sfu
