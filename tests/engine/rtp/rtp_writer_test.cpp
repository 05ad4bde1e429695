#include "engine/rtp/rtp_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rtp/rtp_packet.h"

namespace vorn::engine::rtp {
namespace {

ByteView as_view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const RtpHeader HEADER{true, 111, 0xFFFE, 0xDEADBEEF, 0x01020304};

TEST(RtpWriter, HeaderWithoutExtensions) {
  std::array<uint8_t, 12> out{};
  ASSERT_EQ(write_rtp_header(out, HEADER, {}), 12u);
  EXPECT_EQ(rtp_header_size({}), 12u);
  const Bytes expected = {0x80, 0x80 | 111, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
}

TEST(RtpWriter, OneByteFormLayout) {
  const std::string mid = "0", seq = "\x01\x02";
  const std::vector<HeaderExtension> ext = {{4, as_view(mid)}, {3, as_view(seq)}};
  Bytes out(64, 0xAA);
  const size_t size = write_rtp_header(out, HEADER, ext);
  // 12 + 4 + (2 + 3 = 5, padded to 8).
  ASSERT_EQ(size, 24u);
  EXPECT_EQ(rtp_header_size(ext), size);
  const Bytes expected_ext = {0xBE, 0xDE, 0, 2, 0x40, '0', 0x31, 1, 2, 0, 0, 0};
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 24), expected_ext);
  EXPECT_EQ(out[0], 0x90);
}

TEST(RtpWriter, RoundTripsBothForms) {
  const std::string small = "abc", sixteen(16, 's'), seventeen(17, 'l'), big(255, 'b'), empty;
  struct Case {
    const char* name;
    std::vector<HeaderExtension> ext;
    uint16_t profile;
  };
  const std::vector<Case> cases = {
      {"one-byte, 16-byte value", {{1, as_view(small)}, {14, as_view(sixteen)}}, ONE_BYTE_PROFILE},
      {"17-byte value needs two-byte", {{1, as_view(small)}, {2, as_view(seventeen)}}, TWO_BYTE_PROFILE},
      {"id 15 needs two-byte", {{15, as_view(small)}}, TWO_BYTE_PROFILE},
      {"id above 14 needs two-byte", {{200, as_view(big)}, {3, as_view(small)}}, TWO_BYTE_PROFILE},
      {"empty value needs two-byte", {{5, as_view(empty)}, {6, as_view(small)}}, TWO_BYTE_PROFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(rtp_header_size(c.ext) + 3);
    const size_t size = write_rtp_header(out, HEADER, c.ext);
    ASSERT_EQ(size, rtp_header_size(c.ext));
    EXPECT_EQ(size % 4, 0u);
    out[size] = 'x', out[size + 1] = 'y', out[size + 2] = 'z';
    const auto view = RtpPacketView::parse(out);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->extension_profile, c.profile);
    EXPECT_EQ(view->header_size, size);
    EXPECT_EQ(view->payload.size(), 3u);
    EXPECT_TRUE(view->marker);
    EXPECT_EQ(view->payload_type, 111);
    EXPECT_EQ(view->sequence, 0xFFFE);
    EXPECT_EQ(view->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(view->ssrc, 0x01020304u);
    for (const auto& e : c.ext) {
      const auto value = view->extension(e.id);
      ASSERT_TRUE(value) << int(e.id);
      EXPECT_EQ(Bytes(value->begin(), value->end()), Bytes(e.value.begin(), e.value.end()));
    }
  }
}

TEST(RtpWriter, RefusesWhatCannotBeWritten) {
  const std::string small = "a", too_big(256, 'x');
  Bytes out(400);
  const std::vector<HeaderExtension> id_zero = {{0, as_view(small)}};
  const std::vector<HeaderExtension> oversized = {{1, as_view(too_big)}};
  EXPECT_EQ(write_rtp_header(out, HEADER, id_zero), 0u);
  EXPECT_EQ(write_rtp_header(out, HEADER, oversized), 0u);
  const std::vector<HeaderExtension> ok = {{1, as_view(small)}};
  for (size_t n = 0; n < rtp_header_size(ok); ++n) {
    EXPECT_EQ(write_rtp_header(std::span<uint8_t>(out).first(n), HEADER, ok), 0u) << n;
  }
}

}  // namespace
}  // namespace vorn::engine::rtp
