// The physical limit of forwarding on this machine: the least a forwarder must do per packet,
// with no WebRTC logic. It makes per received datagram the system calls the SFU loop makes
// (set the receive time-out, receive one datagram, read the socket's local address), unprotects
// the SRTP packet once, and per destination protects it with that destination's keys and sends
// it with one sendto, as the SFU's drive step does. Every peer but the sender is a destination.
//
//   baseline_forwarder [--profile gcm|cm] [--lean] --peer <ip:port>...
//
// Binds 127.0.0.1 on an ephemeral port and writes "listening <port>" on standard error. Keys are
// those of baseline_keys.h, peer i being the i-th --peer. --lean leaves out the time-out and
// local-address calls (what a forwarder needs at the very least). On SIGUSR1 it writes a line
// "usage <n> forwarded <packets> cpu_us <user+system>" from its own getrusage, n counting the
// snapshots from 1; on SIGTERM its counters, and it exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/forward/baseline_keys.h"
#include "engine/srtp/srtp_context.h"

namespace {

using vorn::bench::baseline_master_key;
using vorn::bench::baseline_master_salt;
using vorn::bench::KeyUse;
using vorn::engine::srtp::SrtpContext;
using vorn::engine::srtp::SrtpProfile;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_snapshot = 0;
void on_term(int) { g_stop = 1; }
void on_usr1(int) { g_snapshot = 1; }

long long cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

constexpr size_t RECV_BUFFER_LEN = 2000;  // the SFU loop's receive buffer
constexpr long RECV_TIMEOUT_US = 100'000;

struct Peer {
  sockaddr_in address;
  SrtpContext from_peer;  // unprotects what this peer publishes
  SrtpContext to_peer;    // protects what is forwarded to it
};

bool parse_peer(std::string_view text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoul(std::string(text.substr(colon + 1)))));
  return ::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &out.sin_addr) == 1;
}

uint64_t source_key(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

}  // namespace

int main(int argc, char** argv) {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  bool lean = false;
  std::vector<sockaddr_in> addresses;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      profile = std::string_view(argv[++i]) == "cm" ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm;
    } else if (arg == "--lean") {
      lean = true;
    } else if (arg == "--peer" && i + 1 < argc) {
      sockaddr_in a;
      if (!parse_peer(argv[++i], a)) {
        std::fprintf(stderr, "bad peer address: %s\n", argv[i]);
        return 2;
      }
      addresses.push_back(a);
    } else {
      std::fprintf(stderr, "usage: baseline_forwarder [--profile gcm|cm] [--lean] --peer <ip:port>...\n");
      return 2;
    }
  }

  std::vector<Peer> peers;
  std::unordered_map<uint64_t, size_t> peer_by_source;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto index = static_cast<uint16_t>(i);
    auto from = SrtpContext::create(profile, baseline_master_key(KeyUse::FromPeer, index),
                                    baseline_master_salt(profile, KeyUse::FromPeer, index));
    auto to = SrtpContext::create(profile, baseline_master_key(KeyUse::ToPeer, index),
                                  baseline_master_salt(profile, KeyUse::ToPeer, index));
    if (!from || !to) {
      std::fprintf(stderr, "SRTP context refused\n");
      return 1;
    }
    peers.push_back(Peer{addresses[i], std::move(*from), std::move(*to)});
    peer_by_source.emplace(source_key(addresses[i]), i);
  }

  // Like the SFU's media socket: no socket options beyond the receive time-out.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t bound_len = sizeof bind_addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bind_addr), &bound_len);

  struct sigaction action{};
  action.sa_handler = on_term;
  ::sigaction(SIGTERM, &action, nullptr);
  // No SA_RESTART: a signal ends a blocking receive, so the snapshot is not late.
  action.sa_handler = on_usr1;
  ::sigaction(SIGUSR1, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "listening %u\n", ntohs(bind_addr.sin_port));

  std::vector<uint8_t> buffer(RECV_BUFFER_LEN, 0);
  std::vector<uint8_t> out(RECV_BUFFER_LEN + 64, 0);
  uint64_t received = 0, forwarded = 0, dropped = 0, send_failed = 0, snapshots = 0;
  while (!g_stop) {
    if (g_snapshot) {
      g_snapshot = 0;
      std::fprintf(stderr, "usage %llu forwarded %llu cpu_us %lld\n", static_cast<unsigned long long>(++snapshots),
                   static_cast<unsigned long long>(forwarded), cpu_us());
    }
    if (!lean) {
      timeval tv{0, RECV_TIMEOUT_US};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    buffer.resize(RECV_BUFFER_LEN);
    sockaddr_storage source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &source_len);
    if (n < 0) continue;  // time-out or signal
    ++received;
    buffer.resize(static_cast<size_t>(n));
    if (!lean) {
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    }
    // RTP only (RFC 7983 and RFC 5761): the generator sends no RTCP.
    if (n < 12 || buffer[0] < 128 || buffer[0] > 191 || (buffer[1] >= 192 && buffer[1] <= 223) ||
        source.ss_family != AF_INET) {
      ++dropped;
      continue;
    }
    const auto owner = peer_by_source.find(source_key(*reinterpret_cast<sockaddr_in*>(&source)));
    if (owner == peer_by_source.end()) {
      ++dropped;
      continue;
    }
    auto plain = peers[owner->second].from_peer.unprotect_rtp(buffer, buffer);
    if (!plain) {
      ++dropped;
      continue;
    }
    const vorn::engine::ByteView packet(buffer.data(), *plain);
    for (size_t j = 0; j < peers.size(); ++j) {
      if (j == owner->second) continue;
      auto sealed = peers[j].to_peer.protect_rtp(packet, out);
      if (!sealed) continue;
      if (::sendto(fd, out.data(), *sealed, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peers[j].address),
                   sizeof peers[j].address) < 0)
        ++send_failed;
      else
        ++forwarded;
    }
  }
  std::fprintf(stderr, "received %llu forwarded %llu dropped %llu send_failed %llu cpu_us %lld\n",
               static_cast<unsigned long long>(received), static_cast<unsigned long long>(forwarded),
               static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(send_failed),
               cpu_us());
  return 0;
}
