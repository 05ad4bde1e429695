#include "engine/dtls/dtls_transport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <functional>

#include "engine/core/random.h"
// OpenSSL runs its retransmission timer on gettimeofday: this test program's follows the fake
// clock, on which every Pair runs.
#include "engine/sctp/fake_wall_clock.h"

namespace vorn::engine::dtls {
namespace {

using namespace std::chrono_literals;
using sctp::testing::fake_now;
using srtp::SrtpProfile;

// RSA-2048 key generation takes hundreds of milliseconds: the tests share three identities.
std::shared_ptr<const Certificate> identity(int which) {
  static const auto certificates = [] {
    SeededRandom random(99);
    return std::array{
        std::make_shared<const Certificate>(Certificate::generate(random, 1'800'000'000)),
        std::make_shared<const Certificate>(Certificate::generate(random, 1'800'000'000)),
        std::make_shared<const Certificate>(Certificate::generate(random, 1'800'000'000))};
  }();
  return certificates.at(static_cast<size_t>(which));
}

struct Sent {
  Instant at;
  Bytes data;
};

// Two transports over a fake network on the fake clock: each step jumps to the next delivery or
// wake-up of either side. Loss and reordering come from a seeded generator, so runs repeat.
struct Pair {
  std::unique_ptr<DtlsTransport> client = make(DtlsRole::Client, 0);
  std::unique_ptr<DtlsTransport> server = make(DtlsRole::Server, 1);
  Instant& now = fake_now();  // never goes back: OpenSSL's clock is the same
  Instant start = now;
  SeededRandom random{1};
  uint32_t loss_percent = 0;
  Duration delay = 5ms;
  Duration jitter = 0ms;  // up to this much extra delay per datagram, which reorders them
  // Return true to drop a datagram; sees every datagram before random loss.
  std::function<bool(bool from_client, const Bytes&)> filter;
  // Replaces each datagram sent by the ones the network carries; sees them before `filter`.
  std::function<std::vector<Bytes>(bool from_client, Bytes)> rewrite;
  std::vector<Sent> client_sent, server_sent;
  std::vector<DtlsEvent> client_events, server_events;

  struct InFlight {
    Instant at;
    uint64_t order;
    bool to_server;
    Bytes data;
  };
  std::vector<InFlight> network;
  uint64_t next_order = 0;

  static std::unique_ptr<DtlsTransport> make(DtlsRole role, int id) {
    auto t = DtlsTransport::create(identity(id));
    EXPECT_TRUE(t.has_value());
    (*t)->set_role(role);
    return std::move(*t);
  }

  Pair() {
    client->set_remote_fingerprint(identity(1)->fingerprint());
    server->set_remote_fingerprint(identity(0)->fingerprint());
  }

  void begin() {
    EXPECT_TRUE(server->start(now).has_value());
    EXPECT_TRUE(client->start(now).has_value());
  }

  void pump() {
    for (bool from_client : {true, false}) {
      DtlsTransport& t = from_client ? *client : *server;
      while (auto sent = t.poll_datagram()) {
        std::vector<Bytes> carried;
        if (rewrite)
          carried = rewrite(from_client, std::move(*sent));
        else
          carried.push_back(std::move(*sent));
        for (Bytes& d : carried) {
          (from_client ? client_sent : server_sent).push_back({now, d});
          if (filter && filter(from_client, d)) continue;
          if (random.uniform(100) < loss_percent) continue;
          Duration extra{};
          if (jitter > 0ms)
            extra = std::chrono::microseconds(random.uniform(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(jitter).count())));
          network.push_back({now + delay + extra, next_order++, from_client, std::move(d)});
        }
      }
      while (auto e = t.poll_event()) (from_client ? client_events : server_events).push_back(*e);
    }
  }

  // One step; false when nothing is left to happen.
  bool step() {
    pump();
    std::optional<Instant> next;
    auto consider = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& f : network) consider(f.at);
    consider(client->poll_timeout());
    consider(server->poll_timeout());
    if (!next) return false;
    now = std::max(now, *next);
    std::stable_sort(network.begin(), network.end(), [](const InFlight& a, const InFlight& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    while (!network.empty() && network.front().at <= now) {
      InFlight f = std::move(network.front());
      network.erase(network.begin());
      (f.to_server ? *server : *client).handle_datagram(now, f.data);
      pump();
    }
    client->handle_timeout(now);
    server->handle_timeout(now);
    pump();
    return true;
  }

  bool drive(const std::function<bool()>& done, int max_steps = 2000) {
    for (int i = 0; i < max_steps && !done(); ++i)
      if (!step()) break;
    if (!done()) report();
    return done();
  }

  // What each side saw, for a failing test's log.
  void report() const {
    for (auto [name, events] : {std::pair{"client", &client_events}, std::pair{"server", &server_events}})
      for (const auto& e : *events)
        if (auto* f = std::get_if<DtlsFailed>(&e)) std::printf("%s: %s\n", name, f->error.debug().c_str());
  }

  bool both_connected() const { return client->is_connected() && server->is_connected(); }
  bool either_failed() const {
    return client->state() == DtlsTransport::State::Failed ||
           server->state() == DtlsTransport::State::Failed;
  }
};

template <class T>
std::vector<T> events_of(const std::vector<DtlsEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  return out;
}

TEST(DtlsTransport, HandshakeNegotiatesGcmAndBothSidesExportTheSameKeys) {
  Pair p;
  p.begin();
  ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));

  auto c = events_of<DtlsConnected>(p.client_events);
  auto s = events_of<DtlsConnected>(p.server_events);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(c[0].srtp_profile, SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(s[0].srtp_profile, SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(c[0].local_master_key.size(), 16u);
  EXPECT_EQ(c[0].local_master_salt.size(), 12u);
  EXPECT_EQ(c[0].local_master_key, s[0].remote_master_key);
  EXPECT_EQ(c[0].local_master_salt, s[0].remote_master_salt);
  EXPECT_EQ(c[0].remote_master_key, s[0].local_master_key);
  EXPECT_EQ(c[0].remote_master_salt, s[0].local_master_salt);
  EXPECT_NE(c[0].local_master_key, c[0].remote_master_key);
  // Without loss nothing is left to retransmit once both are connected.
  p.drive([&] { return !p.client->poll_timeout() && !p.server->poll_timeout(); }, 50);
  EXPECT_FALSE(p.client->poll_timeout().has_value());
  EXPECT_FALSE(p.server->poll_timeout().has_value());
}

TEST(DtlsTransport, ApplicationDataFlowsBothWays) {
  Pair p;
  p.begin();
  ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));
  const Bytes to_server(1100, 0xab), to_client = {1, 2, 3};
  ASSERT_TRUE(p.client->send_application_data(to_server).has_value());
  ASSERT_TRUE(p.server->send_application_data(to_client).has_value());
  ASSERT_TRUE(p.drive([&] {
    return !events_of<DtlsApplicationData>(p.server_events).empty() &&
           !events_of<DtlsApplicationData>(p.client_events).empty();
  }));
  EXPECT_EQ(events_of<DtlsApplicationData>(p.server_events).at(0).data, to_server);
  EXPECT_EQ(events_of<DtlsApplicationData>(p.client_events).at(0).data, to_client);
}

TEST(DtlsTransport, RefusesApplicationDataBeforeConnected) {
  Pair p;
  EXPECT_FALSE(p.client->send_application_data(Bytes{1}).has_value());
}

TEST(DtlsTransport, CloseNotifyEndsThePeer) {
  Pair p;
  p.begin();
  ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));
  p.client->close();
  ASSERT_TRUE(p.drive([&] { return !events_of<DtlsClosed>(p.server_events).empty(); }));
  EXPECT_EQ(p.server->state(), DtlsTransport::State::Closed);
  EXPECT_FALSE(p.client->send_application_data(Bytes{1}).has_value());
  EXPECT_FALSE(p.server->send_application_data(Bytes{1}).has_value());
}

TEST(DtlsTransport, FingerprintChecks) {
  struct Case {
    const char* name;
    std::optional<int> client_expects;  // identity the client was told the server has
    std::optional<int> server_expects;
    const char* client_error;  // null: connects
    const char* server_error;
  };
  const Case cases[] = {
      {"server has another certificate", 2, 0, "remote fingerprint no match", nullptr},
      {"client has another certificate", 1, 2, nullptr, "remote fingerprint no match"},
      {"server knows no fingerprint", 1, std::nullopt, nullptr, "no a=fingerprint before dtls"},
      {"client knows no fingerprint", std::nullopt, 0, "no a=fingerprint before dtls", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.client->set_remote_fingerprint(c.client_expects ? std::optional(identity(*c.client_expects)->fingerprint())
                                                      : std::nullopt);
    p.server->set_remote_fingerprint(c.server_expects ? std::optional(identity(*c.server_expects)->fingerprint())
                                                      : std::nullopt);
    p.begin();
    p.drive([&] { return p.either_failed() && p.network.empty(); });
    for (auto [events, expected] : {std::pair{&p.client_events, c.client_error},
                                    std::pair{&p.server_events, c.server_error}}) {
      auto failed = events_of<DtlsFailed>(*events);
      if (expected) {
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].error.detail, expected);
        EXPECT_TRUE(events_of<DtlsConnected>(*events).empty());
      }
    }
    // Whoever refuses its peer never hands out keys; no side gets keys for a refused peer.
    EXPECT_FALSE(p.both_connected());
  }
}

TEST(DtlsTransport, EveryDatagramFitsTheLimitInBothRoles) {
  for (uint32_t loss : {0u, 30u}) {
    SCOPED_TRACE(loss);
    Pair p;
    p.loss_percent = loss;
    p.random = SeededRandom(loss + 3);
    p.begin();
    ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));
    p.client->send_application_data(Bytes(1000, 1));
    p.drive([&] { return false; }, 50);
    size_t largest_client = 0, largest_server = 0;
    for (const Sent& s : p.client_sent) largest_client = std::max(largest_client, s.data.size());
    for (const Sent& s : p.server_sent) largest_server = std::max(largest_server, s.data.size());
    EXPECT_LE(largest_client, DtlsTransport::MAX_DATAGRAM);
    EXPECT_LE(largest_server, DtlsTransport::MAX_DATAGRAM);
    // The 2048-bit chain does not fit one datagram: the limit was actually exercised.
    EXPECT_GT(largest_server, 900u);
    EXPECT_GT(largest_client, 900u);
    std::printf("loss %u%%: largest datagram client %zu, server %zu\n", loss, largest_client,
                largest_server);
  }
}

TEST(DtlsTransport, HandshakeCompletesUnderLossAndReorderingOnTheFakeClock) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Pair p;
    p.random = SeededRandom(seed);
    p.loss_percent = 30;
    p.jitter = 20ms;
    p.begin();
    ASSERT_TRUE(p.drive([&] { return p.both_connected() || p.either_failed(); }, 5000));
    ASSERT_TRUE(p.both_connected());
    auto c = events_of<DtlsConnected>(p.client_events);
    auto s = events_of<DtlsConnected>(p.server_events);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(c[0].local_master_key, s[0].remote_master_key);
    std::printf("seed %llu: connected after %lld ms of fake time, %zu + %zu datagrams\n",
                static_cast<unsigned long long>(seed),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(p.now - p.start).count()),
                p.client_sent.size(), p.server_sent.size());
  }
}

TEST(DtlsTransport, RetransmissionsFollowTheCallersClockWithBackoff) {
  Pair p;
  p.filter = [](bool from_client, const Bytes&) { return from_client; };  // the server hears nothing
  p.begin();
  p.drive([&] { return p.client_sent.size() >= 6; });
  ASSERT_GE(p.client_sent.size(), 6u);
  std::vector<Duration> offsets;
  for (const Sent& s : p.client_sent) offsets.push_back(s.at - p.start);
  const std::vector<Duration> expected = {0s, 1s, 3s, 7s, 15s, 31s};
  EXPECT_EQ(std::vector(offsets.begin(), offsets.begin() + 6), expected);
  // Every retransmission is the same ClientHello in a record with a new sequence number.
  constexpr size_t RECORD_HEADER = 13;
  for (const Sent& s : p.client_sent) {
    ASSERT_EQ(s.data.size(), p.client_sent[0].data.size());
    EXPECT_TRUE(std::equal(s.data.begin() + RECORD_HEADER, s.data.end(),
                           p.client_sent[0].data.begin() + RECORD_HEADER));
  }
  // Nothing happens before the deadline, however often the caller looks.
  const size_t sent = p.client_sent.size();
  const Instant deadline = *p.client->poll_timeout();
  p.client->handle_timeout(deadline - 1ms);
  p.client->handle_timeout(deadline - 1ms);
  EXPECT_FALSE(p.client->poll_datagram().has_value());
  EXPECT_EQ(p.client_sent.size(), sent);

  // A peer that never answers ends the handshake after OpenSSL's retransmission limit, in
  // minutes of the caller's time (the back-off is capped at 30 s), not of the real clock.
  ASSERT_TRUE(p.drive([&] { return p.either_failed(); }));
  auto failed = events_of<DtlsFailed>(p.client_events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].error.detail.find("timeout"), std::string::npos) << failed[0].error.debug();
  EXPECT_LT(p.now - p.start, 10min);
  EXPECT_FALSE(p.client->poll_timeout().has_value());
}

// OpenSSL's timer runs on the wall clock, and it alone decides whether a flight is due: when
// the wall clock has stepped back, our deadline finds nothing due (DTLSv1_handle_timeout 0)
// and the transport waits for what OpenSSL says is left instead of forcing the flight out.
TEST(DtlsTransport, OpenSslsClockDecidesWhenAFlightIsDue) {
  struct StepBack {
    StepBack() { sctp::testing::wall_clock_step() = -400ms; }
    ~StepBack() { sctp::testing::wall_clock_step() = {}; }
  };
  Pair p;
  p.filter = [](bool from_client, const Bytes&) { return from_client; };
  p.begin();
  p.pump();
  ASSERT_EQ(p.client_sent.size(), 1u);
  const Instant deadline = *p.client->poll_timeout();
  EXPECT_EQ(deadline - p.start, 1s);

  StepBack step;
  p.now = deadline;
  p.client->handle_timeout(p.now);
  p.pump();
  EXPECT_EQ(p.client_sent.size(), 1u);
  EXPECT_EQ(p.client->poll_timeout(), deadline + 400ms);
  ASSERT_TRUE(p.drive([&] { return p.client_sent.size() >= 2; }));
  EXPECT_EQ(p.client_sent[1].at, deadline + 400ms);
}

TEST(DtlsTransport, GarbageDatagramsAreDroppedWithoutHarm) {
  Pair p;
  SeededRandom garbage(77);
  auto junk = [&](size_t n, std::optional<uint8_t> first) {
    Bytes b(n);
    garbage.fill(b);
    if (first && n > 0) b[0] = *first;
    // A plausible record header for DTLS 1.2 now and then, so OpenSSL parses further.
    if (n > 13 && garbage.uniform(2) == 0) {
      b[1] = 0xfe;
      b[2] = 0xfd;
      store_be16(b, 11, static_cast<uint16_t>(n - 13));
    }
    return b;
  };
  // Before start the transport ignores input.
  p.server->handle_datagram(p.now, junk(100, 22));
  EXPECT_EQ(p.server->state(), DtlsTransport::State::New);

  p.begin();
  int injected = 0;
  for (int round = 0; round < 400 && !p.both_connected(); ++round) {
    for (int i = 0; i < 20; ++i) {
      const uint8_t first = static_cast<uint8_t>(20 + garbage.uniform(4));
      p.server->handle_datagram(p.now, junk(garbage.uniform(1300), first));
      p.client->handle_datagram(p.now, junk(garbage.uniform(1300), first));
      ++injected;
    }
    p.pump();
    if (!p.step()) break;
  }
  EXPECT_TRUE(p.both_connected()) << "after " << injected << " garbage datagrams";
  EXPECT_GT(injected, 40);
  // After the handshake too: garbage is dropped, the session keeps working.
  for (int i = 0; i < 200; ++i) {
    p.client->handle_datagram(p.now, junk(garbage.uniform(1500), static_cast<uint8_t>(20 + garbage.uniform(4))));
    p.server->handle_datagram(p.now, junk(garbage.uniform(1500), static_cast<uint8_t>(20 + garbage.uniform(4))));
  }
  p.client->handle_datagram(p.now, {});
  EXPECT_TRUE(p.both_connected());
  ASSERT_TRUE(p.client->send_application_data(Bytes{9, 9}).has_value());
  ASSERT_TRUE(p.drive([&] { return !events_of<DtlsApplicationData>(p.server_events).empty(); }));
}

// Records of the session's epoch that do not authenticate (anyone may send them under the peer's
// address) are dropped (RFC 6347 §4.1.2.7); the session goes on.
TEST(DtlsTransport, ForgedRecordsOfTheSessionEpochAreDropped) {
  Pair p;
  p.begin();
  ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));
  SeededRandom forger(5);
  for (int i = 0; i < 300; ++i) {
    Bytes record(13 + 16 + forger.uniform(200));
    forger.fill(record);
    record[0] = 23;  // application data
    store_be16(record, 1, 0xfefd);
    store_be16(record, 3, 1);  // epoch 1
    store_be16(record, 11, static_cast<uint16_t>(record.size() - 13));
    p.server->handle_datagram(p.now, record);
    p.client->handle_datagram(p.now, record);
    p.pump();
    auto failure = [](const std::vector<DtlsEvent>& events) {
      const auto failed = events_of<DtlsFailed>(events);
      return failed.empty() ? std::string("-") : failed[0].error.detail;
    };
    ASSERT_TRUE(p.both_connected()) << "after " << i + 1 << " forged records: server " << failure(p.server_events)
                                    << ", client " << failure(p.client_events);
  }
  ASSERT_TRUE(p.client->send_application_data(Bytes{7}).has_value());
  ASSERT_TRUE(p.drive([&] { return !events_of<DtlsApplicationData>(p.server_events).empty(); }));
}

// Sends the client's first ClientHello as two fragments in two datagrams, as Chromium sends its
// own, and renumbers the client's later epoch-0 records so that record sequence numbers stay
// unique (epoch-0 records carry no MAC, so this is invisible to the server).
struct ClientHelloSplitter {
  bool split = false;

  static uint64_t load_be48(ByteView b, size_t at) {
    return (uint64_t{load_be16(b, at)} << 32) | load_be32(b, at + 2);
  }
  static void store_be48(std::span<uint8_t> b, size_t at, uint64_t v) {
    store_be16(b, at, static_cast<uint16_t>(v >> 32));
    store_be32(b, at + 2, static_cast<uint32_t>(v));
  }

  std::vector<Bytes> operator()(bool from_client, Bytes d) {
    constexpr size_t RECORD = 13, HANDSHAKE = 12;
    if (!from_client) return {std::move(d)};
    if (!split && d.size() > RECORD + HANDSHAKE && d[0] == 22 && d[RECORD] == 1 &&
        RECORD + load_be16(d, 11) == d.size()) {
      split = true;
      const uint64_t seq = load_be48(d, 5);
      const size_t body = d.size() - RECORD - HANDSHAKE;
      const size_t half = body / 2;
      auto fragment = [&](uint64_t record_seq, size_t offset, size_t length) {
        Bytes r(RECORD + HANDSHAKE + length);
        std::copy_n(d.begin(), RECORD + HANDSHAKE, r.begin());
        std::copy_n(d.begin() + static_cast<ptrdiff_t>(RECORD + HANDSHAKE + offset), length,
                    r.begin() + RECORD + HANDSHAKE);
        store_be48(r, 5, record_seq);
        store_be16(r, 11, static_cast<uint16_t>(HANDSHAKE + length));
        r[RECORD + 6] = static_cast<uint8_t>(offset >> 16);
        store_be16(r, RECORD + 7, static_cast<uint16_t>(offset));
        r[RECORD + 9] = static_cast<uint8_t>(length >> 16);
        store_be16(r, RECORD + 10, static_cast<uint16_t>(length));
        return r;
      };
      return {fragment(seq, 0, half), fragment(seq + 1, half, body - half)};
    }
    if (split) {
      for (size_t at = 0; at + RECORD <= d.size(); at += RECORD + load_be16(d, at + 11))
        if (load_be16(d, at + 3) == 0) store_be48(d, at + 5, load_be48(d, at + 5) + 1);
    }
    return {std::move(d)};
  }
};

TEST(DtlsTransport, ServerReassemblesAClientHelloSplitOverTwoDatagrams) {
  Pair p;
  auto splitter = std::make_shared<ClientHelloSplitter>();
  p.rewrite = [splitter](bool from_client, Bytes d) { return (*splitter)(from_client, std::move(d)); };
  p.begin();
  ASSERT_TRUE(p.drive([&] { return p.both_connected(); }));
  EXPECT_TRUE(splitter->split);
  // Both fragments went out at the start and nothing had to be retransmitted.
  EXPECT_EQ(p.now - p.start, 20ms);
}

// A DTLS 1.0 client (plain OpenSSL over memory BIOs, which suffice for its one ClientHello)
// gets no handshake: the server speaks DTLS 1.2 only.
TEST(DtlsTransport, ServerRefusesDtls10) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_security_level(ctx, 0);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION), 1);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  EXPECT_EQ(SSL_connect(ssl), -1);  // wants to read the reply
  Bytes hello(static_cast<size_t>(BIO_ctrl_pending(out)));
  ASSERT_GT(hello.size(), 0u);
  ASSERT_EQ(BIO_read(out, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  auto server = DtlsTransport::create(identity(1));
  ASSERT_TRUE(server.has_value());
  (*server)->set_role(DtlsRole::Server);
  (*server)->set_remote_fingerprint(identity(0)->fingerprint());
  ASSERT_TRUE((*server)->start(Instant{}).has_value());
  (*server)->handle_datagram(Instant{}, hello);
  EXPECT_EQ((*server)->state(), DtlsTransport::State::Failed);
  auto event = (*server)->poll_event();
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<DtlsFailed>(*event));
  EXPECT_NE(std::get<DtlsFailed>(*event).error.detail.find("unsupported protocol"),
            std::string::npos)
      << std::get<DtlsFailed>(*event).error.debug();
}

// A client that presents no certificate fails the handshake on our server side. The client is
// plain OpenSSL over memory BIOs: records are self-delimiting, so joined datagrams still parse.
TEST(DtlsTransport, ServerRequiresAClientCertificate) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM");
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);

  auto server = DtlsTransport::create(identity(1));
  ASSERT_TRUE(server.has_value());
  (*server)->set_role(DtlsRole::Server);
  (*server)->set_remote_fingerprint(identity(0)->fingerprint());
  ASSERT_TRUE((*server)->start(Instant{}).has_value());

  std::optional<DtlsEvent> event;
  for (int round = 0; round < 10 && !event; ++round) {
    SSL_do_handshake(ssl);
    Bytes flight(static_cast<size_t>(BIO_ctrl_pending(out)));
    if (!flight.empty()) {
      BIO_read(out, flight.data(), static_cast<int>(flight.size()));
      (*server)->handle_datagram(Instant{}, flight);
    }
    while (auto d = (*server)->poll_datagram()) BIO_write(in, d->data(), static_cast<int>(d->size()));
    event = (*server)->poll_event();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(std::holds_alternative<DtlsFailed>(*event));
  EXPECT_NE(std::get<DtlsFailed>(*event).error.detail.find("certificate"), std::string::npos)
      << std::get<DtlsFailed>(*event).error.debug();
  EXPECT_FALSE((*server)->is_connected());
}

TEST(DtlsTransport, StartNeedsARole) {
  auto t = DtlsTransport::create(identity(0));
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->start(Instant{}).has_value());
  EXPECT_EQ((*t)->state(), DtlsTransport::State::New);
}

TEST(DtlsTransport, ServerWaitsForTheClientHello) {
  auto t = DtlsTransport::create(identity(1));
  ASSERT_TRUE(t.has_value());
  (*t)->set_role(DtlsRole::Server);
  ASSERT_TRUE((*t)->start(Instant{}).has_value());
  EXPECT_FALSE((*t)->poll_datagram().has_value());
  EXPECT_FALSE((*t)->poll_timeout().has_value());
}

}  // namespace
}  // namespace vorn::engine::dtls
