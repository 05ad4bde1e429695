/*
 * Checks how parse_datagram sorts a raw UDP payload into STUN, DTLS, RTP or RTCP from its first
 * bytes and size, and when it refuses one. Most inputs are built by two helpers: a well-formed
 * STUN request that tests copy and damage in one place, and a zeroed buffer with chosen leading
 * bytes. A damaged STUN message keeps its kind but loses its stun_frame, so kind and frame are
 * checked separately. The last test prints a Receive built around a parsed datagram.
 */
#include "engine/core/datagram.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::engine {
namespace {

// A Binding request as a browser sends it: header, USERNAME, PRIORITY, MESSAGE-INTEGRITY and
// FINGERPRINT (the values do not matter to classification).
Bytes binding_request() {
  // The length field 0x0038 is 56, the attributes alone: 16 + 8 + 24 + 8. With the 20-byte header
  // the message is 76 bytes, and a test that resizes it must rewrite bytes 2 and 3 to match.
  return {0x00, 0x01, 0x00, 0x38, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd', ':', 'e', 'f', 'g', 'h', 0, 0, 0,
          0x00, 0x24, 0x00, 0x04, 0, 0, 0, 1,
          0x00, 0x08, 0x00, 0x14, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
          0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4};
}

// The size checks let the table ask for 0 or 1 bytes without writing past the end; `second` is
// dropped when n is 1.
Bytes filled(size_t n, uint8_t first, uint8_t second = 0) {
  Bytes b(n, 0);
  if (n > 0) b[0] = first;
  if (n > 1) b[1] = second;
  return b;
}

TEST(ParseDatagram, Classifies) {
  struct Case {
    const char* name;
    Bytes bytes;
    // nullopt means that parse_datagram must refuse the bytes altogether.
    std::optional<DatagramKind> kind;
    bool stun_frame = false;  // the attribute walk passed
  };
  const Bytes stun_ok = binding_request();
  Bytes bad_cookie = stun_ok;
  bad_cookie[4] ^= 1;
  Bytes bad_length = stun_ok;
  // Claims 60 bytes of attributes where 56 follow the header.
  store_be16(bad_length, 2, static_cast<uint16_t>(load_be16(bad_length, 2) + 4));
  Bytes odd_length = stun_ok;
  odd_length.push_back(0);
  // 77 bytes in all, so the length field says 57: it agrees with the datagram and only the
  // alignment is wrong.
  store_be16(odd_length, 2, static_cast<uint16_t>(odd_length.size() - 20));
  Bytes truncated_attribute = stun_ok;
  // Cuts the four value bytes of FINGERPRINT but leaves its attribute header, which still
  // announces them. The message length is set to 52 to agree with the datagram, so the fault lies
  // in the attribute and not in the header.
  truncated_attribute.resize(stun_ok.size() - 4);
  store_be16(truncated_attribute, 2, static_cast<uint16_t>(truncated_attribute.size() - 20));
  Bytes bad_padding(stun_ok.begin(), stun_ok.begin() + 20);
  // A 5-byte value needs three bytes of padding to reach a multiple of 4 and gets two, which makes
  // the message length 11.
  bad_padding.insert(bad_padding.end(), {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0});
  store_be16(bad_padding, 2, static_cast<uint16_t>(bad_padding.size() - 20));
  Bytes stun_second_class = stun_ok;
  stun_second_class[0] = 0x01;  // success response type 0x0101 with a request's attributes: still STUN

  // STUN is told by its first byte and the size of its header; the frame is kept only for a
  // STUN message (what else it refuses: StunParse.RefusesMalformed).
  std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"stun", stun_ok, DatagramKind::Stun, true},
      {"stun first byte 1", stun_second_class, DatagramKind::Stun, true},
      {"stun header only", [] { Bytes b = filled(20, 0, 1); store_be32(b, 4, 0x2112A442); return b; }(),
       DatagramKind::Stun, true},
      {"first byte 0, 19 bytes", filled(19, 0, 1), std::nullopt},
      {"first byte 1, 1 byte", filled(1, 1), std::nullopt},
      {"stun wrong cookie", bad_cookie, DatagramKind::Stun},
      {"stun length beyond datagram", bad_length, DatagramKind::Stun},
      {"stun length not multiple of 4", odd_length, DatagramKind::Stun},
      {"stun truncated attribute", truncated_attribute, DatagramKind::Stun},
      {"stun bad padding", bad_padding, DatagramKind::Stun},
      {"first byte 2", filled(40, 2), std::nullopt},
      {"first byte 19", filled(40, 19), std::nullopt},
      {"dtls 20", filled(40, 20), DatagramKind::Dtls},
      {"dtls 22", filled(1, 22), DatagramKind::Dtls},
      {"dtls 63", filled(13, 63), DatagramKind::Dtls},
      {"first byte 64", filled(40, 64), std::nullopt},
      {"first byte 127", filled(40, 127), std::nullopt},
      {"rtp 128 pt 96", filled(12, 128, 96), DatagramKind::Rtp},
      {"rtp marker pt 111", filled(12, 0x80, 0x80 | 111), DatagramKind::Rtp},
      {"rtp second byte 63", filled(3, 0x80, 63), DatagramKind::Rtp},
      {"rtp second byte 96", filled(3, 0x80, 96), DatagramKind::Rtp},
      {"rtp second byte 191", filled(3, 0x80, 191), DatagramKind::Rtp},
      {"rtp second byte 224", filled(3, 0x80, 224), DatagramKind::Rtp},
      {"rtcp second byte 64", filled(3, 0x80, 64), DatagramKind::Rtcp},
      {"rtcp second byte 95", filled(3, 0x80, 95), DatagramKind::Rtcp},
      {"rtcp sender report 200", filled(28, 0x80, 200), DatagramKind::Rtcp},
      {"rtcp second byte 192", filled(3, 0x81, 192), DatagramKind::Rtcp},
      {"rtcp second byte 223", filled(3, 191, 223), DatagramKind::Rtcp},
      {"rtp-range 2 bytes", filled(2, 0x80, 200), std::nullopt},
      {"rtp-range 1 byte", filled(1, 0x80), std::nullopt},
      {"first byte 192", filled(40, 192, 96), std::nullopt},
      {"first byte 255", filled(40, 255), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_datagram(c.bytes);
    // Must stop the test on a mismatch: the lines below dereference both optionals on the strength
    // of this check.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    // Same pointer and size: the result is a view of the caller's buffer, not a copy, so the
    // buffer has to outlive it.
    EXPECT_EQ(parsed->bytes.data(), c.bytes.data());
    EXPECT_EQ(parsed->bytes.size(), c.bytes.size());
    EXPECT_EQ(parsed->stun_frame.has_value(), c.stun_frame);
  }
}

TEST(ParseDatagram, StunFrameLocatesIntegrityAndFingerprint) {
  const Bytes request = binding_request();
  auto parsed = parse_datagram(request);
  ASSERT_TRUE(parsed && parsed->stun_frame);
  // Header 20, USERNAME 4 + 12 (9 padded), PRIORITY 4 + 4, MESSAGE-INTEGRITY 4 + 20.
  EXPECT_EQ(parsed->stun_frame->integrity_offset, 44);
  EXPECT_EQ(parsed->stun_frame->fingerprint_offset, 68);
  Bytes without = request;
  // Ends the message right before MESSAGE-INTEGRITY. The length field then has to drop from 56 to
  // 24, or it would reach beyond the datagram and no frame would be kept.
  without.resize(44);
  store_be16(without, 2, static_cast<uint16_t>(without.size() - 20));
  parsed = parse_datagram(without);
  ASSERT_TRUE(parsed && parsed->stun_frame);
  // 0 stands for an absent attribute. It can't be mistaken for a position, as attributes start
  // after the 20-byte header.
  EXPECT_EQ(parsed->stun_frame->integrity_offset, 0);
  EXPECT_EQ(parsed->stun_frame->fingerprint_offset, 0);
}

TEST(ParseDatagram, EveryFirstByte) {
  for (int first = 0; first < 256; ++first) {
    // The second byte 96 puts first bytes 128 to 191 in the RTP range. Bytes 0 and 1 pass without
    // a valid cookie, because only acceptance is checked here and not the frame.
    Bytes b = filled(64, static_cast<uint8_t>(first), 96);
    auto parsed = parse_datagram(b);
    // 64 bytes is more than a STUN header: first bytes 0 and 1 are STUN here.
    const bool expected = first <= 1 || (first >= 20 && first <= 63) || (first >= 128 && first <= 191);
    EXPECT_EQ(parsed.has_value(), expected) << first;
  }
}

TEST(Receive, DebugString) {
  // Needs a name of its own: the parsed contents in `r` point into it, and a temporary would be
  // gone before debug_string reads them.
  const Bytes dtls = filled(25, 22);
  Receive r{Instant(std::chrono::nanoseconds(1234567890)), Transport::Udp,
            SocketAddr{IpAddr::v4(192, 168, 1, 5), 50000}, SocketAddr{IpAddr(), 3478},
            *parse_datagram(dtls)};
  EXPECT_EQ(debug_string(r),
            "Receive { time: 1234567890ns, proto: Udp, source: 192.168.1.5:50000, destination: "
            "0.0.0.0:3478, contents: Dtls(25 bytes) }");
}

}  // namespace
}  // namespace vorn::engine
