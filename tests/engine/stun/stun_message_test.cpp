#include "engine/stun/stun_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/random.h"

namespace vorn::engine::stun {
namespace {

// RFC 5769 §2: all three samples share the password and transaction id.
const std::string PASSWORD = "VOkJxbRl1RmTxUk/WvJxBt";

// §2.1 Sample Request.
const Bytes SAMPLE_REQUEST = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// §2.2 Sample IPv4 Response: 192.0.2.1 port 32853.
const Bytes SAMPLE_IPV4_RESPONSE = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// §2.3 Sample IPv6 Response: 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes SAMPLE_IPV6_RESPONSE = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

const TransactionId SAMPLE_ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

IpAddr sample_v6() {
  return IpAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44,
                     0x55, 0x66, 0x77});
}

TEST(StunVectors, SampleRequest) {
  auto m = StunMessageView::parse(SAMPLE_REQUEST);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_binding_request());
  EXPECT_EQ(m->message_class(), StunClass::Request);
  EXPECT_EQ(m->method(), METHOD_BINDING);
  EXPECT_EQ(m->transaction_id_copy(), SAMPLE_ID);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_TRUE(verify_integrity(*m, as_bytes(PASSWORD)));
  EXPECT_FALSE(verify_integrity(*m, as_bytes("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(verify_fingerprint(*m));
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    const char* name;
    const Bytes* bytes;
    SocketAddr mapped;
  };
  const Case cases[] = {
      {"ipv4", &SAMPLE_IPV4_RESPONSE, SocketAddr{IpAddr::v4(192, 0, 2, 1), 32853}},
      {"ipv6", &SAMPLE_IPV6_RESPONSE, SocketAddr{sample_v6(), 32853}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = StunMessageView::parse(*c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_class(), StunClass::SuccessResponse);
    EXPECT_EQ(m->method(), METHOD_BINDING);
    EXPECT_EQ(m->xor_mapped_address(), c.mapped);
    EXPECT_TRUE(verify_integrity(*m, as_bytes(PASSWORD)));
    EXPECT_TRUE(verify_fingerprint(*m));
  }
}

// Rebuilding the samples from their fields gives the same bytes up to the padding: the samples
// pad with spaces where we pad with zeros, and the MAC and CRC cover the padding, so those are
// checked on our own message instead.
TEST(StunVectors, BuilderReproducesSamples) {
  {
    StunMessageBuilder b(StunClass::Request, METHOD_BINDING, SAMPLE_ID);
    b.add_attribute(attr::SOFTWARE, as_bytes("STUN test client"));
    b.add_u32(attr::PRIORITY, 0x6e0001ff);
    b.add_u64(attr::ICE_CONTROLLED, 0x932ff9b151263b36ull);
    b.add_username("evtj:h6vY");
    b.add_message_integrity(as_bytes(PASSWORD));
    b.add_fingerprint();
    Bytes built = std::move(b).finish();
    ASSERT_EQ(built.size(), SAMPLE_REQUEST.size());
    const size_t padding_at = 73;  // after the 9 bytes of USERNAME
    EXPECT_TRUE(std::equal(built.begin(), built.begin() + padding_at, SAMPLE_REQUEST.begin()));
    auto m = StunMessageView::parse(built);
    ASSERT_TRUE(m);
    EXPECT_TRUE(verify_integrity(*m, as_bytes(PASSWORD)));
    EXPECT_TRUE(verify_fingerprint(*m));
  }
  struct Response {
    const char* name;
    const Bytes* sample;
    SocketAddr mapped;
  };
  const Response responses[] = {
      {"ipv4", &SAMPLE_IPV4_RESPONSE, SocketAddr{IpAddr::v4(192, 0, 2, 1), 32853}},
      {"ipv6", &SAMPLE_IPV6_RESPONSE, SocketAddr{sample_v6(), 32853}},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(r.name);
    StunMessageBuilder b(StunClass::SuccessResponse, METHOD_BINDING, SAMPLE_ID);
    b.add_attribute(attr::SOFTWARE, as_bytes("test vector"));
    b.add_xor_mapped_address(r.mapped);
    b.add_message_integrity(as_bytes(PASSWORD));
    b.add_fingerprint();
    Bytes built = std::move(b).finish();
    ASSERT_EQ(built.size(), r.sample->size());
    const size_t padding_at = 35;  // the one padding byte of SOFTWARE
    const size_t integrity_at = built.size() - 32;
    EXPECT_TRUE(std::equal(built.begin(), built.begin() + padding_at, r.sample->begin()));
    EXPECT_TRUE(std::equal(built.begin() + padding_at + 1, built.begin() + integrity_at + 4,
                           r.sample->begin() + padding_at + 1));
    auto m = StunMessageView::parse(built);
    ASSERT_TRUE(m);
    EXPECT_TRUE(verify_integrity(*m, as_bytes(PASSWORD)));
    EXPECT_TRUE(verify_fingerprint(*m));
  }
}

TEST(StunBuilder, BindingRoundTrip) {
  SeededRandom random(7);
  for (int i = 0; i < 50; ++i) {
    TransactionId id;
    random.fill(id);
    const uint64_t tie = random.next_u64();
    const uint32_t priority = random.next_u32();
    const std::string password = "pass" + std::to_string(i);
    std::array<uint8_t, 16> v6;
    random.fill(v6);
    const SocketAddr mapped = (i % 2) ? SocketAddr{IpAddr::v6(v6), static_cast<uint16_t>(i * 977)}
                                      : SocketAddr{IpAddr::v4(10, 0, 0, static_cast<uint8_t>(i)), 5000};
    const std::string username = std::string(static_cast<size_t>(i % 9), 'u') + ":peer";

    StunMessageBuilder b(i % 3 == 0 ? StunClass::ErrorResponse : StunClass::Request, METHOD_BINDING, id);
    b.add_username(username);
    b.add_u32(attr::PRIORITY, priority);
    b.add_u64(i % 2 ? attr::ICE_CONTROLLING : attr::ICE_CONTROLLED, tie);
    b.add_flag(attr::USE_CANDIDATE);
    b.add_xor_mapped_address(mapped);
    b.add_error_code(error::ROLE_CONFLICT, "Role Conflict");
    b.add_message_integrity(as_bytes(password));
    b.add_fingerprint();
    Bytes bytes = std::move(b).finish();

    auto m = StunMessageView::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->transaction_id_copy(), id);
    EXPECT_EQ(m->message_class(), i % 3 == 0 ? StunClass::ErrorResponse : StunClass::Request);
    EXPECT_EQ(m->username(), username);
    EXPECT_EQ(m->priority(), priority);
    EXPECT_EQ(i % 2 ? m->ice_controlling() : m->ice_controlled(), tie);
    EXPECT_TRUE(m->use_candidate());
    EXPECT_EQ(m->xor_mapped_address(), mapped);
    auto err = m->error_code();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, 487);
    EXPECT_EQ(err->reason, "Role Conflict");
    EXPECT_TRUE(verify_integrity(*m, as_bytes(password)));
    EXPECT_FALSE(verify_integrity(*m, as_bytes(password + "x")));
    EXPECT_TRUE(verify_fingerprint(*m));

    // Any flipped bit after the header breaks integrity or fingerprint.
    Bytes corrupt = bytes;
    corrupt[20 + random.uniform(static_cast<uint32_t>(corrupt.size() - 28))] ^= 0x10;
    if (auto c = StunMessageView::parse(corrupt)) {
      EXPECT_FALSE(verify_integrity(*c, as_bytes(password)) && verify_fingerprint(*c));
    }
  }
}

TEST(StunParse, AttributesAfterIntegrityAreIgnored) {
  StunMessageBuilder b(StunClass::Request, METHOD_BINDING, SAMPLE_ID);
  b.add_username("a:b");
  b.add_message_integrity(as_bytes("pw"));
  b.add_u32(attr::PRIORITY, 5);
  b.add_fingerprint();
  Bytes bytes = std::move(b).finish();
  auto m = StunMessageView::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->priority());
  EXPECT_TRUE(m->find(attr::FINGERPRINT));
  EXPECT_TRUE(verify_integrity(*m, as_bytes("pw")));
  EXPECT_TRUE(verify_fingerprint(*m));
}

TEST(StunParse, MissingIntegrityAndFingerprintDoNotVerify) {
  StunMessageBuilder b(StunClass::Request, METHOD_BINDING, SAMPLE_ID);
  b.add_username("a:b");
  Bytes bytes = std::move(b).finish();
  auto m = StunMessageView::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(verify_integrity(*m, as_bytes("pw")));
  EXPECT_FALSE(verify_fingerprint(*m));
}

Bytes with_length(Bytes b, uint16_t length) {
  store_be16(b, 2, length);
  return b;
}

TEST(StunParse, RefusesMalformed) {
  const Bytes header_only = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto append = [](Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return with_length(b, static_cast<uint16_t>(b.size() - 20));
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"19 bytes", Bytes(header_only.begin(), header_only.end() - 1)},
      {"first bits set", [&] { Bytes b = header_only; b[0] = 0x40; return b; }()},
      {"wrong cookie", [&] { Bytes b = header_only; b[7] = 0x43; return b; }()},
      {"length not multiple of 4", append(with_length(header_only, 0), {0, 0x25, 0, 0, 0, 0})},
      {"length larger than datagram", with_length(header_only, 4)},
      {"length smaller than datagram", with_length(append(header_only, {0, 0x25, 0, 0}), 0)},
      {"attribute header cut", [&] { Bytes b = header_only; b.insert(b.end(), {0, 0x25, 0, 0}); return with_length(b, 2); }()},
      {"attribute value past end", append(header_only, {0, 0x06, 0, 5, 'a', 'b', 'c', 'd'})},
      {"padding past end", append(header_only, {0, 0x06, 0, 3, 'a', 'b', 'c', 0, 0, 0x24, 0, 8, 0, 0, 0, 1})},
      {"short integrity", append(header_only, {0, 0x08, 0, 4, 1, 2, 3, 4})},
      {"short fingerprint", append(header_only, {0x80, 0x28, 0, 0})},
      {"fingerprint not last", append(header_only, {0x80, 0x28, 0, 4, 1, 2, 3, 4, 0, 0x25, 0, 0})},
      {"two integrities", [&] {
         Bytes b = header_only;
         for (int k = 0; k < 2; ++k) {
           b.insert(b.end(), {0, 0x08, 0, 20});
           b.resize(b.size() + 20, 0);
         }
         return with_length(b, static_cast<uint16_t>(b.size() - 20));
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(StunMessageView::parse(c.bytes));
  }
  EXPECT_TRUE(StunMessageView::parse(header_only));
  EXPECT_TRUE(StunMessageView::parse(append(header_only, {0, 0x25, 0, 0})));
}

Bytes binding_request() {
  StunMessageBuilder b(StunClass::Request, METHOD_BINDING, TransactionId{1, 2, 3});
  b.add_username("abcd:efgh");
  b.add_u32(attr::PRIORITY, 1);
  b.add_message_integrity(as_bytes("password"));
  b.add_fingerprint();
  return std::move(b).finish();
}

// Whether `part` lies within `whole`; pointers into one buffer, compared as integers.
bool lies_within(const void* part, size_t part_size, ByteView whole) {
  const auto begin = reinterpret_cast<uintptr_t>(whole.data());
  const auto at = reinterpret_cast<uintptr_t>(part);
  return at >= begin && at + part_size <= begin + whole.size();
}

// Random bytes, and damage to a valid request (which reaches the attribute walk). Whatever
// parses has the header RFC 8489 requires and attributes that lie within the datagram; damage
// never passes the fingerprint check, nor the integrity check when it lies in what that covers.
TEST(StunParse, RandomAndDamagedInputIsRefusedOrCaught) {
  SeededRandom random(11);
  const Bytes valid = binding_request();
  const auto valid_message = StunMessageView::parse(valid);
  ASSERT_TRUE(valid_message);
  ASSERT_TRUE(verify_fingerprint(*valid_message));
  ASSERT_TRUE(verify_integrity(*valid_message, as_bytes("password")));
  const size_t integrity_end = valid_message->integrity_offset() + 4 + 20;
  size_t damaged_accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(random.uniform(80));
      random.fill(b);
      if (!b.empty() && i % 4 == 0) b[0] = static_cast<uint8_t>(random.uniform(2));
    } else {
      b = valid;
      const uint32_t flips = 1 + random.uniform(4);
      for (uint32_t k = 0; k < flips; ++k) b[random.uniform(static_cast<uint32_t>(b.size()))] ^= static_cast<uint8_t>(1 + random.uniform(255));
      if (random.uniform(3) == 0) b.resize(random.uniform(static_cast<uint32_t>(b.size())));
    }
    auto parsed = StunMessageView::parse(b);
    if (!parsed) continue;
    const auto& m = *parsed;
    SCOPED_TRACE(::testing::Message() << "input " << i);
    ASSERT_GE(b.size(), 20u);
    EXPECT_EQ(b[0] & 0xc0, 0);
    EXPECT_EQ(load_be16(b, 2) + 20u, b.size());
    EXPECT_EQ(load_be32(b, 4), 0x2112a442u);
    m.for_each_attribute([&](const StunAttribute& a) {
      EXPECT_TRUE(lies_within(a.value.data(), a.value.size(), b)) << "attribute " << a.type;
    });
    if (auto username = m.username()) {
      EXPECT_TRUE(lies_within(username->data(), username->size(), b));
    }
    (void)m.priority();
    (void)m.xor_mapped_address();
    (void)m.error_code();
    if (b == valid) continue;
    ++damaged_accepted;
    EXPECT_FALSE(verify_fingerprint(m));
    const auto first_change =
        static_cast<size_t>(std::mismatch(b.begin(), b.end(), valid.begin(), valid.end()).first - b.begin());
    if (b.size() == valid.size() && first_change < integrity_end) {
      EXPECT_FALSE(verify_integrity(m, as_bytes("password")));
    }
  }
  // Most damage lands in attribute values: it parses and reaches the checks.
  EXPECT_GT(damaged_accepted, 10000u);
}

TEST(StunMessageType, ClassAndMethodRoundTrip) {
  EXPECT_EQ(message_type(StunClass::Request, METHOD_BINDING), 0x0001);
  EXPECT_EQ(message_type(StunClass::Indication, METHOD_BINDING), 0x0011);
  EXPECT_EQ(message_type(StunClass::SuccessResponse, METHOD_BINDING), 0x0101);
  EXPECT_EQ(message_type(StunClass::ErrorResponse, METHOD_BINDING), 0x0111);
  for (uint16_t method : {0x001, 0x003, 0x00A, 0xFFF}) {
    for (auto cls : {StunClass::Request, StunClass::Indication, StunClass::SuccessResponse,
                     StunClass::ErrorResponse}) {
      StunMessageBuilder b(cls, method, SAMPLE_ID);
      Bytes bytes = std::move(b).finish();
      auto m = StunMessageView::parse(bytes);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->method(), method);
      EXPECT_EQ(m->message_class(), cls);
    }
  }
}

}  // namespace
}  // namespace vorn::engine::stun
