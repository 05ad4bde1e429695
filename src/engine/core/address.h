#pragma once
// IP addresses and socket addresses as the engine and the program pass them around.
// Pure values: conversions to and from the C socket structures do no I/O.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace vorn::engine {

class IpAddr {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<uint8_t, 4> octets);
  static IpAddr v6(std::array<uint8_t, 16> octets);
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4({a, b, c, d}); }
  // The whole text as a literal address, with no trimming and no name resolution: dotted
  // decimal IPv4 (four parts of at most 255, no leading zero), else an RFC 4291 §2.2 IPv6 text
  // (hex groups of either case, at most one "::", an optional dotted IPv4 tail). Brackets, zone
  // indices, prefix lengths and ports are refused.
  static std::optional<IpAddr> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::span<const uint8_t> octets() const;
  bool is_unspecified() const;
  // ::ffff:a.b.c.d (RFC 4291 §2.5.5.2): how an IPv6 socket that also serves IPv4 shows an IPv4
  // peer.
  bool is_v4_mapped() const;
  // The IPv4 address of a v4-mapped one; any other address unchanged.
  IpAddr unmapped() const;
  // ::ffff:a.b.c.d for an IPv4 address, the form an IPv6 socket sends to; IPv6 unchanged.
  IpAddr to_v4_mapped() const;

  // Dotted decimal for IPv4, RFC 5952 text for IPv6.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  // IPv6 only; passed through to sends unchanged.
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  // Equality is the transport identity: address and port.
  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    // The port first: it tells most addresses apart without comparing 17 bytes of IP.
    return a.port == b.port && a.ip == b.ip;
  }
};

// Fills `out` and returns the length to pass to the socket call.
unsigned to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);
// None for families other than AF_INET and AF_INET6.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

}  // namespace vorn::engine
