#include "engine/ice/ice_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ice_pair_harness.h"

// Counts heap allocations so that the ownership test can be shown not to allocate. g++ 12 takes
// malloc/free inside replaced operators for a mismatch wherever it inlines them. Under
// AddressSanitizer, whose own operators must stay in place, nothing is counted.
namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace
#ifndef __SANITIZE_ADDRESS__
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorn::engine::ice {
namespace {

using namespace std::chrono_literals;

using stun::StunClass;
using stun::StunMessageBuilder;
using stun::StunMessageView;
using stun::TransactionId;

const IceCredentials LOCAL{"bbbb", "bbbbbbbbbbbbbbbbbbbbbb"};
const IceCredentials REMOTE{"aaaa", "aaaaaaaaaaaaaaaaaaaaaa"};
const SocketAddr LOCAL_ADDR{IpAddr::v4(10, 0, 0, 2), 6000};
const SocketAddr REMOTE_ADDR{IpAddr::v4(10, 0, 0, 1), 5000};
const SocketAddr WILDCARD{IpAddr(), 6000};
const Instant T0 = Instant(std::chrono::seconds(50));

struct RequestFields {
  std::string username = "bbbb:aaaa";
  std::optional<std::string> password = LOCAL.pwd;
  std::optional<uint32_t> priority = 1862270719;
  std::optional<uint64_t> controlling = 5;
  std::optional<uint64_t> controlled = std::nullopt;
  bool use_candidate = false;
  bool fingerprint = true;
  StunClass cls = StunClass::Request;
};

Bytes make_request(const RequestFields& fields, TransactionId id = {9, 9, 9}) {
  StunMessageBuilder b(fields.cls, stun::METHOD_BINDING, id);
  b.add_username(fields.username);
  // Chromium's checks carry GOOG-NETWORK-INFO; unknown optional attributes must not matter.
  b.add_u32(0xC057, 0x00010000);
  if (fields.controlling) b.add_u64(stun::attr::ICE_CONTROLLING, *fields.controlling);
  if (fields.controlled) b.add_u64(stun::attr::ICE_CONTROLLED, *fields.controlled);
  if (fields.use_candidate) b.add_flag(stun::attr::USE_CANDIDATE);
  if (fields.priority) b.add_u32(stun::attr::PRIORITY, *fields.priority);
  if (fields.password) b.add_message_integrity(stun::as_bytes(*fields.password));
  if (fields.fingerprint) b.add_fingerprint();
  return std::move(b).finish();
}

Bytes make_response(const TransactionId& id, std::string_view password, std::optional<uint16_t> error = {}) {
  StunMessageBuilder b(error ? StunClass::ErrorResponse : StunClass::SuccessResponse, stun::METHOD_BINDING, id);
  if (error) {
    b.add_error_code(*error, "Role Conflict");
  } else {
    b.add_xor_mapped_address(LOCAL_ADDR);
  }
  b.add_message_integrity(stun::as_bytes(password));
  b.add_fingerprint();
  return std::move(b).finish();
}

Receive receive(const Bytes& bytes, SocketAddr source = REMOTE_ADDR, SocketAddr destination = WILDCARD) {
  auto contents = parse_datagram(bytes);
  EXPECT_TRUE(contents);
  return Receive{T0, Transport::Udp, source, destination, contents.value_or(DatagramContents{})};
}

struct Fixture {
  explicit Fixture(IceRole role = IceRole::Controlled, bool remote_known = true) : agent(LOCAL, role, random) {
    agent.add_local_candidate(LOCAL_ADDR, "1");
    if (remote_known) {
      agent.set_remote_credentials(REMOTE);
      agent.add_remote_candidate("udp", "10.0.0.1", 5000, 2130706175, CandidateType::Host, "1");
    }
  }
  std::vector<IceTransmit> transmits() {
    std::vector<IceTransmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
  // The agent's first connectivity check.
  IceTransmit first_check() {
    agent.handle_timeout(T0);
    auto out = transmits();
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
  }
  SeededRandom random{77};
  IceAgent agent;
};

TEST(IcePriority, HostCandidates) {
  EXPECT_EQ(host_candidate_priority(IpAddr::v4(192, 0, 2, 1)), 2130706175u);
  EXPECT_EQ(host_candidate_priority(IpAddr::v6({0x20, 0x01, 0x0d, 0xb8})), 2130706431u);
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 65534), 1862270719u);
  // RFC 8445 §6.1.2.3: the same candidates rank one apart depending on who controls.
  EXPECT_EQ(pair_priority(2130706175u, 1862270719u), pair_priority(1862270719u, 2130706175u) + 1);
  EXPECT_GT(pair_priority(2130706431u, 2130706431u), pair_priority(2130706175u, 2130706431u));
}

TEST(IceCandidates, RemoteCandidateFilter) {
  struct Case {
    const char* transport;
    const char* address;
    uint16_t port;
    bool accepted;
  };
  const Case cases[] = {
      {"udp", "10.0.0.7", 5000, true},
      {"UDP", "10.0.0.8", 5000, true},
      {"udp", "fd00::7", 5000, true},
      {"udp", "10.0.0.7", 5000, false},  // duplicate
      {"tcp", "10.0.0.9", 9, false},
      {"udp", "3f0a8c2e-4f7c-4d1b-9c9f-0b0b0b0b0b0b.local", 5000, false},
      {"udp", "x.local", 5000, false},
      {"udp", "", 5000, false},
      {"udp", "10.0.0.10", 0, false},
      {"udp", "0.0.0.0", 5000, false},
  };
  Fixture f(IceRole::Controlled, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.address);
    EXPECT_EQ(f.agent.add_remote_candidate(c.transport, c.address, c.port, 100, CandidateType::Host, "x"), c.accepted);
  }
}

TEST(IceAccepts, StunRequests) {
  struct Case {
    const char* name;
    RequestFields fields;
    bool remote_known;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid", {}, true, true},
      {"valid without fingerprint", {.fingerprint = false}, true, true},
      {"any remote part before the remote ufrag is known", {.username = "bbbb:zzzz"}, false, true},
      {"wrong local ufrag", {.username = "bbbx:aaaa"}, true, false},
      {"local ufrag as prefix only", {.username = "bbbbb:aaaa"}, true, false},
      {"wrong remote ufrag", {.username = "bbbb:zzzz"}, true, false},
      {"no colon", {.username = "bbbb"}, true, false},
      {"signed with the remote password", {.password = REMOTE.pwd}, true, false},
      {"bad integrity", {.password = std::string("bbbbbbbbbbbbbbbbbbbbbc")}, true, false},
      {"no integrity", {.password = std::nullopt}, true, false},
      {"indication from unknown source", {.cls = StunClass::Indication}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(IceRole::Controlled, c.remote_known);
    const Bytes bytes = make_request(c.fields);
    EXPECT_EQ(f.agent.accepts(receive(bytes)), c.accepted);
  }
}

TEST(IceAccepts, ResponsesToOwnChecksOnly) {
  Fixture f(IceRole::Controlling);
  const IceTransmit check = f.first_check();
  const auto id = StunMessageView::parse(check.data)->transaction_id_copy();
  TransactionId foreign = id;
  foreign[0] ^= 1;

  EXPECT_TRUE(f.agent.accepts(receive(make_response(id, REMOTE.pwd))));
  EXPECT_TRUE(f.agent.accepts(receive(make_response(id, REMOTE.pwd, stun::error::ROLE_CONFLICT))));
  EXPECT_FALSE(f.agent.accepts(receive(make_response(foreign, REMOTE.pwd))));
  EXPECT_FALSE(f.agent.accepts(receive(make_response(id, LOCAL.pwd))));
}

TEST(IceAccepts, OtherDatagramsOnlyFromAWorkingPair) {
  testing::IcePair pair(21);
  pair.signal();
  const Bytes dtls(30, 22);
  const Bytes rtp = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  auto at = [&](const Bytes& b, SocketAddr source) {
    return Receive{pair.now(), Transport::Udp, source, pair.a.address, *parse_datagram(b)};
  };
  EXPECT_FALSE(pair.a.agent.accepts(at(dtls, pair.b.address)));
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  EXPECT_TRUE(pair.a.agent.accepts(at(dtls, pair.b.address)));
  EXPECT_TRUE(pair.a.agent.accepts(at(rtp, pair.b.address)));
  EXPECT_FALSE(pair.a.agent.accepts(at(dtls, SocketAddr{pair.b.address.ip, 6001})));
  EXPECT_FALSE(pair.a.agent.accepts(at(rtp, SocketAddr{IpAddr::v4(10, 0, 0, 3), 6000})));
}

TEST(IceResponses, SuccessForAValidCheckOnTheWildcardAddress) {
  Fixture f;
  const Bytes request = make_request({});
  const Receive in = receive(request, REMOTE_ADDR, WILDCARD);
  ASSERT_TRUE(f.agent.accepts(in));
  f.agent.handle_receive(in);
  auto out = f.transmits();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].source, LOCAL_ADDR);
  EXPECT_EQ(out[0].destination, REMOTE_ADDR);
  auto m = StunMessageView::parse(out[0].data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_class(), StunClass::SuccessResponse);
  EXPECT_EQ(m->transaction_id_copy(), (TransactionId{9, 9, 9}));
  EXPECT_EQ(m->xor_mapped_address(), REMOTE_ADDR);
  EXPECT_TRUE(stun::verify_integrity(*m, stun::as_bytes(LOCAL.pwd)));
  EXPECT_TRUE(stun::verify_fingerprint(*m));
  EXPECT_EQ(f.agent.state(), IceConnectionState::Checking);
}

TEST(IceResponses, ChecksCarryTheIceAttributes) {
  Fixture f(IceRole::Controlling);
  const IceTransmit check = f.first_check();
  EXPECT_EQ(check.source, LOCAL_ADDR);
  EXPECT_EQ(check.destination, REMOTE_ADDR);
  auto m = StunMessageView::parse(check.data);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_binding_request());
  EXPECT_EQ(m->username(), "aaaa:bbbb");
  EXPECT_EQ(m->priority(), 1862270719u);
  EXPECT_EQ(m->ice_controlling(), f.agent.tie_breaker());
  EXPECT_FALSE(m->ice_controlled());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_TRUE(stun::verify_integrity(*m, stun::as_bytes(REMOTE.pwd)));
  EXPECT_TRUE(stun::verify_fingerprint(*m));
}

TEST(IceResponses, ErrorCodes) {
  struct Case {
    const char* name;
    IceRole role;
    RequestFields fields;
    std::optional<uint16_t> error;  // none: success
    bool signed_response;
    IceRole role_after;
  };
  const uint64_t MAX = UINT64_MAX;
  const std::vector<Case> cases = {
      {"no priority", IceRole::Controlled, {.priority = std::nullopt}, 400, true, IceRole::Controlled},
      {"no integrity", IceRole::Controlled, {.password = std::nullopt}, 400, false, IceRole::Controlled},
      {"wrong password", IceRole::Controlled, {.password = std::string("x")}, 401, false, IceRole::Controlled},
      {"both controlling, ours larger", IceRole::Controlling, {.controlling = 0}, 487, true, IceRole::Controlling},
      {"both controlling, theirs larger", IceRole::Controlling, {.controlling = MAX}, std::nullopt, true, IceRole::Controlled},
      {"both controlled, theirs larger", IceRole::Controlled, {.controlling = std::nullopt, .controlled = MAX}, 487, true, IceRole::Controlled},
      {"both controlled, ours larger", IceRole::Controlled, {.controlling = std::nullopt, .controlled = 0}, std::nullopt, true, IceRole::Controlling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.role);
    const Bytes request = make_request(c.fields);
    f.agent.handle_receive(receive(request));
    auto out = f.transmits();
    ASSERT_GE(out.size(), 1u);
    auto m = StunMessageView::parse(out[0].data);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transaction_id_copy(), (TransactionId{9, 9, 9}));
    if (c.error) {
      ASSERT_EQ(m->message_class(), StunClass::ErrorResponse);
      ASSERT_TRUE(m->error_code());
      EXPECT_EQ(m->error_code()->code, *c.error);
    } else {
      EXPECT_EQ(m->message_class(), StunClass::SuccessResponse);
    }
    EXPECT_EQ(stun::verify_integrity(*m, stun::as_bytes(LOCAL.pwd)), c.signed_response);
    EXPECT_TRUE(stun::verify_fingerprint(*m));
    EXPECT_EQ(f.agent.role(), c.role_after);
  }
}

TEST(IceResponses, RoleConflictResponseSwitchesRole) {
  Fixture f(IceRole::Controlling);
  const IceTransmit check = f.first_check();
  const auto id = StunMessageView::parse(check.data)->transaction_id_copy();
  f.agent.handle_receive(receive(make_response(id, REMOTE.pwd, stun::error::ROLE_CONFLICT)));
  EXPECT_EQ(f.agent.role(), IceRole::Controlled);
  // The pair is checked again, now as the controlled side.
  f.agent.handle_timeout(T0 + 1s);
  auto out = f.transmits();
  ASSERT_FALSE(out.empty());
  auto m = StunMessageView::parse(out.back().data);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ice_controlled());
}

TEST(IceResponses, LearnsPeerReflexiveSourceAndChecksIt) {
  Fixture f;
  const SocketAddr unknown{IpAddr::v4(10, 0, 0, 9), 7000};
  f.agent.handle_receive(receive(make_request({.priority = 1862270719}), unknown));
  f.agent.handle_timeout(T0 + 1s);
  f.agent.handle_timeout(T0 + 2s);
  auto out = f.transmits();
  const bool checked = std::any_of(out.begin(), out.end(), [&](const IceTransmit& t) {
    auto m = StunMessageView::parse(t.data);
    return t.destination == unknown && m && m->is_binding_request();
  });
  EXPECT_TRUE(checked);
}

TEST(IceResponses, CheckForAnotherFamilyIsDropped) {
  Fixture f;
  const SocketAddr v6_source{IpAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 5000};
  f.transmits();
  f.agent.handle_stun(T0, v6_source, SocketAddr{IpAddr::v6({}), 6000}, *StunMessageView::parse(make_request({})));
  for (const auto& t : f.transmits()) EXPECT_NE(t.destination, v6_source);
}

// The controlling peer may nominate another pair later; the selection follows it.
TEST(IceNomination, ControlledSideFollowsRenomination) {
  Fixture f;
  const SocketAddr other{IpAddr::v4(10, 0, 0, 1), 5001};
  Instant now = T0;
  auto answer_our_checks = [&](SocketAddr from) {
    for (int i = 0; i < 10; ++i) {
      now += 100ms;
      f.agent.handle_timeout(now);
      for (const auto& t : f.transmits()) {
        auto m = StunMessageView::parse(t.data);
        if (!m || !m->is_binding_request() || t.destination != from) continue;
        f.agent.handle_receive(receive(make_response(m->transaction_id_copy(), REMOTE.pwd), from, LOCAL_ADDR));
      }
    }
  };
  auto selections = [&] {
    std::vector<SocketAddr> out;
    while (auto e = f.agent.poll_event()) {
      if (auto* s = std::get_if<SelectedPairChange>(&*e)) out.push_back(s->remote);
    }
    return out;
  };

  f.agent.handle_receive(receive(make_request({.use_candidate = true}), REMOTE_ADDR, LOCAL_ADDR));
  EXPECT_FALSE(f.agent.selected_remote());  // our own check has not succeeded yet
  answer_our_checks(REMOTE_ADDR);
  EXPECT_EQ(f.agent.selected_remote(), REMOTE_ADDR);
  EXPECT_EQ(f.agent.state(), IceConnectionState::Connected);
  EXPECT_EQ(selections(), std::vector{REMOTE_ADDR});

  f.agent.handle_receive(receive(make_request({.use_candidate = true}, {7}), other, LOCAL_ADDR));
  answer_our_checks(other);
  EXPECT_EQ(f.agent.selected_remote(), other);
  EXPECT_EQ(selections(), std::vector{other});
}

TEST(IceAgentLifecycle, CloseStopsEverything) {
  Fixture f(IceRole::Controlling);
  f.first_check();
  f.agent.close();
  EXPECT_EQ(f.agent.state(), IceConnectionState::Closed);
  EXPECT_FALSE(f.agent.poll_timeout());
  f.agent.handle_receive(receive(make_request({})));
  f.agent.handle_timeout(T0 + 10s);
  EXPECT_TRUE(f.transmits().empty());
  std::optional<IceEvent> last;
  while (auto e = f.agent.poll_event()) last = e;
  ASSERT_TRUE(last);
  ASSERT_TRUE(std::holds_alternative<IceStateChange>(*last));
  EXPECT_EQ(std::get<IceStateChange>(*last).state, IceConnectionState::Closed);
}

TEST(IceAccepts, DoesNotAllocate) {
  testing::IcePair pair(41);
  pair.signal();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  RequestFields fields{.username = "aaaa:bbbb", .password = pair.a.credentials.pwd};
  const Bytes request = make_request(fields);
  const Bytes wrong_ufrag = make_request({.username = "zzzz:bbbb"});
  const Bytes response = make_response({1, 2, 3}, pair.b.credentials.pwd);
  const Bytes dtls(40, 22);
  std::vector<Receive> inputs;
  for (const Bytes* b : {&request, &wrong_ufrag, &response, &dtls}) {
    for (SocketAddr source : {pair.b.address, SocketAddr{IpAddr::v4(10, 9, 9, 9), 1}}) {
      inputs.push_back(Receive{pair.now(), Transport::Udp, source, pair.a.address, *parse_datagram(*b)});
    }
  }
  size_t accepted = 0;
  const size_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    for (const auto& in : inputs) accepted += pair.a.agent.accepts(in) ? 1 : 0;
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(accepted, 1000u * 3);  // the request from either source, and DTLS from the peer
}

// Random bytes and mutated checks straight into the agent, past the ownership test too.
TEST(IceGarbage, NeverCrashesNorDisturbs) {
  testing::IcePair pair(31);
  SeededRandom random(5);
  const Bytes valid = make_request({});
  auto feed_garbage = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Bytes b;
      if (i % 2) {
        b.resize(random.uniform(120));
        random.fill(b);
        if (!b.empty() && i % 4 == 1) b[0] = static_cast<uint8_t>(random.uniform(2));
      } else {
        b = valid;
        for (int k = 0; k < 3; ++k) b[random.uniform(static_cast<uint32_t>(b.size()))] ^= static_cast<uint8_t>(random.next_u32() | 1);
      }
      auto contents = parse_datagram(b);
      if (!contents) continue;
      const SocketAddr source{IpAddr::v4(10, 0, 0, static_cast<uint8_t>(random.uniform(4))),
                              static_cast<uint16_t>(5000 + random.uniform(2))};
      Receive in{pair.now(), Transport::Udp, source, pair.b.address, *contents};
      (void)pair.b.agent.accepts(in);
      pair.b.agent.handle_receive(in);
      while (pair.b.agent.poll_transmit()) {
      }
    }
  };
  feed_garbage(20000);
  pair.signal();
  feed_garbage(20000);
  ASSERT_TRUE(pair.run_until([&] { return pair.both_connected(); }, 5s));
  feed_garbage(20000);
  pair.run_until([] { return false; }, 30s);
  EXPECT_TRUE(pair.both_connected());
  EXPECT_EQ(pair.b.agent.selected_remote(), pair.a.address);
}

}  // namespace
}  // namespace vorn::engine::ice
