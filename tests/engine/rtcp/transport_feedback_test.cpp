/*
 * Exercises transport feedback, which records for consecutive sequence numbers whether each packet
 * arrived and how far its arrival lies from the previous received one. Statuses are packed into
 * 16-bit chunks; deltas follow in 250 µs units, one byte when small and two when large. Some tests
 * target the message itself: parsing hand-built bytes, encoding through reporting and reading out
 * through packets(). Others feed arrivals one by one to TransportFeedbackBuilder until it is full
 * or refuses one, then parse what it wrote and compare.
 */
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

// Wraps the given chunks and deltas, in that order, in a valid header and fixed fields, so that a
// refusal comes from the feedback parser and not from the length. Uneven sizes get marked padding,
// which the header parser removes again. The SSRCs are fixed at 1 and 2.
Bytes feedback_bytes(uint16_t base, uint16_t count, uint32_t reference24, uint8_t fb_count, const Bytes& rest) {
  Bytes body = {0, 0, 0, 1, 0, 0, 0, 2};
  append_be16(body, base);
  append_be16(body, count);
  // The reference time is passed as raw 24 bits, so 0xFFFFFF stands for -1; the feedback count
  // takes the low byte of the word.
  append_be32(body, (reference24 << 8) | fb_count);
  body.insert(body.end(), rest.begin(), rest.end());
  Bytes out;
  const size_t start = begin_packet(out, TransportFeedback::FMT, RTP_FEEDBACK);
  out.insert(out.end(), body.begin(), body.end());
  end_packet(out, start, true);
  return out;
}

// The statuses of a feedback, read out.
std::vector<Packet> expanded(const TransportFeedback& feedback) {
  // The feedback holds chunks and deltas; iterating packets() turns them into one Packet per
  // status.
  return {feedback.packets().begin(), feedback.packets().end()};
}

// The received flags of a parsed feedback, as a string of 0 and 1.
std::string statuses(const TransportFeedback& feedback) {
  std::string s;
  for (const Packet& p : feedback.packets()) s += p.received ? '1' : '0';
  return s;
}

TEST(TransportFeedback, RunLengthChunkFromTheDraft) {
  // Run of 221 packets received with small deltas: |0|01|0000011011101| = 0x20DD.
  Bytes rest = {0x20, 0xDD};
  for (int i = 0; i < 221; ++i) rest.push_back(static_cast<uint8_t>(i));
  const auto feedback = parse_one<TransportFeedback>(feedback_bytes(100, 221, 5, 9, rest));
  ASSERT_TRUE(feedback);
  const std::vector<Packet> packets = expanded(*feedback);
  ASSERT_EQ(packets.size(), 221u);
  // The last entry has sequence 100 + 220 = 320. Its delta byte is unsigned, so 220 must not come
  // back negative.
  EXPECT_EQ(packets[220], (Packet{320, true, 220}));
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
  // The first chunk gives 14 statuses and the second the remaining two. Eight received packets of
  // the first and the small one of the second use the bytes 1 to 9; the large delta takes 0xFF
  // 0xFE, which is -2.
  const auto feedback = parse_one<TransportFeedback>(feedback_bytes(0xFFFE, 16, 0xFFFFFF, 0, rest));
  ASSERT_TRUE(feedback);
  EXPECT_EQ(statuses(*feedback), "0111110001110011");
  EXPECT_EQ(feedback->reference_time, -1);
  const std::vector<Packet> packets = expanded(*feedback);
  EXPECT_EQ(packets[0].sequence, 0xFFFE);
  EXPECT_EQ(packets[2], (Packet{0x0000, true, 2}));
  EXPECT_EQ(packets[14], (Packet{12, true, 9}));
  EXPECT_EQ(packets[15], (Packet{13, true, -2}));
  // A lost packet uses no delta byte and reads out with delta 0, so the deltas after it are not
  // displaced.
  EXPECT_EQ(packets[6], (Packet{4, false, 0}));
}

TEST(TransportFeedback, RejectsMalformed) {
  struct Case {
    const char* name;
    uint16_t count;
    Bytes rest;
  };
  // A 1-bit vector covers 14 statuses, so 15 need another chunk. 0x2002 is a run of two small
  // deltas with one byte supplied, and 0x4001 is one large delta with half of its two bytes.
  // 0x6001 and 0xF000 both use symbol 3.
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
  // The fixed fields end at byte 20. At 24 bytes the chunk and two deltas are left, one fewer than
  // the run of three needs.
  for (size_t n = 4; n < ok.size(); n += 4) EXPECT_FALSE(parse_one<TransportFeedback>(test::with_size(ok, n))) << n;
  Bytes nack_fmt = ok;
  // Keeps the version and padding bits and replaces the FMT.
  nack_fmt[0] = static_cast<uint8_t>((nack_fmt[0] & 0xE0) | 1);
  EXPECT_FALSE(parse_one<TransportFeedback>(nack_fmt));
}

TEST(TransportFeedback, SerializeRoundTripsRandomPatterns) {
  // The fixed seed repeats the same patterns on each run, so a round number in a failure message
  // can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const auto base = static_cast<uint16_t>(rng());
    // Covers the whole signed 24-bit range, from -0x800000 to 0x7FFFFF.
    const int32_t reference = static_cast<int32_t>(rng() % 0x1000000) - 0x800000;
    const auto fb_count = static_cast<uint8_t>(rng());
    std::vector<Packet> packets;
    const size_t count = 1 + rng() % 300;
    const int style = round % 4;  // long runs, all small, mixed, many large
    for (size_t i = 0; i < count; ++i) {
      Packet p{static_cast<uint16_t>(base + i), false, 0};
      const uint32_t r = rng() % 100;
      // Style 0 alternates 40 received with 40 lost, which suits run-length chunks; the other
      // styles lose about one packet in five at random.
      p.received = style == 0 ? (i / 40) % 2 == 0 : r < 80;
      // Values from 0 to 255 take one byte; the negative ones of style 2 and nearly all of style 3
      // need two. Lost packets must keep delta 0, because that is what reading them out gives.
      if (p.received) {
        p.delta = style == 3 ? static_cast<int32_t>(rng() % 65536) - 32768
                  : style == 2 && r < 20 ? -static_cast<int32_t>(rng() % 100) - 1
                                         : static_cast<int32_t>(rng() % 256);
      }
      packets.push_back(p);
    }
    const auto feedback = TransportFeedback::reporting(0x11, 0x22, base, reference, fb_count, packets);
    // Reading out before serializing separates a mistake in building the chunks from one in
    // writing or parsing the bytes.
    EXPECT_EQ(expanded(feedback), packets) << round;
    const Bytes bytes = serialized(feedback);
    EXPECT_EQ(bytes.size() % 4, 0u);
    const auto parsed = parse_one<TransportFeedback>(bytes);
    ASSERT_TRUE(parsed) << round;
    EXPECT_EQ(*parsed, feedback) << round;
    EXPECT_EQ(expanded(*parsed), packets) << round;
    EXPECT_EQ(parsed->reference_time, reference) << round;
    EXPECT_EQ(parsed->feedback_count, fb_count) << round;
  }
}

TEST(TransportFeedback, CompactChunks) {
  // The expected sizes add up the header, the 16 fixed bytes, chunks, deltas and fill. One run
  // covers 100 equal statuses, so this packet takes 124 bytes.
  std::vector<Packet> all_small;
  for (uint16_t i = 0; i < 100; ++i) all_small.push_back({i, true, 1});
  // One run-length chunk, padded.
  EXPECT_EQ(serialized(TransportFeedback::reporting(1, 2, 0, 0, 0, all_small)).size(), 4u + 16 + 2 + 100 + 2);
  std::vector<Packet> alternating;
  // Run-length chunks would need one chunk for each of these 28 statuses, while two vectors hold
  // 14 each. The 14 received packets add a byte apiece, even for a delta of 0.
  for (uint16_t i = 0; i < 28; ++i) alternating.push_back({i, i % 2 == 0, 0});
  // Two 1-bit vectors.
  EXPECT_EQ(serialized(TransportFeedback::reporting(1, 2, 0, 0, 0, alternating)).size(), 4u + 16 + 4 + 14 + 2);
}

// A packet of a few dozen bytes may claim up to 65,535 statuses in run-length chunks of 8,191:
// what parsing keeps must follow the packet's size, and reading the statuses out must still
// find them all, past chunks that hold none.
TEST(TransportFeedback, ClaimedStatusesAreNotExpanded) {
  struct Case {
    const char* name;
    uint16_t count;
    std::vector<uint16_t> chunks;
    Bytes deltas;
    bool accepted;
    size_t received;
  };
  // Nine runs of 8191 cover 73719 statuses, more than the 65535 claimed, but eight cover 65528 and
  // fall seven short. That leaves seven for the vector 0x8080, whose seventh symbol is its only
  // received one. 0x0000 and 0x2000 are runs of length zero and 0x2001 is a single small delta.
  const std::vector<Case> cases = {
      {"nine runs of not received", 0xFFFF, std::vector<uint16_t>(9, 0x1FFF), {}, true, 0},
      {"runs of not received, then a vector of which the count keeps seven", 0xFFFF,
       {0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x8080}, {7}, true, 1},
      {"empty runs before the only status", 1, {0x0000, 0x2000, 0x0000, 0x2001}, {9}, true, 1},
      {"runs of small deltas without the deltas", 0xFFFF, std::vector<uint16_t>(9, 0x3FFF), {}, false, 0},
      {"runs of large deltas with a few of them", 0xFFFF, std::vector<uint16_t>(9, 0x5FFF), {0, 1, 0, 2}, false, 0},
      {"runs ending short of the count", 0xFFFF, std::vector<uint16_t>(8, 0x1FFF), {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rest;
    for (uint16_t chunk : c.chunks) append_be16(rest, chunk);
    rest.insert(rest.end(), c.deltas.begin(), c.deltas.end());
    const Bytes bytes = feedback_bytes(0xFFF0, c.count, 0, 0, rest);
    // The largest case has 20 bytes of header and fixed fields, 18 of chunks and 4 of deltas,
    // which pads to 44.
    EXPECT_LE(bytes.size(), 44u);
    const auto feedback = parse_one<TransportFeedback>(bytes);
    ASSERT_EQ(feedback.has_value(), c.accepted);
    if (!feedback) continue;
    EXPECT_EQ(feedback->chunks, c.chunks);
    EXPECT_EQ(feedback->deltas, c.deltas);
    // Capacity is measured instead of size, because memory reserved from the claimed count would
    // show up only there.
    EXPECT_LE(feedback->chunks.capacity() * sizeof(uint16_t) + feedback->deltas.capacity(), bytes.size());
    size_t statuses = 0, received = 0;
    Packet last;
    for (const Packet& p : feedback->packets()) {
      ++statuses;
      received += p.received;
      last = p;
    }
    EXPECT_EQ(statuses, c.count);
    EXPECT_EQ(feedback->packets().size(), c.count);
    EXPECT_EQ(received, c.received);
    // The sequence number wraps: 0xFFF0 + 0xFFFF - 1 leaves 0xFFEE in 16 bits.
    EXPECT_EQ(last.sequence, static_cast<uint16_t>(0xFFF0 + c.count - 1));
    // In both accepted cases with one received packet, that packet is the last status, so reading
    // must get past everything before it and still pick the first delta.
    if (c.received == 1) {
      EXPECT_EQ(last, (Packet{last.sequence, true, c.deltas[0]}));
    }
    // Chunks are written back as they were received, so even the zero-length runs survive.
    EXPECT_EQ(serialized(*feedback), bytes);
  }
}

// Arrival times a parsed feedback implies, relative to the reference time.
std::vector<std::pair<uint16_t, int64_t>> arrivals(const TransportFeedback& feedback) {
  std::vector<std::pair<uint16_t, int64_t>> out;
  // The reference time counts 64 ms and a delta 250 µs; the result is in microseconds. The largest
  // reference times 64000 exceeds 32 bits, hence the 64-bit sum.
  int64_t time = int64_t{feedback.reference_time} * 64000;
  for (const Packet& p : feedback.packets()) {
    // Deltas run from one received packet to the next, so lost packets leave the clock where it
    // is.
    if (!p.received) continue;
    time += int64_t{p.delta} * 250;
    out.emplace_back(p.sequence, time);
  }
  return out;
}

TEST(TransportFeedbackBuilder, DeltasDoNotDrift) {
  TransportFeedbackBuilder builder(5, 6, 3);
  EXPECT_TRUE(builder.empty());
  // Neither the start nor the step is a multiple of 250 µs. Rounding each 333 µs gap by itself
  // would give 250 every time and lag by 83 µs per packet, nearly 25 ms at the end. Staying within
  // 125 µs, half a unit, takes deltas measured from the time already encoded.
  const int64_t start = 10'000'037;
  for (int64_t i = 0; i < 300; ++i) ASSERT_TRUE(builder.add_received(1000 + i, start + i * 333));
  EXPECT_FALSE(builder.empty());
  Bytes out;
  builder.serialize(out);
  const auto feedback = parse_one<TransportFeedback>(out);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->base_sequence, 1000);
  EXPECT_EQ(feedback->feedback_count, 3);
  // 10 000 037 / 64000 is 156, or 9.984 s; the first delta carries the remaining 16 037 µs as 64
  // units.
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
  // The first arrival is exactly 1000 reference units and the others lie on the 250 µs grid, so
  // the deltas below involve no rounding.
  const auto feedback = parse_one<TransportFeedback>(serialized(builder));
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->base_sequence, 0xFFFD);
  const std::vector<Packet> packets = expanded(*feedback);
  // The last sequence is 4 + 500 = 504 after the base, which makes 505 statuses with the base
  // itself.
  ASSERT_EQ(packets.size(), 505u);
  EXPECT_EQ(statuses(*feedback).substr(0, 5), "10101");
  EXPECT_EQ(packets[4].sequence, 0x0001);
  EXPECT_EQ(packets[4].delta, -20);
  // 0x0001 + 500 is 0x01F5, and the 15 ms since the previous received packet are 60 units.
  EXPECT_EQ(packets[504], (Packet{0x01F5, true, 60}));
  const std::string received = statuses(*feedback);
  EXPECT_EQ(std::count(received.begin(), received.end(), '1'), 4);
}

TEST(TransportFeedbackBuilder, RefusesWhatDoesNotFit) {
  TransportFeedbackBuilder builder(1, 2, 0);
  // This time lies on the 250 µs grid, so the limits below are exact.
  ASSERT_TRUE(builder.add_received(50, 1'000'000));
  // A refusal must leave the builder unchanged, because later calls and the final parse go on with
  // the same one.
  EXPECT_FALSE(builder.add_received(50, 1'000'100));  // not after the previous one
  EXPECT_FALSE(builder.add_received(49, 1'000'100));
  // 32767 units of 250 µs fit two bytes; one more does not.
  EXPECT_FALSE(builder.add_received(51, 1'000'000 + 32768 * 250));
  // The two-byte delta is signed and reaches down to -32768, so this is one unit too far.
  EXPECT_FALSE(builder.add_received(51, 1'000'000 - 32769 * 250));
  ASSERT_TRUE(builder.add_received(51, 1'000'000 + 32767 * 250));
  // 0xFFFF statuses at most: base 50 holds up to 50 + 0xFFFE.
  EXPECT_FALSE(builder.add_received(50 + 0xFFFF, 9'200'000));
  ASSERT_TRUE(builder.add_received(50 + 0xFFFE, 9'200'000));
  const auto feedback = parse_one<TransportFeedback>(serialized(builder));
  ASSERT_TRUE(feedback);
  const std::vector<Packet> packets = expanded(*feedback);
  EXPECT_EQ(packets.size(), 0xFFFFu);
  EXPECT_TRUE(packets.back().received);

  // A packet refused for its delta starts the next builder.
  TransportFeedbackBuilder next(1, 2, 1);
  // A new builder takes its reference time from its first packet, so the gap to the earlier
  // arrival no longer has to fit a delta.
  EXPECT_TRUE(next.add_received(52, 1'000'000 + 32768 * 250));
}

TEST(TransportFeedbackBuilder, StaysUnderTheSizeLimit) {
  TransportFeedbackBuilder builder(1, 2, 0);
  int64_t seq = 0;
  int64_t time = 0;
  // Alternating large jumps need 2-byte deltas and 2-bit vectors: the worst case per packet.
  while (builder.add_received(seq, time)) {
    ++seq;
    // With seq already raised, odd packets go back 90 ms and even ones forward 100 ms: -360 and
    // 400 units, neither of which fits one byte.
    time += (seq % 2 == 0) ? 100'000 : -90'000;
  }
  EXPECT_GT(seq, 300);
  const Bytes bytes = serialized(builder);
  EXPECT_LE(bytes.size(), TransportFeedbackBuilder::MAX_PACKET_SIZE);
  // Stopping far too early would also pass the upper limit, so the packet must come within 8 bytes
  // of it.
  EXPECT_GT(bytes.size(), TransportFeedbackBuilder::MAX_PACKET_SIZE - 8);
  const auto feedback = parse_one<TransportFeedback>(bytes);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(static_cast<int64_t>(feedback->packets().size()), seq);
  TransportFeedbackBuilder next(1, 2, 1);
  // The loop ends without advancing, so seq and time still describe the refused packet and nothing
  // is lost between builders.
  EXPECT_TRUE(next.add_received(seq, time));
}

TEST(TransportFeedbackBuilder, MatchesTheStructsEncoding) {
  // The builder's incremental chunks and those made from the statuses must agree byte for byte.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    TransportFeedbackBuilder builder(1, 2, 4);
    int64_t seq = 70000 + rng() % 100;
    int64_t time = 5'000'000;
    for (int i = 0; i < 150; ++i) {
      if (!builder.add_received(seq, time)) break;
      // About one packet in four may be followed by a gap of up to 19. One in eight arrives 8 to
      // 20 ms earlier than its predecessor and needs a large delta; the rest advance by less than
      // 12 ms and stay small.
      seq += 1 + (rng() % 4 == 0 ? rng() % 20 : 0);
      time += static_cast<int64_t>(rng() % 12000) - (rng() % 8 == 0 ? 20000 : 0);
    }
    const Bytes bytes = serialized(builder);
    const auto feedback = parse_one<TransportFeedback>(bytes);
    ASSERT_TRUE(feedback);
    // The same statuses can be divided into chunks in several ways, so equal bytes mean that both
    // encoders make the same choices, not just that both are valid.
    const auto encoded = TransportFeedback::reporting(feedback->sender_ssrc, feedback->media_ssrc, feedback->base_sequence,
                                                      feedback->reference_time, feedback->feedback_count, expanded(*feedback));
    EXPECT_EQ(serialized(encoded), bytes) << round;
  }
}

TEST(TransportFeedbackBuilder, EmptyWritesNothing) {
  TransportFeedbackBuilder builder(1, 2, 0);
  Bytes out;
  // With no arrival there is no base sequence or reference time to write, so not even a header is
  // appended.
  builder.serialize(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vorn::engine::rtcp
