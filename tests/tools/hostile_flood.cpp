// A hostile process on the SFU's media port, for the hostile-peer browser test: for a while it
// sends garbage of several kinds to the port while watching the datagrams the real peers send
// there, and replays copies of those.
//
//   hostile_flood <ip> <port> <milliseconds> <datagrams per second per kind> [<kind>,...]
//
// It must run inside the test's network namespace with CAP_NET_RAW there (run.sh gives it): it
// watches loopback with a packet socket and sends replays under the peers' own addresses with
// a raw socket. Strangers send from 127.0.0.2 to 127.0.0.9, so their own datagrams are never
// taken for a peer's. The kinds:
//   random        random bytes, 1 to 1,500 of them
//   rtp_forged    a valid RTP (or RTCP) header, a peer's SSRC when one was seen, random
//                 payload and a random 10-byte authentication tag, under a peer's address
//   replay_peer   exact copies of datagrams a peer sent, under that peer's own address
//   replay_other  exact copies of datagrams a peer sent, from a stranger
//   stun_bad_mi   Binding requests with a peer's USERNAME when one was seen, a wrong
//                 MESSAGE-INTEGRITY and a valid FINGERPRINT, from a stranger and under a
//                 peer's address in turn
//   dtls_hello    DTLS 1.2 records holding a ClientHello, from a stranger
//   dtls_appdata  DTLS application data records of epoch 1 under a peer's address
//   oversized     2,001 to 65,000 random bytes (a third of them RTP-looking), from a stranger
// The optional last argument picks kinds (default: all).
// At the end one line on stdout: {"sent":{kind:n,...},"captured":n,"peers":n}; exit status 0.
// On a setup failure, "error <text>" on stderr and exit status 1.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "error %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Peer {
  sockaddr_in address{};
  std::set<std::uint32_t> ssrcs;
  std::string username;  // from the last Binding request it sent
};

class Flood {
 public:
  Flood(sockaddr_in target, std::uint32_t seed, std::set<std::string> kinds)
      : target_(target), random_(seed), kinds_(std::move(kinds)) {}

  void open() {
    capture_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (capture_ < 0) fail("packet socket");
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (link.sll_ifindex == 0) fail("loopback index");
    if (bind(capture_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) fail("bind packet socket");

    raw_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_RAW);
    if (raw_ < 0) fail("raw socket");

    for (int host = 2; host <= 9; ++host) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      if (fd < 0) fail("udp socket");
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(host));
      if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) fail("bind stranger");
      strangers_.push_back(fd);
    }
  }

  // Takes in what the packet socket holds: datagrams to the target from 127.0.0.1 (the peers).
  void watch() {
    std::array<std::uint8_t, 70000> frame{};
    for (;;) {
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      ssize_t n = recvfrom(capture_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) return;
      if (from.sll_pkttype != PACKET_HOST || n < 28) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(frame.data());
      std::size_t header = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + 8) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(frame.data() + header);
      if (ip->daddr != target_.sin_addr.s_addr || udp->dest != target_.sin_port) continue;
      if (ip->saddr != htonl(INADDR_LOOPBACK)) continue;
      Bytes payload(frame.data() + header + 8, frame.data() + n);
      std::string key(payload.begin(), payload.end());
      key.append(reinterpret_cast<const char*>(&udp->source), 2);
      // Our own replays under a peer's address come back through here too.
      if (!seen_.insert(std::hash<std::string>{}(key)).second) continue;
      ++captured_;
      std::uint16_t port = ntohs(udp->source);
      Peer& peer = peers_[port];
      peer.address.sin_family = AF_INET;
      peer.address.sin_addr.s_addr = ip->saddr;
      peer.address.sin_port = udp->source;
      note(peer, payload);
      pool_.push_back({port, std::move(payload)});
      if (pool_.size() > 4000) pool_.pop_front();
    }
  }

  // One round: `count` datagrams of each kind.
  void send_round(int count) {
    for (int i = 0; i < count; ++i) {
      if (wanted("random")) send_stranger("random", random_bytes(1 + pick(1500)));
      if (wanted("rtp_forged")) send_forged();
      send_replays();
      if (wanted("stun_bad_mi")) send_stun();
      if (wanted("dtls_hello")) send_stranger("dtls_hello", client_hello());
      if (wanted("dtls_appdata")) send_dtls_appdata();
      if (wanted("oversized")) {
        Bytes big = random_bytes(2001 + pick(63000));
        if (pick(3) == 0) {
          big[0] = 0x80;
          big[1] = 96;
        }
        send_stranger("oversized", big);
      }
    }
  }

  void print() const {
    std::string line = "{\"sent\":{";
    bool first = true;
    for (const char* kind : {"random", "rtp_forged", "replay_peer", "replay_other", "stun_bad_mi", "dtls_hello", "dtls_appdata", "oversized"}) {
      auto it = sent_.find(kind);
      line += (first ? "\"" : ",\"") + std::string(kind) + "\":" + std::to_string(it == sent_.end() ? 0 : it->second);
      first = false;
    }
    line += "},\"captured\":" + std::to_string(captured_) + ",\"peers\":" + std::to_string(peers_.size()) + "}";
    std::printf("%s\n", line.c_str());
  }

 private:
  struct Captured {
    std::uint16_t port;
    Bytes payload;
  };

  bool wanted(const std::string& kind) const { return kinds_.empty() || kinds_.count(kind) != 0; }

  std::uint32_t pick(std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random_); }

  Bytes random_bytes(std::size_t size) {
    Bytes b(size);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random_());
    return b;
  }

  static void note(Peer& peer, const Bytes& p) {
    if (p.size() >= 12 && (p[0] & 0xC0) == 0x80) {
      std::uint8_t type = p[1];
      std::uint32_t ssrc = static_cast<std::uint32_t>(p[type >= 200 && type <= 206 ? 4 : 8]) << 24 |
                           static_cast<std::uint32_t>(p[type >= 200 && type <= 206 ? 5 : 9]) << 16 |
                           static_cast<std::uint32_t>(p[type >= 200 && type <= 206 ? 6 : 10]) << 8 |
                           p[type >= 200 && type <= 206 ? 7 : 11];
      if (peer.ssrcs.size() < 32) peer.ssrcs.insert(ssrc);
      return;
    }
    // A Binding request: its USERNAME attribute.
    if (p.size() >= 20 && p[0] == 0x00 && p[1] == 0x01) {
      std::size_t at = 20;
      while (at + 4 <= p.size()) {
        std::uint16_t type = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
        std::uint16_t length = static_cast<std::uint16_t>(p[at + 2] << 8 | p[at + 3]);
        if (at + 4 + length > p.size()) break;
        if (type == 0x0006) peer.username.assign(p.begin() + static_cast<long>(at) + 4, p.begin() + static_cast<long>(at) + 4 + length);
        at += 4 + ((length + 3u) & ~3u);
      }
    }
  }

  const Peer* any_peer() {
    if (peers_.empty()) return nullptr;
    auto it = peers_.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(peers_.size())));
    return &it->second;
  }

  void count(const char* kind) { ++sent_[kind]; }

  void send_stranger(const char* kind, const Bytes& payload) {
    int fd = strangers_[pick(static_cast<std::uint32_t>(strangers_.size()))];
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) >= 0) count(kind);
  }

  // Sends `payload` with `from` as its source address and port (the checksum left out, as
  // IPv4 allows).
  void send_as(const char* kind, const sockaddr_in& from, const Bytes& payload) {
    if (payload.size() > 65000) return;
    Bytes packet(28 + payload.size());
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    put16(packet, 4, static_cast<std::uint16_t>(random_()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    std::memcpy(&packet[12], &from.sin_addr.s_addr, 4);
    std::memcpy(&packet[16], &target_.sin_addr.s_addr, 4);
    std::memcpy(&packet[20], &from.sin_port, 2);
    std::memcpy(&packet[22], &target_.sin_port, 2);
    put16(packet, 24, static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(&packet[28], payload.data(), payload.size());
    if (sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) >= 0) count(kind);
  }

  void send_forged() {
    const Peer* peer = any_peer();
    if (!peer) return;
    bool rtcp = pick(4) == 0;
    Bytes p;
    if (rtcp) {
      // A receiver report header, then SRTCP's E flag and index, then the tag.
      p = random_bytes(8 + 24 + 4 + 10);
      p[0] = 0x81;
      p[1] = 201;
      put16(p, 2, 7);
      p[8 + 24] |= 0x80;
    } else {
      p = random_bytes(12 + 40 + pick(1000) + 10);
      p[0] = 0x80;
      p[1] = static_cast<std::uint8_t>((pick(2) ? 0x80 : 0) | (96 + pick(32)));
    }
    std::uint32_t ssrc = static_cast<std::uint32_t>(random_());
    if (!peer->ssrcs.empty() && pick(4) != 0) {
      auto it = peer->ssrcs.begin();
      std::advance(it, pick(static_cast<std::uint32_t>(peer->ssrcs.size())));
      ssrc = *it;
    }
    put32(p, rtcp ? 4 : 8, ssrc);
    send_as("rtp_forged", peer->address, p);
  }

  void send_replays() {
    if (pool_.empty()) return;
    // Half of them the latest datagrams (inside any replay window), half older ones.
    const Captured& recent = pool_[pool_.size() - 1 - pick(static_cast<std::uint32_t>(std::min<std::size_t>(pool_.size(), 16)))];
    const Captured& any = pool_[pick(static_cast<std::uint32_t>(pool_.size()))];
    const Captured& chosen = pick(2) ? recent : any;
    if (wanted("replay_peer")) send_as("replay_peer", peers_[chosen.port].address, chosen.payload);
    if (wanted("replay_other")) send_stranger("replay_other", pool_[pick(static_cast<std::uint32_t>(pool_.size()))].payload);
  }

  void send_stun() {
    const Peer* peer = any_peer();
    std::string username = peer && !peer->username.empty() ? peer->username : "stranger:nobody";
    Bytes p(20);
    put16(p, 0, 0x0001);
    put32(p, 4, 0x2112A442u);
    for (int i = 8; i < 20; ++i) p[i] = static_cast<std::uint8_t>(random_());
    auto attribute = [&](std::uint16_t type, const Bytes& value) {
      append16(p, type);
      append16(p, static_cast<std::uint16_t>(value.size()));
      p.insert(p.end(), value.begin(), value.end());
      while (p.size() % 4) p.push_back(0);
    };
    attribute(0x0006, Bytes(username.begin(), username.end()));
    attribute(0x0024, {0x6E, 0x00, 0x1E, 0xFF});  // PRIORITY
    Bytes tie(8);
    for (auto& byte : tie) byte = static_cast<std::uint8_t>(random_());
    attribute(pick(2) ? 0x802A : 0x8029, tie);  // ICE-CONTROLLING / ICE-CONTROLLED
    if (pick(2)) attribute(0x0025, {});        // USE-CANDIDATE
    attribute(0x0008, random_bytes(20));       // MESSAGE-INTEGRITY, wrong
    // FINGERPRINT over everything before it, with the length already counting it.
    put16(p, 2, static_cast<std::uint16_t>(p.size() - 20 + 8));
    std::uint32_t fingerprint = crc32(p.data(), p.size()) ^ 0x5354554Eu;
    Bytes value(4);
    put32(value, 0, fingerprint);
    attribute(0x8028, value);
    if (peer && pick(2)) {
      send_as("stun_bad_mi", peer->address, p);
    } else {
      send_stranger("stun_bad_mi", p);
    }
  }

  Bytes client_hello() {
    Bytes body;
    append16(body, 0xFEFD);
    Bytes random = random_bytes(32);
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(0);  // session id
    body.push_back(0);  // cookie
    append16(body, 4);
    append16(body, 0xC02B);
    append16(body, 0xC02F);
    body.push_back(1);
    body.push_back(0);
    // use_srtp (SRTP_AES128_CM_SHA1_80) and supported_groups (x25519, P-256).
    Bytes extensions = {0x00, 0x0E, 0x00, 0x05, 0x00, 0x02, 0x00, 0x01, 0x00,
                        0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x1D, 0x00, 0x17};
    append16(body, static_cast<std::uint16_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());

    Bytes record(13 + 12 + body.size());
    record[0] = 22;
    put16(record, 1, 0xFEFF);
    put16(record, 5, 0);
    put32(record, 7, hello_sequence_++);
    put16(record, 11, static_cast<std::uint16_t>(12 + body.size()));
    record[13] = 1;  // ClientHello
    std::uint32_t length = static_cast<std::uint32_t>(body.size());
    record[14] = static_cast<std::uint8_t>(length >> 16);
    put16(record, 15, static_cast<std::uint16_t>(length));
    // message_seq 0, fragment_offset 0, fragment_length = length
    record[22] = static_cast<std::uint8_t>(length >> 16);
    put16(record, 23, static_cast<std::uint16_t>(length));
    std::copy(body.begin(), body.end(), record.begin() + 25);
    return record;
  }

  void send_dtls_appdata() {
    const Peer* peer = any_peer();
    if (!peer) return;
    Bytes p = random_bytes(13 + 16 + pick(200));
    p[0] = 23;
    put16(p, 1, 0xFEFD);
    put16(p, 3, 1);
    put16(p, 11, static_cast<std::uint16_t>(p.size() - 13));
    send_as("dtls_appdata", peer->address, p);
  }

  sockaddr_in target_;
  std::mt19937 random_;
  std::set<std::string> kinds_;
  int capture_ = -1;
  int raw_ = -1;
  std::vector<int> strangers_;
  std::map<std::uint16_t, Peer> peers_;
  std::deque<Captured> pool_;
  std::unordered_set<std::size_t> seen_;
  std::map<std::string, long> sent_;
  long captured_ = 0;
  std::uint32_t hello_sequence_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: hostile_flood <ip> <port> <milliseconds> <datagrams per second per kind> [<kind>,...]\n");
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
    std::fprintf(stderr, "error address %s\n", argv[1]);
    return 1;
  }
  target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  const auto duration = std::chrono::milliseconds(std::atol(argv[3]));
  const long rate = std::atol(argv[4]);

  std::set<std::string> kinds;
  if (argc == 6) {
    std::string list = argv[5];
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) kinds.insert(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  Flood flood(target, static_cast<std::uint32_t>(std::random_device{}()), std::move(kinds));
  flood.open();
  // Rounds every 10 ms; the first half second only watches, so replays have a pool.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start;
  long due = 0;
  long sent_rounds = 0;
  while (Clock::now() - start < duration) {
    flood.watch();
    auto elapsed = Clock::now() - start;
    if (elapsed >= std::chrono::milliseconds(500)) {
      due = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - std::chrono::milliseconds(500)).count() * rate / 1000);
      if (due > sent_rounds) {
        flood.send_round(static_cast<int>(due - sent_rounds));
        sent_rounds = due;
      }
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  flood.watch();
  flood.print();
  return 0;
}
