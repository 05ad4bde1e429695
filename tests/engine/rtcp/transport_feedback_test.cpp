#include "engine/rtcp/transport_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/rtcp/rtcp_test_support.h"

namespace vorn::engine::rtcp {
namespace {

using test::parse_one;
using test::serialized;
using Packet = TransportFeedback::Packet;

Bytes feedback_bytes(uint16_t base, uint16_t count, uint32_t reference24, uint8_t fb_count, const Bytes& rest) {
  Bytes body = {0, 0, 0, 1, 0, 0, 0, 2};
  append_be16(body, base);
  append_be16(body, count);
  append_be32(body, (reference24 << 8) | fb_count);
  body.insert(body.end(), rest.begin(), rest.end());
  Bytes out;
  const size_t start = begin_packet(out, TransportFeedback::FMT, RTP_FEEDBACK);
  out.insert(out.end(), body.begin(), body.end());
  end_packet(out, start, true);
  return out;
}

// The received flags of a parsed feedback, as a string of 0 and 1.
std::string statuses(const TransportFeedback& feedback) {
  std::string s;
  for (const auto& p : feedback.packets) s += p.received ? '1' : '0';
  return s;
}

TEST(TransportFeedback, RunLengthChunkFromTheDraft) {
  // Run of 221 packets received with small deltas: |0|01|0000011011101| = 0x20DD.
  Bytes rest = {0x20, 0xDD};
  for (int i = 0; i < 221; ++i) rest.push_back(static_cast<uint8_t>(i));
  const auto feedback = parse_one<TransportFeedback>(feedback_bytes(100, 221, 5, 9, rest));
  ASSERT_TRUE(feedback);
  ASSERT_EQ(feedback->packets.size(), 221u);
  EXPECT_EQ(feedback->packets[220], (Packet{320, true, 220}));
  EXPECT_EQ(feedback->reference_time, 5);
  EXPECT_EQ(feedback->feedback_count, 9);
  EXPECT_EQ(feedback->sender_ssrc, 1u);
  EXPECT_EQ(feedback->media_ssrc, 2u);
}

TEST(TransportFeedback, StatusVectorChunksAcrossTheWrap) {
  // 1-bit vector |1|0|01111100011100| (0x9F1C): one lost, five received, three lost, three
  // received, two lost. Then a 2-bit vector |1|1|01 10 00 00 00 00 00| (0xD800) of which the
  // status count keeps the first two: small delta, then a large (negative) one.
  Bytes rest = {0x9F, 0x1C, 0xD8, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFE};
  const auto feedback = parse_one<TransportFeedback>(feedback_bytes(0xFFFE, 16, 0xFFFFFF, 0, rest));
  ASSERT_TRUE(feedback);
  EXPECT_EQ(statuses(*feedback), "0111110001110011");
  EXPECT_EQ(feedback->reference_time, -1);
  EXPECT_EQ(feedback->packets[0].sequence, 0xFFFE);
  EXPECT_EQ(feedback->packets[2], (Packet{0x0000, true, 2}));
  EXPECT_EQ(feedback->packets[14], (Packet{12, true, 9}));
  EXPECT_EQ(feedback->packets[15], (Packet{13, true, -2}));
  EXPECT_EQ(feedback->packets[6], (Packet{4, false, 0}));
}

TEST(TransportFeedback, RejectsMalformed) {
  struct Case {
    const char* name;
    uint16_t count;
    Bytes rest;
  };
  const std::vector<Case> cases = {
      {"chunks end before the status count", 15, {0x9F, 0x1C}},
      {"missing small delta", 2, {0x20, 0x02, 7}},
      {"missing half of a large delta", 1, {0x40, 0x01, 0x12}},
      {"reserved symbol in a run", 1, {0x60, 0x01}},
      {"reserved symbol in a 2-bit vector", 1, {0xF0, 0x00}},
      {"no chunk at all", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_one<TransportFeedback>(feedback_bytes(1, c.count, 0, 0, c.rest)));
  }
  // The reserved symbol beyond the status count does not matter.
  EXPECT_TRUE(parse_one<TransportFeedback>(feedback_bytes(1, 1, 0, 0, {0xC3, 0x00})));
  const Bytes ok = feedback_bytes(1, 3, 0, 0, {0x20, 0x03, 1, 2, 3});
  ASSERT_TRUE(parse_one<TransportFeedback>(ok));
  for (size_t n = 4; n < ok.size(); n += 4) EXPECT_FALSE(parse_one<TransportFeedback>(test::with_size(ok, n))) << n;
  Bytes nack_fmt = ok;
  nack_fmt[0] = static_cast<uint8_t>((nack_fmt[0] & 0xE0) | 1);
  EXPECT_FALSE(parse_one<TransportFeedback>(nack_fmt));
}

TEST(TransportFeedback, SerializeRoundTripsRandomPatterns) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    TransportFeedback feedback{0x11, 0x22, static_cast<uint16_t>(rng()), static_cast<int32_t>(rng() % 0x1000000) - 0x800000,
                               static_cast<uint8_t>(rng()), {}};
    const size_t count = 1 + rng() % 300;
    const int style = round % 4;  // long runs, all small, mixed, many large
    for (size_t i = 0; i < count; ++i) {
      Packet p{static_cast<uint16_t>(feedback.base_sequence + i), false, 0};
      const uint32_t r = rng() % 100;
      p.received = style == 0 ? (i / 40) % 2 == 0 : r < 80;
      if (p.received) {
        p.delta = style == 3 ? static_cast<int32_t>(rng() % 65536) - 32768
                  : style == 2 && r < 20 ? -static_cast<int32_t>(rng() % 100) - 1
                                         : static_cast<int32_t>(rng() % 256);
      }
      feedback.packets.push_back(p);
    }
    const Bytes bytes = serialized(feedback);
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_EQ(parse_one<TransportFeedback>(bytes), feedback) << round;
  }
}

TEST(TransportFeedback, CompactChunks) {
  TransportFeedback all_small{1, 2, 0, 0, 0, {}};
  for (uint16_t i = 0; i < 100; ++i) all_small.packets.push_back({i, true, 1});
  EXPECT_EQ(serialized(all_small).size(), 4u + 16 + 2 + 100 + 2);  // one run-length chunk, padded
  TransportFeedback alternating{1, 2, 0, 0, 0, {}};
  for (uint16_t i = 0; i < 28; ++i) alternating.packets.push_back({i, i % 2 == 0, 0});
  EXPECT_EQ(serialized(alternating).size(), 4u + 16 + 4 + 14 + 2);  // two 1-bit vectors
}

// Arrival times a parsed feedback implies, relative to the reference time.
std::vector<std::pair<uint16_t, int64_t>> arrivals(const TransportFeedback& feedback) {
  std::vector<std::pair<uint16_t, int64_t>> out;
  int64_t time = int64_t{feedback.reference_time} * 64000;
  for (const auto& p : feedback.packets) {
    if (!p.received) continue;
    time += int64_t{p.delta} * 250;
    out.emplace_back(p.sequence, time);
  }
  return out;
}

TEST(TransportFeedbackBuilder, DeltasDoNotDrift) {
  TransportFeedbackBuilder builder(5, 6, 3);
  EXPECT_TRUE(builder.empty());
  const int64_t start = 10'000'037;
  for (int64_t i = 0; i < 300; ++i) ASSERT_TRUE(builder.add_received(1000 + i, start + i * 333));
  EXPECT_FALSE(builder.empty());
  Bytes out;
  builder.serialize(out);
  const auto feedback = parse_one<TransportFeedback>(out);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->base_sequence, 1000);
  EXPECT_EQ(feedback->feedback_count, 3);
  EXPECT_EQ(feedback->reference_time, start / 64000);
  const auto times = arrivals(*feedback);
  ASSERT_EQ(times.size(), 300u);
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_LE(std::abs(times[i].second - (start + static_cast<int64_t>(i) * 333)), 125) << i;
  }
}

TEST(TransportFeedbackBuilder, GapsNegativeDeltasAndTheWrap) {
  TransportFeedbackBuilder builder(1, 2, 0);
  // Unwrapped sequences run across 0xFFFF; arrivals go back in time once.
  ASSERT_TRUE(builder.add_received(0x1FFFD, 64'000'000));
  ASSERT_TRUE(builder.add_received(0x1FFFF, 64'010'000));
  ASSERT_TRUE(builder.add_received(0x20001, 64'005'000));  // 5 ms earlier: a negative delta
  ASSERT_TRUE(builder.add_received(0x20001 + 500, 64'020'000));  // a long gap
  const auto feedback = parse_one<TransportFeedback>(serialized(builder));
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->base_sequence, 0xFFFD);
  ASSERT_EQ(feedback->packets.size(), 505u);
  EXPECT_EQ(statuses(*feedback).substr(0, 5), "10101");
  EXPECT_EQ(feedback->packets[4].sequence, 0x0001);
  EXPECT_EQ(feedback->packets[4].delta, -20);
  EXPECT_EQ(feedback->packets[504], (Packet{0x01F5, true, 60}));
  const std::string received = statuses(*feedback);
  EXPECT_EQ(std::count(received.begin(), received.end(), '1'), 4);
}

TEST(TransportFeedbackBuilder, RefusesWhatDoesNotFit) {
  TransportFeedbackBuilder builder(1, 2, 0);
  ASSERT_TRUE(builder.add_received(50, 1'000'000));
  EXPECT_FALSE(builder.add_received(50, 1'000'100));  // not after the previous one
  EXPECT_FALSE(builder.add_received(49, 1'000'100));
  // 32767 units of 250 µs fit two bytes; one more does not.
  EXPECT_FALSE(builder.add_received(51, 1'000'000 + 32768 * 250));
  EXPECT_FALSE(builder.add_received(51, 1'000'000 - 32769 * 250));
  ASSERT_TRUE(builder.add_received(51, 1'000'000 + 32767 * 250));
  // 0xFFFF statuses at most: base 50 holds up to 50 + 0xFFFE.
  EXPECT_FALSE(builder.add_received(50 + 0xFFFF, 9'200'000));
  ASSERT_TRUE(builder.add_received(50 + 0xFFFE, 9'200'000));
  const auto feedback = parse_one<TransportFeedback>(serialized(builder));
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->packets.size(), 0xFFFFu);
  EXPECT_TRUE(feedback->packets.back().received);

  // A packet refused for its delta starts the next builder.
  TransportFeedbackBuilder next(1, 2, 1);
  EXPECT_TRUE(next.add_received(52, 1'000'000 + 32768 * 250));
}

TEST(TransportFeedbackBuilder, StaysUnderTheSizeLimit) {
  TransportFeedbackBuilder builder(1, 2, 0);
  int64_t seq = 0;
  int64_t time = 0;
  // Alternating large jumps need 2-byte deltas and 2-bit vectors: the worst case per packet.
  while (builder.add_received(seq, time)) {
    ++seq;
    time += (seq % 2 == 0) ? 100'000 : -90'000;
  }
  EXPECT_GT(seq, 300);
  const Bytes bytes = serialized(builder);
  EXPECT_LE(bytes.size(), TransportFeedbackBuilder::MAX_PACKET_SIZE);
  EXPECT_GT(bytes.size(), TransportFeedbackBuilder::MAX_PACKET_SIZE - 8);
  const auto feedback = parse_one<TransportFeedback>(bytes);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(static_cast<int64_t>(feedback->packets.size()), seq);
  TransportFeedbackBuilder next(1, 2, 1);
  EXPECT_TRUE(next.add_received(seq, time));
}

TEST(TransportFeedbackBuilder, MatchesTheStructsEncoding) {
  // The builder's incremental chunks and serialize's must agree byte for byte.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    TransportFeedbackBuilder builder(1, 2, 4);
    int64_t seq = 70000 + rng() % 100;
    int64_t time = 5'000'000;
    for (int i = 0; i < 150; ++i) {
      if (!builder.add_received(seq, time)) break;
      seq += 1 + (rng() % 4 == 0 ? rng() % 20 : 0);
      time += static_cast<int64_t>(rng() % 12000) - (rng() % 8 == 0 ? 20000 : 0);
    }
    const Bytes bytes = serialized(builder);
    const auto feedback = parse_one<TransportFeedback>(bytes);
    ASSERT_TRUE(feedback);
    EXPECT_EQ(serialized(*feedback), bytes) << round;
  }
}

TEST(TransportFeedbackBuilder, EmptyWritesNothing) {
  TransportFeedbackBuilder builder(1, 2, 0);
  Bytes out;
  builder.serialize(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vorn::engine::rtcp
