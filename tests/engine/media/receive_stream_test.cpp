/*
 * Drives a ReceiveStream with numbered packets at hand-picked times and checks the frames, NACK
 * lists, deadlines, counters and report blocks it hands back. Payloads carry their own flags and
 * sequence number, so seqs_of can tell from a delivered frame which packets went into it. Harness
 * ties a stream to the depacketizer below; tests push packets in through feed and repair, then
 * drain the result through frames. No real clock is involved: time moves because a test passes a
 * later Instant, and a hold runs out when the test calls handle_timeout.
 */
#include "engine/media/receive_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace vorn::engine::media {
namespace {

using std::chrono::milliseconds;

// A codec-independent depacketizer: the first payload byte carries flags, the frame is the
// concatenation of its packets' payloads.
constexpr uint8_t START = 1;
constexpr uint8_t KEY = 2;
// Makes assemble fail although the frame has all its packets, which is a different way to lose a
// frame than a missing number.
constexpr uint8_t REFUSE = 4;

// The methods read byte 0 without a length check, so a payload must hold at least one byte before
// it gets here.
class FakeDepacketizer : public codec::Depacketizer {
 public:
  bool starts_frame(ByteView payload) const override { return payload[0] & START; }
  // One refusing packet discards the whole frame. The flag bytes stay in the output, which gives
  // seqs_of its fixed three bytes per packet.
  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override {
    Bytes out;
    for (ByteView p : payloads) {
      if (p[0] & REFUSE) return std::nullopt;
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
  bool is_keyframe(ByteView first_payload) const override { return first_payload[0] & KEY; }
};

constexpr uint8_t PT = 96;
const Instant T0 = Instant{} + std::chrono::hours(1);

struct Packet {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  uint8_t flags;
};

// The payload names its packet: flags, then the sequence number.
Bytes payload_of(const Packet& p) {
  // High byte first: sequence 258 with START becomes {1, 1, 2}. seqs_of depends on this order and
  // on the length of three.
  return {p.flags, static_cast<uint8_t>(p.seq >> 8), static_cast<uint8_t>(p.seq)};
}

// The sequence numbers a frame was assembled from, read back from its payload.
std::vector<uint16_t> seqs_of(const ReceivedFrame& f) {
  std::vector<uint16_t> out;
  // Steps over one packet at a time and skips its flag byte. Six payload bytes give two numbers,
  // and an incomplete tail of one or two bytes is ignored.
  for (size_t i = 0; i + 2 < f.payload.size(); i += 3) {
    out.push_back(static_cast<uint16_t>((f.payload[i + 1] << 8) | f.payload[i + 2]));
  }
  return out;
}

struct Harness {
  explicit Harness(ReceiveStreamConfig config = {}) : stream(0x1234, config) {
    // Only PT gets a depacketizer; a packet of another payload type has none to go to.
    stream.set_depacketizer(PT, &depacketizer);
  }
  void feed(Instant now, const Packet& p) {
    // The buffer dies when this call returns, while frames are polled later, so nothing the stream
    // keeps may point into it.
    const Bytes b = payload_of(p);
    stream.handle_packet(now, p.seq, p.ts, p.marker, PT, b);
  }
  // Same packet contents as feed but through the repair entry. A repair fills a gap and counts as
  // received, yet stays out of the jitter estimate.
  void repair(Instant now, const Packet& p) {
    const Bytes b = payload_of(p);
    stream.handle_repair(now, p.seq, p.ts, p.marker, PT, b);
  }
  // Polls until the stream has nothing ready, so a second call returns just what became ready in
  // between. The checks for an empty result rely on that.
  std::vector<ReceivedFrame> frames() {
    std::vector<ReceivedFrame> out;
    while (auto f = stream.poll_frame()) out.push_back(std::move(*f));
    return out;
  }
  // The stream is given this member's address. Declared before stream, it is destroyed after it,
  // so the pointer stays valid for the stream's whole life.
  FakeDepacketizer depacketizer;
  ReceiveStream stream;
};

// With NACKs off, a missing packet can only be waited for: until REORDER_HOLD runs out or more
// than 15 later packets have come.
ReceiveStreamConfig audio_config() {
  return {.kind = MediaKind::Audio, .clock_rate = 48000, .reorder_window = 15, .nack = false};
}

// A whole one-packet video frame, and the packets of a longer one.
Packet single(uint16_t seq, uint32_t ts, uint8_t extra = 0) { return {seq, ts, true, uint8_t(START | extra)}; }
// The cast lets numbers run through the wrap: frame(65534, 3, 0) yields 65534, 65535, 0.
std::vector<Packet> frame(uint16_t first, size_t count, uint32_t ts, uint8_t extra = 0) {
  std::vector<Packet> out;
  for (size_t i = 0; i < count; ++i) {
    // The marker goes on the last packet, START and extra on the first, but REFUSE on all of them.
    // So frame(2, 2, 3000, REFUSE) gives flags 5 for packet 2, and flags 4 with the marker for
    // packet 3.
    out.push_back({static_cast<uint16_t>(first + i), ts, i + 1 == count,
                   static_cast<uint8_t>((i == 0 ? START | extra : 0) | (extra & REFUSE))});
  }
  return out;
}
std::vector<Packet> join(std::initializer_list<std::vector<Packet>> parts) {
  std::vector<Packet> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ExpectedFrame {
  std::vector<uint16_t> seqs;
  // False when something was lost between this frame and the one delivered before it, or when the
  // stream was joined in the middle of a frame.
  bool contiguous;
};

struct OrderCase {
  std::string name;
  std::vector<Packet> packets;  // in arrival order, all at once
  std::vector<ExpectedFrame> frames;
};

TEST(ReceiveStream, PacketOrdersToFrames) {
  // A dropped frame breaks contiguity even if no number is missing. In "assemble refuses" packets
  // 2 and 3 both arrive, yet 4 is expected as not contiguous. In "marker lost without a gap"
  // packet 3 brings a new timestamp while the frame of packet 2 is still open, so that frame is
  // dropped and 3 is marked.
  const std::vector<OrderCase> cases = {
      {"single-packet frames", {single(1, 0), single(2, 3000), single(3, 6000)},
       {{{1}, true}, {{2}, true}, {{3}, true}}},
      {"multi-packet frame", frame(10, 3, 0), {{{10, 11, 12}, true}}},
      {"reordered inside a frame", {{10, 0, false, START}, {12, 0, true, 0}, {11, 0, false, 0}},
       {{{10, 11, 12}, true}}},
      {"later frame whole first", join({{single(16, 0)}, {single(20, 6000)}, frame(17, 3, 3000)}),
       {{{16}, true}, {{17, 18, 19}, true}, {{20}, true}}},
      {"older than the first packet", {single(20, 3000), single(19, 0), single(21, 6000)},
       {{{20}, true}, {{21}, true}}},
      {"duplicates", {{10, 0, false, START}, {10, 0, false, START}, {11, 0, true, 0}, {11, 0, true, 0}},
       {{{10, 11}, true}}},
      {"across the sequence wrap", join({frame(65534, 3, 0), {single(1, 3000)}}),
       {{{65534, 65535, 0}, true}, {{1}, true}}},
      {"across the wrap, reordered", {single(65535, 0), single(1, 6000), single(0, 3000)},
       {{{65535}, true}, {{0}, true}, {{1}, true}}},
      {"assemble refuses", join({{single(1, 0)}, frame(2, 2, 3000, REFUSE), {single(4, 6000)}}),
       {{{1}, true}, {{4}, false}}},
      {"marker lost without a gap", join({{single(1, 0)}, {{2, 3000, false, START}}, {single(3, 6000)}}),
       {{{1}, true}, {{3}, false}}},
      {"a frame needs its start flag", join({{single(1, 0)}, {{2, 3000, true, 0}}, {single(3, 6000)}}),
       {{{1}, true}, {{3}, false}}},
      {"padding between frames makes no gap",
       {single(1, 0), {2, 0, false, START}, single(4, 3000), {3, 0, true, 0}},
       {{{1}, true}, {{2, 3}, true}, {{4}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Everything arrives at T0 and handle_timeout is never called, so the arrivals alone must
    // settle each case.
    for (const Packet& p : c.packets) h.feed(T0, p);
    const auto got = h.frames();
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(seqs_of(got[i]), c.frames[i].seqs) << "frame " << i;
      EXPECT_EQ(got[i].contiguous, c.frames[i].contiguous) << "frame " << i;
    }
    // A deadline left here would mean the stream still waits for a packet, although the case is
    // finished.
    EXPECT_EQ(h.stream.poll_timeout(), std::nullopt);
  }
}

// The first packets of a stream may come reordered: a first packet that starts no frame waits
// briefly for those before it.
TEST(ReceiveStream, StreamStart) {
  struct Case {
    std::string name;
    std::vector<Packet> packets;
    std::vector<ExpectedFrame> frames;  // after the start hold
  };
  // In "joined mid-frame" packets 5 and 6 never get a start, so they are discarded and 7 comes out
  // marked. In the last case 10 carries START, so the stream begins there and 9, the end of an
  // older frame, is neither waited for nor delivered.
  const std::vector<Case> cases = {
      {"first two swapped", {{11, 0, false, 0}, {10, 0, false, START}, {12, 0, true, 0}, single(13, 3000)},
       {{{10, 11, 12}, true}, {{13}, true}}},
      {"three before the first", {{13, 0, true, 0}, {11, 0, false, 0}, {10, 0, false, START}, {12, 0, false, 0}},
       {{{10, 11, 12, 13}, true}}},
      {"joined mid-frame", {{5, 0, false, 0}, {6, 0, true, 0}, single(7, 3000)}, {{{7}, false}}},
      {"an earlier frame's tail is not waited for", {{10, 0, false, START}, {9, 0, true, 0}, {11, 0, true, 0}},
       {{{10, 11}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Packet& p : c.packets) h.feed(T0, p);
    // A case whose start has already been settled by its arrivals may have no deadline left, so
    // the timeout is run only if there is one.
    if (auto t = h.stream.poll_timeout()) {
      EXPECT_LE(*t, T0 + REORDER_HOLD);
      h.stream.handle_timeout(T0 + REORDER_HOLD);
    }
    const auto got = h.frames();
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(seqs_of(got[i]), c.frames[i].seqs) << "frame " << i;
      EXPECT_EQ(got[i].contiguous, c.frames[i].contiguous) << "frame " << i;
    }
  }
  // The packets before the first count as expected and received.
  Harness h;
  h.feed(T0, {11, 0, false, 0});
  h.feed(T0, {12, 0, true, 0});
  h.feed(T0, {9, 0, false, START});
  // Packet 9 moves the start of the stream back from 11, which turns 10 into a gap worth asking
  // for.
  EXPECT_EQ(h.stream.poll_nacks(T0), std::vector<uint16_t>{10});
  // Expected are 9 to 12, four packets, and three came, so one is lost. Counting from 11, the
  // first arrival, would expect two and give -1.
  EXPECT_EQ(h.stream.report_block(T0)->cumulative_lost, 1);
  h.repair(T0, {10, 0, false, 0});
  EXPECT_EQ(h.frames().size(), 1u);
  EXPECT_EQ(h.stream.report_block(T0)->cumulative_lost, 0);
}

// Packets that add nothing to a frame still use up a sequence number. If the stream skipped them,
// 2 and 3 would look lost: packet 4 would be held and NACKs sent.
TEST(ReceiveStream, PaddingAndUnknownPayloadTypesKeepTheirNumbers) {
  Harness h;
  h.feed(T0, single(1, 0));
  const Bytes empty;
  h.stream.handle_packet(T0, 2, 0, false, PT, empty);  // padding only
  const Bytes dtmf = {1, 2, 3};
  h.stream.handle_packet(T0, 3, 0, true, 101, dtmf);  // no depacketizer
  h.feed(T0, single(4, 3000));
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].contiguous);
  EXPECT_TRUE(h.stream.poll_nacks(T0).empty());
}

TEST(ReceiveStream, FrameFields) {
  Harness h;
  h.feed(T0, {1, 0xFFFFFF00u, false, START | KEY});
  h.feed(T0 + milliseconds(5), {2, 0xFFFFFF00u, true, 0});
  h.feed(T0 + milliseconds(40), single(3, 0x100));  // the timestamp wraps
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload_type, PT);
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_FALSE(got[1].keyframe);
  // The time of a frame is that of its latest packet, here the second one, not of the packet that
  // opened it.
  EXPECT_EQ(got[0].network_time, T0 + milliseconds(5));
  // The 64-bit timestamp starts one full 32-bit cycle up. After the wrap the next frame lands in
  // the second cycle, 0x200 ticks later, rather than far in the past.
  EXPECT_EQ(got[0].timestamp, (int64_t{1} << 32) + 0xFFFFFF00);
  EXPECT_EQ(got[1].timestamp, (int64_t{2} << 32) + 0x100);
  // 3 is START | KEY, then sequence 1; the second packet follows with flags 0 and sequence 2.
  EXPECT_EQ(got[0].payload, (Bytes{START | KEY, 0, 1, 0, 0, 2}));
}

TEST(ReceiveStream, AudioGapIsHeldBrieflyThenGivenUp) {
  Harness h(audio_config());
  // Audio packets are whole frames without a marker: 1 and 2 come out at once though neither has
  // it set.
  h.feed(T0, {1, 0, false, START});
  h.feed(T0 + milliseconds(20), {2, 960, false, START});
  const Instant t4 = T0 + milliseconds(60);
  h.feed(t4, {4, 2880, false, START});
  EXPECT_EQ(h.frames().size(), 2u);
  EXPECT_TRUE(h.stream.poll_nacks(t4).empty());  // audio asks for nothing
  // The hold counts from the arrival of packet 4, which revealed the gap, not from the time packet
  // 3 was due.
  ASSERT_EQ(h.stream.poll_timeout(), t4 + REORDER_HOLD);
  h.stream.handle_timeout(t4 + REORDER_HOLD - milliseconds(1));
  EXPECT_TRUE(h.frames().empty());
  h.stream.handle_timeout(t4 + REORDER_HOLD);
  auto got = h.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seqs_of(got[0]), std::vector<uint16_t>{4});
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(h.stream.poll_timeout(), std::nullopt);
  // The lost packet arriving later is dropped; the stream goes on contiguous.
  h.feed(t4 + milliseconds(50), {3, 1920, false, START});
  // Packet 3 was given up before, so 5 directly follows 4 and nothing new is missing.
  h.feed(t4 + milliseconds(50), {5, 3840, true, START});  // an audio marker starts a talkspurt
  got = h.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(seqs_of(got[0]), std::vector<uint16_t>{5});
  EXPECT_TRUE(got[0].contiguous);
}

TEST(ReceiveStream, AudioReorderedInsideTheHoldIsContiguous) {
  Harness h(audio_config());
  h.feed(T0, {1, 0, false, START});
  h.feed(T0 + milliseconds(20), {3, 1920, false, START});
  // The late packet closes the gap and releases both 2 and 3 without a call to handle_timeout.
  h.feed(T0 + milliseconds(25), {2, 960, false, START});
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& f : got) EXPECT_TRUE(f.contiguous);
}

TEST(ReceiveStream, AudioWindowOverflowGivesUpBeforeTheHold) {
  Harness h(audio_config());
  h.feed(T0, {1, 0, false, START});
  // Packet 2 is lost; 15 packets beyond it are still within the window.
  for (uint16_t s = 3; s <= 17; ++s) h.feed(T0, {s, s * 960u, false, START});
  EXPECT_EQ(h.frames().size(), 1u);
  // The sixteenth packet past the gap overflows the window of 15. Packet 2 is given up while the
  // time is still T0, and 3 to 18 come out, 16 frames.
  h.feed(T0, {18, 18 * 960u, false, START});
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(seqs_of(got[0]), std::vector<uint16_t>{3});
  EXPECT_TRUE(got[1].contiguous);
}

TEST(ReceiveStream, VideoNackAtOnceThenAtIntervalsThenGivenUp) {
  Harness h;
  h.feed(T0, single(1, 0));
  h.feed(T0, single(2, 3000));
  h.feed(T0, single(5, 12000));
  EXPECT_EQ(h.frames().size(), 2u);
  // A due NACK is reported as a deadline of now, so a caller that sleeps until poll_timeout sends
  // it without delay.
  EXPECT_EQ(h.stream.poll_timeout(), T0);
  EXPECT_EQ(h.stream.poll_nacks(T0), (std::vector<uint16_t>{3, 4}));
  // Polling records the request as sent, so asking again at the same instant returns nothing until
  // the resend interval has passed.
  EXPECT_TRUE(h.stream.poll_nacks(T0).empty());
  // Resent at the interval, a bounded number of times.
  Instant now = T0;
  // Starts at 2 because the poll above was the first send.
  for (int sends = 2; sends <= MAX_NACK_SENDS; ++sends) {
    ASSERT_EQ(h.stream.poll_timeout(), now + NACK_RESEND_INTERVAL);
    now += NACK_RESEND_INTERVAL;
    h.stream.handle_timeout(now);
    EXPECT_EQ(h.stream.poll_nacks(now), (std::vector<uint16_t>{3, 4})) << sends;
  }
  // Once the sends are used up, giving up is the one deadline left. It counts from the discovery
  // of the gap at T0, not from the last resend.
  EXPECT_EQ(h.stream.poll_timeout(), T0 + NACK_GIVE_UP);
  EXPECT_TRUE(h.stream.poll_nacks(T0 + NACK_GIVE_UP - milliseconds(1)).empty());
  h.stream.handle_timeout(T0 + NACK_GIVE_UP - milliseconds(1));
  EXPECT_TRUE(h.frames().empty());
  h.stream.handle_timeout(T0 + NACK_GIVE_UP);
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(h.stream.poll_timeout(), std::nullopt);
  EXPECT_EQ(h.stream.counters().packets_given_up, 2u);
  // Counts requested packets, not polls: two numbers in each of MAX_NACK_SENDS rounds.
  EXPECT_EQ(h.stream.counters().nacks_sent, 2u * MAX_NACK_SENDS);
}

TEST(ReceiveStream, RepairBeforeGiveUpKeepsContiguous) {
  Harness h;
  const auto packets = join({frame(10, 3, 0), frame(13, 2, 3000)});
  for (const Packet& p : packets) {
    if (p.seq != 11) h.feed(T0, p);
  }
  // Packets 13 and 14 form a whole frame, but it has to wait behind the broken one because frames
  // are delivered in order.
  EXPECT_TRUE(h.frames().empty());
  EXPECT_EQ(h.stream.poll_nacks(T0), std::vector<uint16_t>{11});
  h.repair(T0 + milliseconds(80), packets[1]);
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(seqs_of(got[0]), (std::vector<uint16_t>{10, 11, 12}));
  EXPECT_TRUE(got[0].contiguous);
  EXPECT_TRUE(got[1].contiguous);
  EXPECT_EQ(h.stream.poll_timeout(), std::nullopt);
  // A second copy of the repair is a duplicate.
  h.repair(T0 + milliseconds(90), packets[1]);
  EXPECT_TRUE(h.frames().empty());
}

TEST(ReceiveStream, GiveUpDropsTheBrokenFrameAndMarksTheNext) {
  // Both ways of giving up, by elapsed time and by too many later packets, must lead to the same
  // result.
  for (bool by_window : {false, true}) {
    SCOPED_TRACE(by_window ? "window" : "time");
    Harness h;
    h.feed(T0, single(9, 0));
    const auto broken = frame(10, 4, 3000);  // 11 is lost
    h.feed(T0, broken[0]);
    h.feed(T0, broken[2]);
    h.feed(T0, broken[3]);
    // The next frame is 4 packets, then small frames.
    for (const Packet& p : frame(14, 4, 6000)) h.feed(T0, p);
    EXPECT_EQ(h.frames().size(), 1u);
    if (by_window) {
      // Beyond the broken frame, 30 later packets are still waited for; the 31st gives up.
      for (uint16_t s = 18; s < 44; ++s) h.feed(T0, single(s, s * 3000u));
      EXPECT_TRUE(h.frames().empty());
      // Packets 14 to 43 make up the thirty, and 44 is one too many. Packets 12 and 13 belong to
      // the broken frame and do not count, although they also lie beyond the missing 11.
      h.feed(T0, single(44, 44 * 3000u));
    } else {
      h.stream.handle_timeout(T0 + NACK_GIVE_UP);
    }
    const auto got = h.frames();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(seqs_of(got[0]), (std::vector<uint16_t>{14, 15, 16, 17}));
    EXPECT_FALSE(got[0].contiguous);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(got[i].contiguous);
    // One frame is counted, not the three packets of it that had arrived.
    EXPECT_EQ(h.stream.counters().frames_dropped, 1u);
    // The repair that comes too late is dropped.
    h.repair(T0 + NACK_GIVE_UP, broken[1]);
    EXPECT_TRUE(h.frames().empty());
  }
}

TEST(ReceiveStream, KeyFrameLongerThanTheWindowWaitsForItsRepair) {
  Harness h;
  const auto key = frame(100, 120, 0, KEY);
  for (const Packet& p : key) {
    // Packets arrive one millisecond apart, so 219, the last of the 120, comes at 119 ms.
    if (p.seq != 103) h.feed(T0 + milliseconds(p.seq - 100), p);
  }
  // Later frames up to the window do not give the key frame up either.
  for (uint16_t s = 220; s < 250; ++s) h.feed(T0 + milliseconds(150), single(s, (s - 219) * 3000u));
  // 116 packets of the key frame itself follow 103, far more than the window. They must not count
  // against it, or a long key frame could never be repaired.
  EXPECT_TRUE(h.frames().empty());
  EXPECT_EQ(h.stream.poll_nacks(T0 + milliseconds(150)), std::vector<uint16_t>{103});
  h.repair(T0 + milliseconds(160), key[3]);
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 31u);
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_TRUE(got[0].contiguous);
  EXPECT_EQ(got[0].payload.size(), 120u * 3);
  // The repair completes the frame, so its time counts although the other packets were there by
  // 119 ms.
  EXPECT_EQ(got[0].network_time, T0 + milliseconds(160));
  for (const auto& f : got) EXPECT_TRUE(f.contiguous);
}

TEST(ReceiveStream, VideoWithoutNackHoldsBriefly) {
  Harness h(ReceiveStreamConfig{.kind = MediaKind::Video, .clock_rate = 90000, .reorder_window = 30, .nack = false});
  h.feed(T0, single(1, 0));
  h.feed(T0, single(3, 6000));
  EXPECT_TRUE(h.stream.poll_nacks(T0).empty());
  // With no request to wait for, the gap gets the short reorder hold instead of NACK_GIVE_UP.
  EXPECT_EQ(h.stream.poll_timeout(), T0 + REORDER_HOLD);
  h.stream.handle_timeout(T0 + REORDER_HOLD);
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].contiguous);
}

TEST(ReceiveStream, FarJumpOnceIsDroppedTwiceRestarts) {
  Harness h;
  h.feed(T0, single(1000, 0));
  h.feed(T0, single(40000, 99));  // a stray packet
  h.feed(T0, single(1001, 3000));
  auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].contiguous);
  // A restart: the new numbers follow each other.
  h.feed(T0, single(1002, 6000));
  h.feed(T0, single(1003, 9000));
  // 20000 alone could be another stray; 20001 right after it confirms the new numbering. The first
  // packet is not lost by that: 1002, 1003 and all five new frames make seven.
  for (uint16_t s = 20000; s < 20005; ++s) h.feed(T0, single(s, s * 3000u));
  got = h.frames();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(seqs_of(got[2]), std::vector<uint16_t>{20000});
  EXPECT_FALSE(got[2].contiguous);
  for (size_t i = 3; i < got.size(); ++i) EXPECT_TRUE(got[i].contiguous);
  EXPECT_EQ(h.stream.counters().resets, 1u);
  // The numbers between 1003 and 20000 are not treated as lost, so none of them is requested.
  EXPECT_TRUE(h.stream.poll_nacks(T0).empty());
  // A restart to lower numbers works the same.
  h.feed(T0, single(5, 0));
  h.feed(T0, single(6, 3000));
  got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(h.stream.counters().resets, 2u);
}

TEST(ReceiveStream, JumpBeyondTheRingGivesUpWhatItHeld) {
  Harness h;
  h.feed(T0, single(1, 0));
  h.feed(T0, {2, 3000, false, START});
  // Packet 2 opened a frame that can no longer be completed once the ring has to move on to 2002,
  // so it is dropped and the new frame is marked.
  h.feed(T0, single(2 + 2000, 9000));  // not far enough for a restart, beyond the ring
  const auto got = h.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].contiguous);
  EXPECT_LE(h.stream.counters().held_packets, h.stream.ring_slots());
}

TEST(ReceiveStream, HostileInputStaysBounded) {
  {
    SCOPED_TRACE("one timestamp, no marker");
    Harness h;
    for (uint16_t s = 0; s < 10000; ++s) {
      // START comes on every seventh packet, but the timestamp never changes and no marker
      // follows, so no frame ever ends and only the ring size limits what is held.
      h.feed(T0, {s, 1234, false, static_cast<uint8_t>(s % 7 == 0 ? START : 0)});
      ASSERT_LE(h.stream.counters().held_packets, h.stream.ring_slots());
    }
    EXPECT_TRUE(h.frames().empty());
    h.feed(T0, single(10000, 5000));
    const auto got = h.frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].contiguous);
  }
  {
    SCOPED_TRACE("random numbers");
    Harness h;
    // The fixed seed gives the same packets in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    Instant now = T0;
    for (int i = 0; i < 100000; ++i) {
      now += std::chrono::microseconds(rng() % 3000);
      // A third of the numbers are fully random and make far jumps; the others lie 0 to 199 past
      // i, which makes gaps, duplicates and reordering.
      const Packet p{static_cast<uint16_t>(i % 3 == 0 ? rng() : (i + rng() % 200)),
                     static_cast<uint32_t>(rng() % 4 == 0 ? rng() : i / 4 * 3000), rng() % 3 == 0,
                     static_cast<uint8_t>(rng() % 8)};
      if (rng() % 5 == 0) {
        h.repair(now, p);
      } else {
        h.feed(now, p);
      }
      ASSERT_LE(h.stream.counters().held_packets, h.stream.ring_slots());
      ASSERT_LE(h.stream.poll_nacks(now).size(), h.stream.ring_slots());
      // Runs the timeout only when it is due, as a caller that sleeps until the deadline would.
      if (auto t = h.stream.poll_timeout(); t && *t <= now) h.stream.handle_timeout(now);
      h.frames();
    }
  }
}

TEST(ReceiveStream, NotPollingDropsTheOldestFrames) {
  Harness h;
  // Three frames too many without a poll: 0, 1 and 2 are pushed out. Frame 3 was complete and in
  // sequence, but must be marked since its predecessors were never delivered.
  for (uint16_t s = 0; s < MAX_READY_FRAMES + 3; ++s) h.feed(T0, single(s, s * 3000u));
  const auto got = h.frames();
  ASSERT_EQ(got.size(), MAX_READY_FRAMES);
  EXPECT_EQ(seqs_of(got[0]), std::vector<uint16_t>{3});
  EXPECT_FALSE(got[0].contiguous);
  EXPECT_EQ(h.stream.counters().frames_dropped, 3u);
}

TEST(ReceiveStream, ReportBlockLossAndFraction) {
  Harness h(audio_config());
  // Before the first packet there is no sequence to report on, so there is no block at all.
  EXPECT_EQ(h.stream.report_block(T0), std::nullopt);
  for (uint16_t s = 0; s < 10; ++s) {
    if (s != 3 && s != 7) h.feed(T0, {s, s * 960u, false, START});
  }
  auto block = h.stream.report_block(T0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ssrc, 0x1234u);
  EXPECT_EQ(block->cumulative_lost, 2);
  // Loss is a fraction of 256 over the interval since the last report: ten expected, eight
  // received.
  EXPECT_EQ(block->fraction_lost, 2 * 256 / 10);  // 51
  EXPECT_EQ(block->extended_highest_sequence, 9u);
  EXPECT_EQ(block->last_sender_report, 0u);
  EXPECT_EQ(block->delay_since_last_sender_report, 0u);
  // A new interval: all ten arrive, one of them twice (duplicates count as received).
  for (uint16_t s = 10; s < 20; ++s) h.feed(T0, {s, s * 960u, false, START});
  h.feed(T0, {15, 15 * 960u, false, START});
  block = h.stream.report_block(T0);
  // In total 20 are expected and 8 + 10 + 1 = 19 received, so the duplicate hides one of the two
  // losses.
  EXPECT_EQ(block->cumulative_lost, 1);
  // This interval has ten expected and eleven received. The loss of -1 is reported as 0, because
  // the field cannot be negative.
  EXPECT_EQ(block->fraction_lost, 0);
  // An interval with nothing new reports no loss.
  block = h.stream.report_block(T0);
  // Nothing was expected since the last block, so the fraction must not be computed by dividing by
  // that count.
  EXPECT_EQ(block->fraction_lost, 0);
}

TEST(ReceiveStream, ReportBlockCountsRepairsAndWraps) {
  Harness h;
  for (uint16_t s : {65530, 65531, 65533, 65534, 65535, 0, 1, 2}) h.feed(T0, single(s, s * 3000u));
  auto block = h.stream.report_block(T0);
  // The upper 16 bits count the wraps, here one, and the lower 16 hold the highest number, 2.
  EXPECT_EQ(block->extended_highest_sequence, 0x10002u);
  EXPECT_EQ(block->cumulative_lost, 1);
  // 65530 to 2 across the wrap is nine numbers, of which 65532 is missing: 256 / 9 = 28.
  EXPECT_EQ(block->fraction_lost, 256 / 9);
  h.repair(T0, single(65532, 65532u * 3000u));
  block = h.stream.report_block(T0);
  EXPECT_EQ(block->cumulative_lost, 0);
  EXPECT_EQ(block->extended_highest_sequence, 0x10002u);
}

TEST(ReceiveStream, ReportBlockJitter) {
  // 90 kHz, a frame every 3000 ticks (33.3 ms) arriving every 40 ms: transit grows by 600 each
  // time, so D = 600. J1 = 600/16 = 37.5, J2 = 37.5 + (600 - 37.5)/16 = 72.66 (RFC 3550 §A.8 in
  // integers: 600 then 600 + 562 = 1162 sixteenths, reported as 72).
  Harness h;
  for (int i = 0; i < 3; ++i) {
    h.feed(T0 + milliseconds(40 * i), single(static_cast<uint16_t>(i), static_cast<uint32_t>(3000 * i)));
  }
  EXPECT_EQ(h.stream.report_block(T0)->jitter, 72u);
  // Repairs do not count for jitter; constant transit lets it decay.
  Harness steady;
  // 1800 ticks are 20 ms at 90 kHz, the same as the sending interval below, so the transit time
  // never changes.
  const auto packet = [](int i) { return Packet{static_cast<uint16_t>(i), static_cast<uint32_t>(1800 * i), true, START}; };
  for (int i = 0; i < 200; ++i) {
    const Instant now = T0 + milliseconds(20 * i);
    // Repairs exactly the numbers ending in 5 that the next line leaves out, three steps later. If
    // they counted for jitter, each would add a transit jump of 60 ms, or 5400 ticks.
    if (i % 10 == 8) steady.repair(now, packet(i - 3));  // 60 ms late, but not counted
    if (i % 10 != 5) steady.feed(now, packet(i));
  }
  EXPECT_EQ(steady.stream.counters().packets_given_up, 0u);
  EXPECT_EQ(steady.stream.report_block(T0)->jitter, 0u);
}

TEST(ReceiveStream, ReportBlockLastSenderReport) {
  Harness h;
  h.feed(T0, single(1, 0));
  h.stream.handle_sender_report(T0, 0x123456789ABCDEF0ull);
  const auto block = h.stream.report_block(T0 + milliseconds(1500));
  // The middle 32 bits of the 64-bit NTP time: the low half of the seconds and the high half of
  // the fraction.
  EXPECT_EQ(block->last_sender_report, 0x56789ABCu);
  EXPECT_EQ(block->delay_since_last_sender_report, 98304u);  // 1.5 * 65536
}

// 20% random loss; each NACK is answered with a repair after 30 ms that is itself lost 60% of
// the time. Every frame arrives whole and in order or not at all, and a frame after an unrepaired
// gap is marked.
TEST(ReceiveStream, SimulatedLossyRunWithRepair) {
  Harness h;
  std::mt19937 rng(42);
  std::bernoulli_distribution lost(0.2);
  std::bernoulli_distribution repair_lost(0.6);
  struct Sent {
    std::vector<Packet> packets;
  };
  std::vector<Sent> sent;
  // At most 20 * 40 + 580 * 5 = 3700 packets are sent, so no number is used twice despite the wrap
  // and each key stays unique.
  std::map<uint16_t, Packet> by_seq;
  // Ordered by due time; a multimap because several repairs can fall on the same instant.
  std::multimap<Instant, Packet> repairs;
  uint16_t seq = 65000;  // crosses the wrap
  Instant now = T0;
  const Duration frame_interval = milliseconds(33);
  std::vector<ReceivedFrame> got;
  auto drain = [&] {
    for (auto& f : h.frames()) got.push_back(std::move(f));
    for (uint16_t n : h.stream.poll_nacks(now)) {
      if (repair_lost(rng)) continue;
      // The map holds what was sent, so at() throws if the stream asks for a number that never
      // existed.
      repairs.emplace(now + milliseconds(30), by_seq.at(n));
    }
  };
  auto run_until = [&](Instant until) {
    while (true) {
      Instant next = until;
      // A deadline already past must not turn the clock back, so it is raised to now.
      if (auto t = h.stream.poll_timeout()) next = std::min(next, std::max(*t, now));
      if (!repairs.empty()) next = std::min(next, repairs.begin()->first);
      now = next;
      // Repairs due now go in before the timeout runs, so one that arrives exactly at the give-up
      // time still counts.
      while (!repairs.empty() && repairs.begin()->first <= now) {
        h.repair(now, repairs.begin()->second);
        repairs.erase(repairs.begin());
      }
      h.stream.handle_timeout(now);
      // Has to run on each pass: a due NACK keeps its deadline at now until it is polled, and the
      // loop would spin without moving on.
      drain();
      if (now >= until) return;
    }
  };
  for (int i = 0; i < 600; ++i) {
    // Every thirtieth frame is a key frame of 1 to 40 packets, so some outgrow the reorder window;
    // the others have 1 to 5.
    const size_t count = 1 + rng() % (i % 30 == 0 ? 40 : 5);
    Sent s{frame(seq, count, static_cast<uint32_t>(i * 3000), i % 30 == 0 ? KEY : 0)};
    seq = static_cast<uint16_t>(seq + count);
    for (const Packet& p : s.packets) {
      // Recorded before the loss is drawn, because the lost packets are the ones a repair has to
      // look up.
      by_seq[p.seq] = p;
      if (!lost(rng)) h.feed(now, p);
      drain();
    }
    sent.push_back(std::move(s));
    run_until(now + frame_interval);
  }
  // Leaves time after the last frame for open repairs to arrive or be given up, so the final
  // checks find the stream at rest.
  run_until(now + NACK_GIVE_UP * 2);

  size_t previous_index = 0;
  bool first = true;
  size_t gaps = 0;
  for (const ReceivedFrame& f : got) {
    const auto seqs = seqs_of(f);
    ASSERT_FALSE(seqs.empty());
    // Takes off the first cycle and divides by the frame step: timestamp (1 << 32) + 6000 is frame
    // 2. A value below the cycle would turn into a huge index and fail the next check.
    const size_t index = static_cast<size_t>(f.timestamp - (int64_t{1} << 32)) / 3000;
    ASSERT_LT(index, sent.size());
    std::vector<uint16_t> expected;
    for (const Packet& p : sent[index].packets) expected.push_back(p.seq);
    ASSERT_EQ(seqs, expected) << "frame " << index << " not whole";
    if (!first) {
      ASSERT_GT(index, previous_index) << "out of order";
      // Skipping an index means a frame was dropped in between, which the stream has to admit
      // through the flag.
      if (index != previous_index + 1) {
        EXPECT_FALSE(f.contiguous) << "frame " << index << " follows a dropped frame";
      }
    }
    if (!f.contiguous) ++gaps;
    first = false;
    previous_index = index;
  }
  // Most frames make it thanks to the repairs; some are lost for good.
  EXPECT_GT(got.size(), sent.size() * 8 / 10);
  // Without any lost frame the checks on gaps above would never have been put to use.
  EXPECT_LT(got.size(), sent.size());
  EXPECT_GT(gaps, 0u);
  EXPECT_EQ(h.stream.counters().held_packets, 0u);
  EXPECT_EQ(h.stream.poll_timeout(), std::nullopt);
}

}  // namespace
}  // namespace vorn::engine::media
