#include "engine/sctp/dcep.h"

#include <gtest/gtest.h>

namespace vorn::engine::sctp {
namespace {

struct ParseCase {
  const char* name;
  Bytes bytes;
  std::expected<DcepMessage, DcepError> expected;
};

DcepOpen open_of(ChannelType type, uint16_t priority, uint32_t reliability, std::string label,
                 std::string protocol) {
  return DcepOpen{type, priority, reliability, std::move(label), std::move(protocol)};
}

TEST(Dcep, ParseCases) {
  const std::vector<ParseCase> cases = {
      {"ack", {0x02}, DcepAck{}},
      {"open reliable with label and protocol",
       {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0, 3, 'c', 'h', 'a', 't', 'j', 's', 'n'},
       open_of(ChannelType::Reliable, 256, 0, "chat", "jsn")},
      {"open empty label and protocol", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       open_of(ChannelType::Reliable, 0, 0, "", "")},
      {"open unordered rexmit",
       {0x03, 0x81, 0, 0, 0x00, 0x00, 0x00, 0x05, 0, 1, 0, 0, 'x'},
       open_of(ChannelType::PartialReliableRexmitUnordered, 0, 5, "x", "")},
      {"open timed", {0x03, 0x02, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0},
       open_of(ChannelType::PartialReliableTimed, 0, 65536, "", "")},
      {"empty", {}, std::unexpected(DcepError::Empty)},
      {"unknown type", {0x04}, std::unexpected(DcepError::UnknownType)},
      {"data message type zero", {0x00, 1, 2}, std::unexpected(DcepError::UnknownType)},
      {"ack with trailing byte", {0x02, 0x00}, std::unexpected(DcepError::TrailingBytes)},
      {"open header cut", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::unexpected(DcepError::Truncated)},
      {"open label longer than message", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'},
       std::unexpected(DcepError::Truncated)},
      {"open protocol longer than message", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 'a'},
       std::unexpected(DcepError::Truncated)},
      {"open with trailing bytes", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99},
       std::unexpected(DcepError::TrailingBytes)},
      {"open bad channel type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::unexpected(DcepError::BadChannelType)},
      {"open bad channel type high bit", {0x03, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::unexpected(DcepError::BadChannelType)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dcep(c.bytes), c.expected);
  }
}

TEST(Dcep, OpenRoundTrip) {
  for (const auto& open : {open_of(ChannelType::Reliable, 0, 0, "", ""),
                           open_of(ChannelType::ReliableUnordered, 512, 0, "signalling", "json"),
                           open_of(ChannelType::PartialReliableTimedUnordered, 1, 3000,
                                   std::string(300, 'l'), std::string(70000, 'p'))}) {
    auto parsed = parse_dcep(build_dcep_open(open));
    ASSERT_TRUE(parsed);
    DcepOpen expected = open;
    expected.protocol.resize(std::min<size_t>(expected.protocol.size(), 0xFFFF));
    EXPECT_EQ(std::get<DcepOpen>(*parsed), expected);
  }
  EXPECT_EQ(parse_dcep(build_dcep_ack()), DcepMessage(DcepAck{}));
}

}  // namespace
}  // namespace vorn::engine::sctp
