/*
 * Drives parse_compound, which walks the packets laid end to end in one buffer and returns a
 * variant for each one it recognises. A packet with a sound header but an unknown type or a body
 * that does not parse is skipped by its length. A malformed header ends the walk, since the next
 * packet can no longer be located. Packets parsed earlier are kept in both cases.
 */
#include "engine/rtcp/rtcp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorn::engine::rtcp {
namespace {

// Each serialize call appends to the same buffer. The sender report comes first and takes 28 + 24
// = 52 bytes, an offset the malformed-header test relies on.
Bytes compound_sr_sdes_remb() {
  Bytes out;
  SenderReport{0xAAAA, 0x1122334455667788ull, 90000, 10, 1200, {{0xBBBB, 0, 0, 100, 3, 0, 0}}}.serialize(out);
  Sdes{{{0xAAAA, "cname-of-a"}}}.serialize(out);
  Remb{0xAAAA, 300000, {0xBBBB}}.serialize(out);
  return out;
}

TEST(ParseCompound, SenderReportSdesRemb) {
  const auto packets = parse_compound(compound_sr_sdes_remb());
  ASSERT_EQ(packets.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<SenderReport>(packets[0]));
  EXPECT_EQ(std::get<SenderReport>(packets[0]).rtp_timestamp, 90000u);
  ASSERT_TRUE(std::holds_alternative<Sdes>(packets[1]));
  EXPECT_EQ(std::get<Sdes>(packets[1]).chunks[0].cname, "cname-of-a");
  ASSERT_TRUE(std::holds_alternative<Remb>(packets[2]));
  EXPECT_EQ(std::get<Remb>(packets[2]).ssrcs, (std::vector<uint32_t>{0xBBBB}));
}

TEST(ParseCompound, ReducedSizeSinglePli) {
  const Bytes pli = {0x81, 206, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  // A lone feedback packet is accepted without a sender or receiver report in front of it.
  const auto packets = parse_compound(pli);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(std::get<Pli>(packets[0]), (Pli{1, 2}));
}

TEST(ParseCompound, EveryKindDispatched) {
  Bytes out;
  ReceiverReport{1, {}}.serialize(out);
  Bye{{1}}.serialize(out);
  // Nack and TransportFeedback share packet type 205, so dispatch has to look at the FMT in the
  // count field as well as at the type.
  Nack{1, 2, {5}}.serialize(out);
  Fir{1, {{2, 3}}}.serialize(out);
  TransportFeedback::reporting(1, 2, 3, 4, 5, {{3, true, 1}}).serialize(out);
  const auto packets = parse_compound(out);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>(packets[0]));
  EXPECT_TRUE(std::holds_alternative<Bye>(packets[1]));
  EXPECT_TRUE(std::holds_alternative<Nack>(packets[2]));
  EXPECT_TRUE(std::holds_alternative<Fir>(packets[3]));
  EXPECT_TRUE(std::holds_alternative<TransportFeedback>(packets[4]));
}

TEST(ParseCompound, UnknownAndUnparsableSkipped) {
  Bytes out;
  ReceiverReport{7, {}}.serialize(out);
  const Bytes app = {0x80, 204, 0x00, 0x02, 0, 0, 0, 7, 'n', 'a', 'm', 'e'};               // APP
  const Bytes tmmbr = {0x83, 205, 0x00, 0x02, 0, 0, 0, 7, 0, 0, 0, 8};                     // RTPFB FMT 3
  const Bytes afb = {0x8F, 206, 0x00, 0x03, 0, 0, 0, 7, 0, 0, 0, 0, 'X', 'Y', 'Z', 'W'};   // not REMB
  const Bytes xr = {0x80, 207, 0x00, 0x01, 0, 0, 0, 7};
  const Bytes bad_sr = {0x81, 200, 0x00, 0x01, 0, 0, 0, 7};  // RC 1 without sender info
  // All five have valid lengths, so the walk can step over them; the Pli appended next shows that
  // none of them ends it.
  for (const Bytes* b : {&app, &tmmbr, &afb, &xr, &bad_sr}) out.insert(out.end(), b->begin(), b->end());
  Pli{7, 8}.serialize(out);
  const auto packets = parse_compound(out);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>(packets[0]));
  EXPECT_EQ(std::get<Pli>(packets[1]), (Pli{7, 8}));
}

TEST(ParseCompound, StopsAtAMalformedHeaderKeepingEarlierPackets) {
  Bytes out = compound_sr_sdes_remb();
  const size_t sr_size = 28 + 24;
  Bytes bad_version = out;
  // This gives the SDES packet version 1. The report before it survives, while the sound REMB
  // behind it is not reached.
  bad_version[sr_size] = 0x40;
  EXPECT_EQ(parse_compound(bad_version).size(), 1u);
  Bytes overlong = out;
  // 0x0100 stands for 257 words, or 1028 bytes.
  store_be16(overlong, sr_size + 2, 0x0100);  // SDES claims more than there is
  EXPECT_EQ(parse_compound(overlong).size(), 1u);
  Bytes trailing = out;
  // Two stray bytes are too few for a header, so they end the walk without costing the three
  // packets before them.
  trailing.insert(trailing.end(), {0x80, 201});
  EXPECT_EQ(parse_compound(trailing).size(), 3u);
}

TEST(ParseCompound, EveryCutKeepsTheCompletePackets) {
  const Bytes out = compound_sr_sdes_remb();
  std::vector<size_t> ends;
  // Packet ends come from the length fields: the sender report stores 12, which is 13 words, so
  // the first end is 52.
  for (size_t at = 0; at < out.size(); at += (size_t{load_be16(out, at + 2)} + 1) * 4) {
    ends.push_back(at + (size_t{load_be16(out, at + 2)} + 1) * 4);
  }
  ASSERT_EQ(ends.size(), 3u);
  for (size_t n = 0; n <= out.size(); ++n) {
    // Counts the packets lying wholly within the first n bytes, including one that ends exactly at
    // n. A packet cut in the middle claims more than is left and ends the walk.
    const size_t complete = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= n; }));
    EXPECT_EQ(parse_compound(ByteView(out).first(n)).size(), complete) << n;
  }
}

}  // namespace
}  // namespace vorn::engine::rtcp
