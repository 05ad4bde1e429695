// Cost per packet of the receive path as the SFU loop runs it: classify the datagram, find its
// connection among 100 (the first whose accepts_datagram holds), feed it the SRTP packet; beside
// a bare OpenSSL AES-128-GCM decryption of the same packets. Also counts heap allocations over
// 10,000 packets once warm. Prints figures; asserts nothing.
//
//   receive_path_bench
//   valgrind --tool=callgrind --collect-atstart=no receive_path_bench
//     (one dump per step, callgrind.out.<pid>.<n>; divide its total by the packets printed)
//
// The connections come up in-process on a fake clock, audio and video only: no data channel,
// so usrsctp never runs. The browser side's SRTP keys come from DTLS itself: this program
// wraps SSL_export_keying_material (the executable's definition wins over libssl's) and keeps
// what each handshake exported.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "engine/connection_state.h"
#include "engine/dtls/certificate.h"
#include "engine/engine_connection.h"
#include "sfu/owner_index.h"
#include "sfu/state.h"
#include "engine/sdp/session_description.h"
#include "engine/srtp/srtp_context.h"
#include "engine/core/datagram.h"
#include "engine/transport/transport_stack.h"
#include "tests/tools/exported_keying_material.h"

using vorn::bench::counting_allocations;
using vorn::bench::operator_new_calls;

// ---- OpenSSL's allocations, counted beside operator new's --------------------------------------

namespace {
std::atomic<uint64_t> g_crypto_calls{0};

void* crypto_malloc(size_t n, const char*, int) {
  if (counting_allocations.load(std::memory_order_relaxed)) g_crypto_calls.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* crypto_realloc(void* p, size_t n, const char*, int) {
  if (counting_allocations.load(std::memory_order_relaxed)) g_crypto_calls.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void crypto_free(void* p, const char*, int) { std::free(p); }
}  // namespace

// ---- the decrypted packet the owner keeps, to check it really decrypted --------------------------
// Explicit instantiation may name private members; this reads TransportStack::scratch_ without
// a test hook in the engine.

namespace vorn::engine {
namespace bench_access {
Bytes& scratch_of(transport::TransportStack& stack);
template <Bytes transport::TransportStack::*Member>
struct Scratch {
  friend Bytes& scratch_of(transport::TransportStack& stack) { return stack.*Member; }
};
template struct Scratch<&transport::TransportStack::scratch_>;
}  // namespace bench_access
}  // namespace vorn::engine

namespace {

using namespace vorn::engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t CONNECTIONS = 100;
constexpr size_t RTP_SIZE = 1200;  // header 12 + payload 1188, then the 16-byte tag
constexpr size_t RTP_HEADER = 12;
constexpr uint32_t SSRC = 0x1234abcd;
constexpr size_t RING = 256;       // packets protected ahead of each timed batch (~310 KB)
constexpr size_t BATCHES = 1500;   // rounds; each step times one batch per round (384,000 packets)

bool under_valgrind = false;  // set first thing in main

Instant& fake_now() {
  static Instant now = Instant{} + 1h;
  return now;
}

// ---- bringing pairs up ---------------------------------------------------------------------

struct Peer {
  EngineConnection* connection;
  SocketAddr address;
  Instant wake = Instant::max();
  bool established = false;
};

struct Flight {
  Instant due;
  bool to_sfu;
  Bytes data;
};

struct Pair {
  EngineConnection browser;
  EngineConnection sfu;
  SocketAddr browser_address;
  // The browser side's SRTP master key and salt (what it protects with).
  Bytes browser_key, browser_salt;
};

const SocketAddr SFU_ADDRESS{IpAddr::v4(127, 0, 0, 1), 3478};

bool drain(Peer& side, bool from_sfu, std::deque<Flight>& net) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto out = side.connection->next_output();
    if (!out) return false;
    if (auto* wake = std::get_if<WakeAt>(&*out)) {
      side.wake = wake->time;
      return true;
    }
    if (auto* datagram = std::get_if<SendDatagram>(&*out)) {
      net.push_back({fake_now() + 1ms, !from_sfu, std::move(datagram->data)});
      continue;
    }
    if (std::holds_alternative<ConnectionEstablished>(std::get<EngineEvent>(*out))) side.established = true;
  }
  return false;
}

// Offer (audio, video) from the browser side, answer from the SFU side, then ICE and DTLS until
// both report the connection established. False when it never comes up.
bool bring_up(Pair& pair, size_t index) {
  if (!pair.browser.add_host_candidate(pair.browser_address.ip, pair.browser_address.port, Transport::Udp) ||
      !pair.sfu.add_host_candidate(SFU_ADDRESS.ip, SFU_ADDRESS.port, Transport::Udp))
    return false;
  ChangeSet changes = pair.browser.open_changes();
  pair.browser.add_send_media(changes, MediaKind::Audio, Direction::SendRecv, "s", std::nullopt, {});
  pair.browser.add_send_media(changes, MediaKind::Video, Direction::SendRecv, "s", std::nullopt, {});
  auto offer = pair.browser.make_offer(std::move(changes));
  if (!offer) return false;
  auto parsed_offer = parse_description(offer->first.to_sdp_string());
  if (!parsed_offer) return false;
  auto answer = pair.sfu.answer_offer(*parsed_offer);
  if (!answer) return false;
  auto parsed_answer = parse_description(answer->to_sdp_string());
  if (!parsed_answer || !pair.browser.complete_offer(std::move(offer->second), *parsed_answer)) return false;

  exported_material().clear();
  Peer browser{&pair.browser, pair.browser_address};
  Peer sfu{&pair.sfu, SFU_ADDRESS};
  std::deque<Flight> net;
  const Instant end = fake_now() + 20s;
  while (!(browser.established && sfu.established)) {
    if (fake_now() > end || !drain(browser, false, net) || !drain(sfu, true, net)) return false;
    Instant next = std::min(browser.wake, sfu.wake);
    for (const auto& f : net) next = std::min(next, f.due);
    if (next > fake_now()) fake_now() = next;
    for (auto it = net.begin(); it != net.end();) {
      if (it->due > fake_now()) {
        ++it;
        continue;
      }
      Flight f = std::move(*it);
      it = net.erase(it);
      Peer& to = f.to_sfu ? sfu : browser;
      const SocketAddr source = f.to_sfu ? browser.address : SFU_ADDRESS;
      auto contents = parse_datagram(f.data);
      if (!contents) continue;
      Receive input{fake_now(), Transport::Udp, source, to.address, *contents};
      if (to.connection->accepts_datagram(input)) (void)to.connection->feed_datagram(input);
    }
    for (Peer* side : {&browser, &sfu}) {
      if (side->wake <= fake_now()) {
        (void)side->connection->feed_timeout(fake_now());
        side->wake = Instant::max();
      }
    }
  }
  // Both ends of the handshake export the same material (RFC 5764 §4.2): client key, server
  // key, client salt, server salt.
  const auto& material = exported_material();
  const size_t key = srtp::MASTER_KEY_LEN, salt = srtp::master_salt_len(srtp::SrtpProfile::AeadAes128Gcm);
  if (material.size() != 2 || material[0] != material[1] || material[0].size() != 2 * (key + salt)) {
    std::fprintf(stderr, "pair %zu: %zu exports, %zu bytes: not AEAD_AES_128_GCM?\n", index, material.size(),
                 material.empty() ? size_t{0} : material[0].size());
    return false;
  }
  const auto& role = pair.browser.state().transport.dtls_role;
  const bool browser_is_client = role && *role == DtlsRole::Client;
  const uint8_t* m = material[0].data();
  const size_t key_at = browser_is_client ? 0 : key;
  const size_t salt_at = 2 * key + (browser_is_client ? 0 : salt);
  pair.browser_key.assign(m + key_at, m + key_at + key);
  pair.browser_salt.assign(m + salt_at, m + salt_at + salt);
  return true;
}

// ---- packets -------------------------------------------------------------------------------

// A stream of one SSRC, protected on the sending side with its own SRTP context: a ring of
// packets refilled with the next sequence numbers before every timed batch.
class Stream {
 public:
  Stream(const Bytes& key, const Bytes& salt)
      : sender_(*srtp::SrtpContext::create(srtp::SrtpProfile::AeadAes128Gcm, key, salt)),
        ring_(RING, Bytes(RTP_SIZE + 16)),
        rocs_(RING) {
    plain_.resize(RTP_SIZE);
    for (size_t i = RTP_HEADER; i < RTP_SIZE; ++i) plain_[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  // A step that feeds no receiver (`advance` false) gets the same indices again; one that does
  // gets the next ones, so that its receiver never sees a jump it cannot place (RFC 3711 §3.3.1).
  void refill(bool advance = true) {
    if (!advance) index_ = base_;
    base_ = index_;
    for (size_t i = 0; i < RING; ++i) {
      const uint16_t seq = static_cast<uint16_t>(index_);
      plain_[0] = 0x80;
      plain_[1] = 96;
      store_be16(plain_, 2, seq);
      store_be32(plain_, 4, static_cast<uint32_t>(index_ * 3000));
      store_be32(plain_, 8, SSRC);
      auto n = sender_.protect_rtp(plain_, ring_[i]);
      if (!n || *n != ring_[i].size()) std::abort();
      rocs_[i] = static_cast<uint32_t>(index_ >> 16);
      ++index_;
    }
  }
  const Bytes& packet(size_t i) const { return ring_[i]; }
  uint32_t roc(size_t i) const { return rocs_[i]; }
  const Bytes& plain() const { return plain_; }

 private:
  srtp::SrtpContext sender_;
  std::vector<Bytes> ring_;
  std::vector<uint32_t> rocs_;
  Bytes plain_;
  uint64_t index_ = 1000;
  uint64_t base_ = 1000;
};

// ---- steps ---------------------------------------------------------------------------------

struct Figure {
  std::string name;
  double ns_per_packet = 0;  // median over rounds
  double ns_min = 0;
  double ratio_to_bare = 0;  // median over rounds of this step's time over bare decryption's
  uint64_t packets = 0;
  uint64_t failures = 0;
};

// One measured step: a pass over the ring of `stream` (returns its failures). `advance` when
// the step feeds a receiver, which then needs fresh indices every pass.
struct Step {
  std::string name;
  Stream* stream;
  bool advance;
  std::function<uint64_t()> batch;
};

double timed_batch(Step& step, uint64_t& failures) {
  step.stream->refill(step.advance);
  fake_now() += 5ms;
  CALLGRIND_TOGGLE_COLLECT;
  const auto start = Clock::now();
  failures += step.batch();
  const auto stop = Clock::now();
  CALLGRIND_TOGGLE_COLLECT;
  return std::chrono::duration<double, std::nano>(stop - start).count() / RING;
}

// Natively the steps take turns, one batch each per round, so that the shared machine's slow
// spells hit all of them alike; ratios are taken within a round. Under callgrind each step
// runs on its own and its counts are dumped separately, named after it.
std::vector<Figure> measure(std::vector<Step>& steps, size_t bare_step) {
  const size_t rounds = under_valgrind ? 40 : BATCHES;
  std::vector<std::vector<double>> times(steps.size());
  std::vector<uint64_t> failures(steps.size(), 0);
  for (auto& step : steps)
    for (size_t warm = 0; warm < 4; ++warm) {
      step.stream->refill(step.advance);
      (void)step.batch();
    }
  if (under_valgrind) {
    for (size_t i = 0; i < steps.size(); ++i) {
      for (size_t r = 0; r < rounds; ++r) times[i].push_back(timed_batch(steps[i], failures[i]));
      CALLGRIND_DUMP_STATS_AT(steps[i].name.c_str());
    }
  } else {
    for (size_t r = 0; r < rounds; ++r)
      for (size_t i = 0; i < steps.size(); ++i) times[i].push_back(timed_batch(steps[i], failures[i]));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<Figure> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<double> ratios;
    for (size_t r = 0; r < rounds; ++r) ratios.push_back(times[i][r] / times[bare_step][r]);
    out.push_back({steps[i].name, median(times[i]), *std::min_element(times[i].begin(), times[i].end()),
                   median(ratios), rounds * RING, failures[i]});
  }
  return out;
}

// The same ring through the same step, counting allocations over `packets` after warm-up.
std::pair<uint64_t, uint64_t> count_allocations(Stream& stream, bool advance, const std::function<uint64_t()>& batch,
                                                size_t packets) {
  for (size_t warm = 0; warm < 4; ++warm) {
    stream.refill(advance);
    (void)batch();
  }
  operator_new_calls = 0;
  g_crypto_calls = 0;
  for (size_t done = 0; done < packets; done += RING) {
    stream.refill(advance);
    counting_allocations = true;
    (void)batch();
    counting_allocations = false;
  }
  return {operator_new_calls.load(), g_crypto_calls.load()};
}

// A bare AES-128-GCM decryption as RFC 7714 lays the packet out, on one preallocated context.
class BareGcm {
 public:
  BareGcm(const Bytes& master_key, const Bytes& master_salt) : ctx_(EVP_CIPHER_CTX_new()) {
    uint8_t key[16];
    if (!srtp::derive_session_key(master_key, master_salt, 0, key) ||
        !srtp::derive_session_key(master_key, master_salt, 2, salt_) ||
        EVP_DecryptInit_ex2(ctx_, EVP_aes_128_gcm(), key, nullptr, nullptr) != 1)
      std::abort();
    out_.resize(2048);
  }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx_); }
  BareGcm(const BareGcm&) = delete;
  BareGcm& operator=(const BareGcm&) = delete;

  bool open(const Bytes& packet, uint32_t roc) {
    const uint8_t* p = packet.data();
    const size_t payload = packet.size() - RTP_HEADER - 16;
    uint8_t iv[12] = {0, 0, p[8], p[9], p[10], p[11], uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8),
                      uint8_t(roc), p[2], p[3]};
    for (int i = 0; i < 12; ++i) iv[i] ^= salt_[i];
    int n = 0;
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx_, nullptr, &n, p, RTP_HEADER) == 1 &&
           EVP_DecryptUpdate(ctx_, out_.data() + RTP_HEADER, &n, p + RTP_HEADER, static_cast<int>(payload)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(p + RTP_HEADER + payload)) ==
               1 &&
           EVP_DecryptFinal_ex(ctx_, out_.data() + RTP_HEADER + payload, &n) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  uint8_t salt_[12] = {};
  Bytes out_;
};

// Asking every connection in turn, the first that accepts wins.
EngineConnection* find_owner(std::vector<Pair>& pairs, const Receive& input) {
  for (Pair& p : pairs)
    if (p.sfu.accepts_datagram(input)) return &p.sfu;
  return nullptr;
}

EngineConnection* walk_clients(std::vector<vorn::sfu::Client>& clients, const Receive& input) {
  for (vorn::sfu::Client& c : clients)
    if (c.connection.accepts_datagram(input)) return &c.connection;
  return nullptr;
}

}  // namespace

int main() {
  // Before anything touches OpenSSL, or it refuses.
  const bool crypto_hooked = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
  under_valgrind = RUNNING_ON_VALGRIND;

  std::printf("receive path: %zu connections, %zu-byte RTP (%zu-byte SRTP, AEAD_AES_128_GCM), one SSRC%s\n",
              CONNECTIONS, RTP_SIZE, RTP_SIZE + 16, under_valgrind ? ", under valgrind" : "");
  const auto setup_start = Clock::now();
  SeededRandom cert_random_a(1), cert_random_b(2);
  auto browser_cert = std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(cert_random_a, 1'800'000'000));
  auto sfu_cert = std::make_shared<const dtls::Certificate>(dtls::Certificate::generate(cert_random_b, 1'800'000'000));

  std::vector<Pair> pairs;
  pairs.reserve(CONNECTIONS);
  counting_allocations = true;  // the setup allocates plenty: proof that both counters see allocations
  for (size_t i = 0; i < CONNECTIONS; ++i) {
    EngineConfig browser_config = engine_defaults();
    browser_config.random = std::make_shared<SeededRandom>(10 + i);
    EngineConfig sfu_config = engine_defaults();
    sfu_config.random = std::make_shared<SeededRandom>(100000 + i);
    const SocketAddr browser_address{IpAddr::v4(10, 1, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(1 + i % 200)),
                                     static_cast<uint16_t>(50000 + i)};
    pairs.push_back(Pair{EngineConnection::build_with_certificate(browser_config, browser_cert),
                         EngineConnection::build_with_certificate(sfu_config, sfu_cert), browser_address, {}, {}});
    if (!bring_up(pairs.back(), i)) {
      std::fprintf(stderr, "pair %zu did not come up\n", i);
      return 1;
    }
  }
  counting_allocations = false;
  std::printf("setup: %zu pairs connected in %.0f ms (real time); %llu operator new, %llu OpenSSL allocations\n\n",
              CONNECTIONS, std::chrono::duration<double, std::milli>(Clock::now() - setup_start).count(),
              static_cast<unsigned long long>(operator_new_calls.load()), static_cast<unsigned long long>(g_crypto_calls.load()));

  struct Allocs {
    std::string name;
    uint64_t news, cryptos;
  };
  std::vector<Allocs> allocs;
  constexpr size_t ALLOC_PACKETS = 10'240;  // 40 rings

  // The owners: one in the middle of the list, one at its end. Each has its own stream, since
  // a replay window accepts every index once.
  const size_t middle = CONNECTIONS / 2 - 1, end = CONNECTIONS - 1;
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t owner : {middle, end}) {
    Pair& pair = pairs[owner];
    streams.push_back(std::make_unique<Stream>(pair.browser_key, pair.browser_salt));
    Stream& stream = *streams.back();
    // The owner must really decrypt these packets, not drop them as forged.
    stream.refill();
    auto contents = parse_datagram(stream.packet(0));
    Receive input{fake_now(), Transport::Udp, pair.browser_address, SFU_ADDRESS, *contents};
    if (find_owner(pairs, input) != &pair.sfu || !pair.sfu.feed_datagram(input)) {
      std::fprintf(stderr, "owner %zu not found or refused\n", owner);
      return 1;
    }
    Bytes& scratch = bench_access::scratch_of(*pair.sfu.state().stack);
    if (!std::equal(stream.plain().begin() + RTP_HEADER, stream.plain().end(), scratch.begin() + RTP_HEADER)) {
      std::fprintf(stderr, "owner %zu did not decrypt the packet\n", owner);
      return 1;
    }
  }
  Stream& end_stream = *streams[1];
  Pair& end_pair = pairs[end];

  // From here on the SFU sides live in a client list, as in the SFU loop, which finds owners
  // through its index of accepted sources.
  std::vector<vorn::sfu::Client> clients;
  clients.reserve(CONNECTIONS);
  for (size_t i = 0; i < CONNECTIONS; ++i) clients.emplace_back(i, "room", "peer", std::move(pairs[i].sfu));
  vorn::sfu::OwnerIndex owners;
  const uint64_t generation = 1;

  std::vector<Step> steps;
  auto add = [&](std::string name, Stream& stream, bool advance, std::function<uint64_t(const Bytes&, size_t)> one) {
    steps.push_back({std::move(name), &stream, advance, [&stream, one = std::move(one)] {
                       uint64_t failures = 0;
                       for (size_t i = 0; i < RING; ++i) failures += one(stream.packet(i), i);
                       return failures;
                     }});
  };

  BareGcm bare_gcm(end_pair.browser_key, end_pair.browser_salt);
  add("bare EVP AES-128-GCM decrypt", end_stream, false,
      [&](const Bytes& p, size_t i) -> uint64_t { return bare_gcm.open(p, end_stream.roc(i)) ? 0 : 1; });
  add("parse_datagram", end_stream, false, [&](const Bytes& p, size_t) -> uint64_t {
    auto c = parse_datagram(p);
    return c && c->kind == DatagramKind::Rtp ? 0 : 1;
  });
  // Its own keys and stream: the owners' receive contexts must see their indices unbroken.
  const Bytes own_key(16, 0x5a), own_salt(12, 0xa5);
  streams.push_back(std::make_unique<Stream>(own_key, own_salt));
  Stream& own_stream = *streams.back();
  auto own_ctx = *srtp::SrtpContext::create(srtp::SrtpProfile::AeadAes128Gcm, own_key, own_salt);
  Bytes own_out(2048);
  add("SrtpContext::unprotect_rtp", own_stream, true,
      [&](const Bytes& p, size_t) -> uint64_t { return own_ctx.unprotect_rtp(p, own_out) ? 0 : 1; });

  for (size_t k = 0; k < 2; ++k) {
    const size_t owner = k == 0 ? middle : end;
    Pair& pair = pairs[owner];
    EngineConnection& sfu = clients[owner].connection;
    Stream& stream = *streams[k];
    const std::string where = k == 0 ? "middle" : "end";
    add("owner search, walking the list, owner at " + where + " (" + std::to_string(owner + 1) + "/100)", stream,
        false, [&clients, &pair, &sfu](const Bytes& p, size_t) -> uint64_t {
          auto c = parse_datagram(p);
          Receive input{fake_now(), Transport::Udp, pair.browser_address, SFU_ADDRESS, *c};
          return walk_clients(clients, input) == &sfu ? 0 : 1;
        });
    add("owner search, index, owner at " + where + " (" + std::to_string(owner + 1) + "/100)", stream, false,
        [&clients, &owners, &pair, &sfu](const Bytes& p, size_t) -> uint64_t {
          auto c = parse_datagram(p);
          Receive input{fake_now(), Transport::Udp, pair.browser_address, SFU_ADDRESS, *c};
          vorn::sfu::Client* found = owners.find(clients, generation, input);
          return found && &found->connection == &sfu ? 0 : 1;
        });
    add("feed_datagram alone (" + where + " owner)", stream, true, [&pair, &sfu](const Bytes& p, size_t) -> uint64_t {
      auto c = parse_datagram(p);
      Receive input{fake_now(), Transport::Udp, pair.browser_address, SFU_ADDRESS, *c};
      return sfu.feed_datagram(input) ? 0 : 1;
    });
    add("FULL: parse + index search + feed, owner at " + where, stream, true,
        [&clients, &owners, &pair](const Bytes& p, size_t) -> uint64_t {
          auto c = parse_datagram(p);
          if (!c) return 1;
          Receive input{fake_now(), Transport::Udp, pair.browser_address, SFU_ADDRESS, *c};
          vorn::sfu::Client* to = owners.find(clients, generation, input);
          if (!to) return 1;
          return to->connection.feed_datagram(input) ? 0 : 1;
        });
  }

  std::vector<Figure> figures = measure(steps, 0);
  for (auto& step : steps) {
    auto [news, cryptos] = count_allocations(*step.stream, step.advance, step.batch, ALLOC_PACKETS);
    allocs.push_back({step.name, news, cryptos});
  }

  const double bare = figures[0].ns_per_packet;
  std::printf("%-52s %10s %10s %8s %9s %10s\n", "step (rounds interleaved)", "median ns", "min ns", "x bare",
              "failures", "packets");
  for (const auto& f : figures)
    std::printf("%-52s %10.1f %10.1f %8.2f %9llu %10llu\n", f.name.c_str(), f.ns_per_packet, f.ns_min,
                f.ratio_to_bare, static_cast<unsigned long long>(f.failures),
                static_cast<unsigned long long>(f.packets));
  std::printf("\nheap allocations over %zu packets after warm-up (operator new | OpenSSL%s):\n", ALLOC_PACKETS,
              crypto_hooked ? "" : ", NOT HOOKED");
  for (const auto& a : allocs)
    std::printf("  %-52s %8llu | %llu\n", a.name.c_str(), static_cast<unsigned long long>(a.news),
                static_cast<unsigned long long>(a.cryptos));

  std::printf("\nsummary (target: full path <= 1.3x bare decryption; no allocation per datagram)\n");
  for (const auto& f : figures) {
    if (f.name.rfind("FULL", 0) != 0) continue;
    uint64_t n = 0, c = 0;
    for (const auto& a : allocs)
      if (a.name == f.name) n = a.news, c = a.cryptos;
    std::printf("  %-50s %7.1f ns = %.2fx bare (%.1f ns)  %s; allocations %llu  %s\n", f.name.c_str(),
                f.ns_per_packet, f.ratio_to_bare, bare, f.ratio_to_bare <= 1.3 ? "MET" : "NOT MET",
                static_cast<unsigned long long>(n + c), n + c == 0 ? "MET" : "NOT MET");
  }
  return 0;
}
