#include "engine/core/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vorn::engine {

IpAddr IpAddr::v4(std::array<uint8_t, 4> octets) {
  IpAddr a;
  a.family_ = Family::V4;
  std::copy(octets.begin(), octets.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::v6(std::array<uint8_t, 16> octets) {
  IpAddr a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // No valid text is longer ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"); a NUL would end
  // inet_pton's reading early and let the rest pass unseen.
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = '\0';
  // glibc's inet_pton reads exactly these forms: no octal or hex IPv4 parts, no leading zeros,
  // no short forms such as "127.1", the whole text consumed.
  std::array<uint8_t, 4> v4;
  if (inet_pton(AF_INET, buffer, v4.data()) == 1) return IpAddr::v4(v4);
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, buffer, v6.data()) == 1) return IpAddr::v6(v6);
  return std::nullopt;
}

std::span<const uint8_t> IpAddr::octets() const {
  return {bytes_.data(), is_v4() ? size_t{4} : size_t{16}};
}

bool IpAddr::is_unspecified() const {
  auto o = octets();
  return std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddr::is_v4_mapped() const {
  static constexpr std::array<uint8_t, 12> PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return is_v6() && std::equal(PREFIX.begin(), PREFIX.end(), bytes_.begin());
}

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::to_v4_mapped() const {
  if (!is_v4()) return *this;
  std::array<uint8_t, 16> o{};
  o[10] = o[11] = 0xff;
  std::copy_n(bytes_.begin(), 4, o.begin() + 12);
  return v6(o);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // glibc's inet_ntop writes RFC 5952 text (lower case, longest zero run compressed).
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

unsigned to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (addr.ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.octets().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  sin6->sin6_flowinfo = htonl(addr.flowinfo);
  sin6->sin6_scope_id = addr.scope_id;
  std::memcpy(&sin6->sin6_addr, addr.ip.octets().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> o;
    std::memcpy(o.data(), &sin.sin_addr, 4);
    return SocketAddr{IpAddr::v4(o), ntohs(sin.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> o;
    std::memcpy(o.data(), &sin6.sin6_addr, 16);
    return SocketAddr{IpAddr::v6(o), ntohs(sin6.sin6_port), ntohl(sin6.sin6_flowinfo),
                      sin6.sin6_scope_id};
  }
  return std::nullopt;
}

}  // namespace vorn::engine
