#pragma once
// The media UDP socket: owned descriptor, receive with a time-out, send without signals.
#include <cstdint>
#include <expected>
#include <span>
#include <chrono>

#include "engine/core/address.h"

namespace vorn::sfu {

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  // Binds a new socket (no options set); the error is the errno value.
  static std::expected<UdpSocket, int> bind(const engine::SocketAddr& addr);

  int fd() const { return fd_; }
  void close();

  std::expected<engine::SocketAddr, int> local_addr() const;
  // SO_RCVTIMEO in whole microseconds.
  std::expected<void, int> set_read_timeout(std::chrono::microseconds timeout);

  struct Received {
    size_t length;
    engine::SocketAddr source;
  };
  // A datagram longer than the buffer arrives cut to it. The error is the errno value.
  std::expected<Received, int> recv_from(std::span<uint8_t> buffer);
  // One send with MSG_NOSIGNAL; the count of bytes sent or the errno value.
  std::expected<size_t, int> send_to(std::span<const uint8_t> data, const engine::SocketAddr& to);

 private:
  int fd_ = -1;
};

}  // namespace vorn::sfu
