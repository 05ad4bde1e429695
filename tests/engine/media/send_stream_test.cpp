/*
 * Feeds samples into a SendStream and checks the RTP packets it hands back. A scripted random
 * source fixes the starting numbers and a fake packetizer cuts frames at the budget it is given,
 * so sequence numbers, timestamps and sizes can be worked out by hand. Harness joins them: write()
 * queues a sample, poll() takes one packet and parses it, and drain() polls until nothing comes.
 * Retransmissions follow the same path once handle_nack() has queued them. Time is passed in as an
 * argument, so no test waits.
 */
#include "engine/media/send_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <numeric>
#include <vector>

#include "engine/rtp/rtp_packet.h"

// Counts heap allocations so that the steady state can be shown not to allocate. g++ 12 takes
// malloc/free inside replaced operators for a mismatch wherever it inlines them. Under
// AddressSanitizer, whose own operators must stay in place, nothing is counted.
namespace {
// Constant-initialized, so it is ready before any static initializer allocates, and atomic because
// operator new may be called from any thread.
std::atomic<size_t> g_allocations{0};
}  // namespace
#ifndef __SANITIZE_ADDRESS__
// The steady-state test looks for this macro and skips itself where it is not defined.
#define VORN_COUNTS_ALLOCATIONS 1
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// malloc(0) may return null, which would look like exhaustion, so a request for zero bytes asks
// for one. The library's default array form forwards here and is counted too; over-aligned
// allocations use other overloads and are not.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes have to be replaced along with new, since the memory comes from malloc and must go
// back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorn::engine::media {
namespace {

using namespace std::chrono_literals;

// Hands out the given 32-bit values in order: the stream draws its first sequence number, its
// first RTX sequence number and its timestamp offset, in that order.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint32_t> values) : values_(values.begin(), values.end()) {}
  // Each call uses up one value however long the output is, and repeats it every four bytes in the
  // machine's byte order. A changed number or order of draws in the stream therefore shifts which
  // value lands where.
  void fill(std::span<uint8_t> out) override {
    uint32_t v = 0;
    // Once the script has run out, the output is zeros.
    if (!values_.empty()) {
      v = values_.front();
      values_.pop_front();
    }
    // The last step copies what is left: for 6 bytes, 4 and then 2.
    for (size_t i = 0; i < out.size(); i += 4) std::memcpy(&out[i], &v, std::min<size_t>(4, out.size() - i));
  }

 private:
  std::deque<uint32_t> values_;
};

// Cuts a frame into pieces of max_payload bytes. Refuses empty frames and frames starting with
// 0xFF, so tests can make a sample that cannot be packetized.
class FakePacketizer final : public codec::Packetizer {
 public:
  // The log may be null; otherwise it must outlive the packetizer.
  explicit FakePacketizer(std::vector<size_t>* max_payloads) : max_payloads_(max_payloads) {}
  // Keeps a view, not a copy, so the frame's bytes must stay in place until next() has returned
  // the last piece. A refusal leaves the earlier state as it was. A zero budget is refused because
  // next() would then never advance.
  bool begin(ByteView frame, size_t max_payload) override {
    if (frame.empty() || frame[0] == 0xFF || max_payload == 0) return false;
    frame_ = frame;
    max_payload_ = max_payload;
    if (max_payloads_) max_payloads_->push_back(max_payload);
    return true;
  }
  // The caller's buffer must hold the budget given to begin(). With a budget of 1170, a 3000-byte
  // frame gives 1170, 1170 and 660 bytes, with last set on the third; the call after that returns
  // nothing.
  std::optional<size_t> next(std::span<uint8_t> out, bool& last) override {
    if (frame_.empty()) return std::nullopt;
    const size_t n = std::min(max_payload_, frame_.size());
    std::copy_n(frame_.begin(), n, out.begin());
    frame_ = frame_.subspan(n);
    last = frame_.empty();
    return n;
  }

 private:
  std::vector<size_t>* max_payloads_;
  ByteView frame_;
  size_t max_payload_ = 0;
};

const Instant T0 = Instant{} + 1h;
constexpr uint32_t SSRC = 0x11223344;
constexpr uint32_t RTX_SSRC = 0x55667788;

CodecParams codec_params(uint8_t payload_type, std::optional<uint8_t> rtx_payload_type, Codec codec,
                         uint32_t clock_rate) {
  CodecParams params;
  params.payload_type = payload_type;
  params.rtx_payload_type = rtx_payload_type;
  params.codec = codec;
  params.clock_rate = clock_rate;
  return params;
}
CodecParams vp8() { return codec_params(96, 97, Codec::Vp8, 90000); }
CodecParams opus() { return codec_params(111, std::nullopt, Codec::Opus, 48000); }
// The harness's factory returns null for this codec, so samples with it have no packetizer.
CodecParams no_packetizer() { return codec_params(50, std::nullopt, Codec::Unknown, 90000); }

// Tests pass id 0 for an extension they leave out. The counter stays the caller's: the stream
// advances it through the pointer, which lets several streams share one.
PacketExtensions extensions_of(uint8_t mid_id, std::string_view mid, uint8_t abs_send_time_id, uint8_t transport_cc_id,
                               uint16_t* transport_sequence) {
  PacketExtensions extensions;
  extensions.mid_id = mid_id;
  extensions.mid = mid;
  extensions.abs_send_time_id = abs_send_time_id;
  extensions.transport_cc_id = transport_cc_id;
  extensions.transport_sequence = transport_sequence;
  return extensions;
}

// The view points into the bytes member. Moving a Packet keeps it valid because the vector's
// buffer moves along, but the view in a copy still points into the original, which must then stay
// alive. The payload is a copy of its own.
struct Packet {
  rtp::RtpPacketView view;
  Bytes bytes;
  Bytes payload;
};

// Bytes count up modulo 256, so a lost or swapped piece shows. With the default start, byte i is
// (i + 1) % 256: a second piece cut at 1170 begins with 147. The default also keeps clear of the
// leading 0xFF that FakePacketizer refuses.
Bytes frame_of(size_t size, uint8_t first = 1) {
  Bytes frame(size);
  std::iota(frame.begin(), frame.end(), first);
  if (!frame.empty()) frame[0] = first;
  return frame;
}

struct Harness {
  // By default media packets number from 1000, RTX packets from 5000, and timestamps start at
  // 70000. The factory captures this, so a Harness has to stay where it was built.
  explicit Harness(SendStreamConfig config, std::vector<uint32_t> random = {1000, 5000, 70000})
      : random_(std::move(random)),
        stream(config, random_, [this](const CodecParams& params) -> std::unique_ptr<codec::Packetizer> {
          if (params.codec == Codec::Unknown) return nullptr;
          return std::make_unique<FakePacketizer>(&max_payloads);
        }) {}

  void write(const CodecParams& params, Instant network_time, uint64_t ticks, Bytes payload,
             uint32_t source_rate = 90000) {
    // A failed ASSERT leaves this helper, not the test that called it; the test runs on with the
    // failure recorded.
    ASSERT_TRUE(stream.write(params, network_time, {ticks, source_rate}, std::move(payload)).has_value());
  }

  // Returns nothing both when the stream has no packet and when the packet does not parse; the
  // second case also records a failure.
  std::optional<Packet> poll(Instant now = T0, const PacketExtensions& extensions = {}) {
    std::vector<uint8_t> out(stream.config().max_packet_size);
    const std::optional<size_t> size = stream.poll_packet(now, out, extensions);
    if (!size) return std::nullopt;
    out.resize(*size);
    Packet packet;
    packet.bytes = out;
    // Parsed from packet.bytes rather than the local buffer, which is gone when this function
    // returns.
    const std::optional<rtp::RtpPacketView> view = rtp::RtpPacketView::parse(packet.bytes);
    EXPECT_TRUE(view.has_value());
    if (!view) return std::nullopt;
    packet.view = *view;
    packet.payload.assign(view->payload.begin(), view->payload.end());
    return packet;
  }

  // One instant serves for the whole drain, so send times do not advance between its packets.
  std::vector<Packet> drain(Instant now = T0, const PacketExtensions& extensions = {}) {
    std::vector<Packet> packets;
    while (std::optional<Packet> packet = poll(now, extensions)) packets.push_back(std::move(*packet));
    return packets;
  }

  // These two are declared before the stream because it uses them: they are constructed first and
  // destroyed last.
  ScriptedRandom random_;
  std::vector<size_t> max_payloads;
  SendStream stream;
};

SendStreamConfig video_config() { return SendStreamConfig::for_kind(MediaKind::Video, SSRC, RTX_SSRC); }
SendStreamConfig audio_config() { return SendStreamConfig::for_kind(MediaKind::Audio, SSRC, std::nullopt); }

TEST(SendStreamConfigTest, SendBufferByKind) {
  EXPECT_EQ(SendStreamConfig::for_kind(MediaKind::Audio, 1, std::nullopt).send_buffer, 50u);
  const SendStreamConfig video = SendStreamConfig::for_kind(MediaKind::Video, 1, 2);
  EXPECT_EQ(video.send_buffer, 1000u);
  EXPECT_EQ(video.rtx_ssrc, 2u);
  EXPECT_EQ(video.max_queued_samples, 100u);
  EXPECT_EQ(video.max_packet_size, 1200u);
}

// The limit of 100 is compared before the new sample is added: with 100 waiting a write still
// succeeds and makes 101, and with 101 waiting it fails.
TEST(SendStreamTest, QueueTakes101SamplesAndRefusesThe102nd) {
  Harness h(video_config());
  for (int i = 0; i < 101; ++i) h.write(vp8(), T0, 3000u * i, frame_of(10));
  EXPECT_EQ(h.stream.queued_samples(), 101u);
  const auto refused = h.stream.write(vp8(), T0, {999999, 90000}, frame_of(10));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Media);
  EXPECT_NE(refused.error().detail.find("queue full"), std::string::npos) << refused.error().detail;
  EXPECT_EQ(h.stream.queued_samples(), 101u);

  // Polling takes one sample up, which makes room for exactly one more.
  ASSERT_TRUE(h.poll());
  EXPECT_EQ(h.stream.queued_samples(), 100u);
  h.write(vp8(), T0, 303000, frame_of(10));
  EXPECT_FALSE(h.stream.write(vp8(), T0, {306000, 90000}, frame_of(10)).has_value());

  // 1 polled + 100 queued + 1 written after it; the refused ones are gone.
  EXPECT_EQ(h.drain().size(), 101u);
  EXPECT_FALSE(h.stream.has_pending());
  EXPECT_EQ(h.stream.queued_samples(), 0u);
}

// Checks the packet limit from both sides: no packet may exceed it once SRTP has added its bytes,
// and the first must use it up. With all extensions the header is 12 + 4 + 24 = 40 bytes, so under
// GCM a video packet carries 1200 - 16 - 40 - 2 = 1142 payload bytes.
TEST(SendStreamTest, PacketsStayWithinTheLimitWithExtensions) {
  struct Case {
    const char* name;
    SendStreamConfig config;
    CodecParams params;
    size_t overhead;
    PacketExtensions extensions;
  };
  uint16_t transport = 0;
  // A 16-byte mid is the longest value the one-byte extension form can carry.
  const PacketExtensions all = extensions_of(4, "video-mid-16byte", 2, 3, &transport);
  // Id 20 is above 14, the highest id of the one-byte form, and so forces the two-byte form.
  const PacketExtensions two_byte = extensions_of(20, "m", 2, 0, nullptr);
  std::vector<Case> cases = {
      {"video, GCM, all extensions", video_config(), vp8(), 16, all},
      {"video, CM, all extensions", video_config(), vp8(), 10, all},
      {"video, two-byte form", video_config(), vp8(), 16, two_byte},
      {"video, no extensions", video_config(), vp8(), 16, {}},
      {"audio, all extensions", audio_config(), opus(), 16, all},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.config.srtp_overhead = c.overhead;
    Harness h(c.config);
    const Bytes frame = frame_of(20000);
    h.write(c.params, T0, 0, frame);
    const std::vector<Packet> packets = h.drain(T0, c.extensions);
    ASSERT_GT(packets.size(), 10u);
    Bytes joined;
    // Video packets leave 2 bytes free for the original sequence number that RTX puts before the
    // payload. The audio case has no RTX and leaves none.
    const size_t margin = c.config.kind == MediaKind::Video ? 2 : 0;
    for (const Packet& p : packets) {
      EXPECT_LE(p.bytes.size() + c.overhead + margin, 1200u);
      joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(joined, frame);
    // The packetizer got the whole budget: all but the last packet fill it exactly.
    EXPECT_EQ(packets.front().bytes.size() + c.overhead + margin, 1200u);

    // Every one of them can go again over RTX within the limit.
    if (c.config.rtx_ssrc) {
      std::vector<uint16_t> all_sequences;
      for (const Packet& p : packets) all_sequences.push_back(p.view.sequence);
      h.stream.handle_nack(all_sequences);
      const std::vector<Packet> resent = h.drain(T0, c.extensions);
      ASSERT_EQ(resent.size(), packets.size());
      // No margin here: the two spare bytes are now in use.
      for (const Packet& p : resent) EXPECT_LE(p.bytes.size() + c.overhead, 1200u);
    }
  }
}

// Numbers are taken by packets, not by samples, so a skipped sample leaves no gap that a receiver
// would take for loss.
TEST(SendStreamTest, SequenceNumbersContinueAcrossSamplesSkipsAndTheWrap) {
  Harness h(video_config(), {0xFFFD, 0, 0});
  // 16 bytes of SRTP overhead, a 12-byte header without extensions and the 2 bytes kept for RTX
  // leave 1170.
  const size_t budget_payload = 1200 - 16 - 12 - 2;
  h.write(vp8(), T0, 0, frame_of(budget_payload * 2 + 1));  // 3 packets
  h.write(no_packetizer(), T0, 3000, frame_of(100));       // skipped: no packetizer
  h.write(vp8(), T0, 6000, Bytes{0xFF, 1, 2});             // skipped: begin() refuses
  h.write(vp8(), T0, 9000, Bytes{});                       // skipped: empty
  h.write(vp8(), T0, 12000, frame_of(budget_payload + 1)); // 2 packets
  EXPECT_TRUE(h.stream.has_pending());
  const std::vector<Packet> packets = h.drain();
  ASSERT_EQ(packets.size(), 5u);
  const std::vector<uint16_t> expected = {0xFFFD, 0xFFFE, 0xFFFF, 0x0000, 0x0001};
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].view.sequence, expected[i]) << i;
    EXPECT_EQ(packets[i].view.ssrc, SSRC);
    EXPECT_EQ(packets[i].view.payload_type, 96);
  }
  // A stream that only skips sends nothing and stays quiet.
  h.write(no_packetizer(), T0, 15000, frame_of(10));
  // This poll uses up the sample it cannot send, so nothing is pending afterwards.
  EXPECT_FALSE(h.poll());
  EXPECT_FALSE(h.stream.has_pending());
  h.write(vp8(), T0, 18000, frame_of(10));
  const std::optional<Packet> after = h.poll();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->view.sequence, 0x0002);
}

// The sizes sit around the 1170-byte budget: 2345 bytes make 3 packets, 1170 make one, 1171 make
// two. The exact fit has to carry the marker itself, with no empty packet after it.
TEST(SendStreamTest, MarkerOnTheLastPacketOfEachFrame) {
  Harness h(video_config());
  const size_t budget_payload = 1200 - 16 - 12 - 2;
  h.write(vp8(), T0, 0, frame_of(budget_payload * 2 + 5));
  h.write(vp8(), T0, 3000, frame_of(budget_payload));
  h.write(vp8(), T0, 6000, frame_of(budget_payload + 1));
  const std::vector<Packet> packets = h.drain();
  ASSERT_EQ(packets.size(), 6u);
  const std::vector<bool> markers = {false, false, true, true, false, true};
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].view.marker, markers[i]) << i;
  // All packets of one frame share its timestamp.
  EXPECT_EQ(packets[0].view.timestamp, packets[2].view.timestamp);
  EXPECT_EQ(packets[4].view.timestamp, packets[5].view.timestamp);
}

// The piece size is fixed when a frame is begun, here 1170 without extensions. The mid then adds 8
// header bytes, and a full piece would come to 20 + 1170 + 16 + 2 = 1208. The second frame begins
// with the larger header, gets a budget of 1162 and fits.
TEST(SendStreamTest, AFrameWhoseHeaderGrowsIsAbandonedRatherThanSentOversize) {
  Harness h(video_config(), {10, 20, 0});
  h.write(vp8(), T0, 0, frame_of(3000));
  h.write(vp8(), T0, 3000, frame_of(3000));
  ASSERT_TRUE(h.poll(T0, {}));
  const PacketExtensions with_mid = extensions_of(4, "mid", 0, 0, nullptr);
  const std::vector<Packet> rest = h.drain(T0, with_mid);
  // The first frame's remaining packets are dropped; the second frame goes out whole, numbered on.
  ASSERT_EQ(rest.size(), 3u);
  for (const Packet& p : rest) EXPECT_LE(p.bytes.size() + 16 + 2, 1200u);
  // The abandoned packets took no sequence numbers: 10 was sent, and 11 follows.
  EXPECT_EQ(rest[0].view.sequence, 11);
  EXPECT_EQ(rest[0].view.timestamp, 3000u);
  EXPECT_TRUE(rest[2].view.marker);
}

// Sends one small sample and returns its RTP timestamp.
uint32_t timestamp_of(Harness& h, const CodecParams& params, Instant network_time, uint64_t ticks,
                      uint32_t source_rate) {
  // Four bytes fit in one packet, so the single poll below finishes the sample.
  h.write(params, network_time, ticks, frame_of(4), source_rate);
  const std::optional<Packet> packet = h.poll();
  EXPECT_TRUE(packet);
  return packet ? packet->view.timestamp : 0;
}

// The first sample gets the offset whatever its own ticks are, and later ones add their distance
// from it. The offset lies 256 below the 32-bit wrap, so 3000 ticks later the timestamp is 2744.
TEST(SendStreamTest, TimestampsAreRebasedOntoTheOffsetAndConverted) {
  const uint32_t offset = 0xFFFFFF00;  // wraps within the test
  Harness h(video_config(), {1, 2, offset});
  EXPECT_EQ(timestamp_of(h, vp8(), T0, 123456789, 90000), offset);
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 33ms, 123456789 + 3000, 90000), offset + 3000);
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 66ms, 123456789 + 6000, 90000), uint32_t{offset + 6000});

  // A source counting in another clock rate is converted into the payload's.
  Harness ms(video_config(), {1, 2, 500});
  EXPECT_EQ(timestamp_of(ms, vp8(), T0, 10'000, 1000), 500u);
  // 40 ticks at 1000 per second are 40 ms, which is 3600 ticks at 90 kHz.
  EXPECT_EQ(timestamp_of(ms, vp8(), T0 + 40ms, 10'040, 1000), 500u + 3600);
  Harness audio(audio_config(), {1, 2, 7});
  EXPECT_EQ(timestamp_of(audio, opus(), T0, 0, 48000), 7u);
  EXPECT_EQ(timestamp_of(audio, opus(), T0 + 20ms, 960, 48000), 7u + 960);
  // A day at 48 kHz is 4,147,200,000 ticks, still within 32 bits. The network time moves on by
  // nearly the same amount, so this large step is no jump.
  EXPECT_EQ(timestamp_of(audio, opus(), T0 + 24h, 960 + 48000ull * 86400, 48000), 7u + 960 + 48000u * 86400);
}

// Each expected value builds on the one before: 1000, 4000, 13000, 16000, 547000, 637000, 637001.
// A change in how one step is handled shifts those after it.
TEST(SendStreamTest, TimestampJumpsReanchorOnTheNetworkTime) {
  Harness h(video_config(), {1, 2, 1000});
  EXPECT_EQ(timestamp_of(h, vp8(), T0, 900000, 90000), 1000u);
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 33ms, 903000, 90000), 4000u);
  // Backwards: continue by the 100 ms of network time that passed.
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 133ms, 5, 90000), 4000u + 9000);
  // Later samples count from the new anchor.
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 166ms, 3005, 90000), 13000u + 3000);
  // Forwards by 4.9 s more than the network time: media time, kept.
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 1166ms, 3005 + 90000 * 59 / 10, 90000), 16000u + 90000 * 59 / 10);
  // Forwards by 10 s more: a jump, re-anchored on the 1 s elapsed.
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 2166ms, 10'000'000'000ull, 90000), 16000u + 531000 + 90000);
  // Backwards with no network time elapsed still moves on by one tick.
  EXPECT_EQ(timestamp_of(h, vp8(), T0 + 2166ms, 0, 90000), 16000u + 531000 + 90000 + 1);
}

// The retransmission repeats the original's marker, timestamp and payload. It has its own payload
// type, sequence number and SSRC, and the original sequence number, 0x1234, goes in front of the
// payload.
TEST(SendStreamTest, RetransmissionLayoutByteByByte) {
  Harness h(video_config(), {0x1234, 0xABCD, 0x01020304});
  h.write(vp8(), T0, 0, Bytes{0xAA, 0xBB, 0xCC});
  const std::optional<Packet> original = h.poll();
  ASSERT_TRUE(original);
  EXPECT_EQ(original->bytes, (Bytes{0x80, 0x80 | 96, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44,
                                    0xAA, 0xBB, 0xCC}));

  // A second sample waits behind the retransmission.
  h.write(vp8(), T0 + 33ms, 3000, Bytes{0xDD});
  const uint16_t asked[] = {0x1234, 0x1234, 0x1234};  // duplicates within one NACK count once
  h.stream.handle_nack(asked);
  const std::optional<Packet> rtx = h.poll();
  ASSERT_TRUE(rtx);
  EXPECT_EQ(rtx->bytes, (Bytes{0x80, 0x80 | 97, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x55, 0x66, 0x77, 0x88,
                               0x12, 0x34, 0xAA, 0xBB, 0xCC}));
  const std::optional<Packet> next = h.poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->view.ssrc, SSRC);
  // The retransmission in between took its number from the RTX sequence, so media numbering goes
  // on without a gap.
  EXPECT_EQ(next->view.sequence, 0x1235);
  EXPECT_FALSE(h.poll());

  // A later NACK sends it again, with the next RTX sequence number.
  h.stream.handle_nack(asked);
  const std::optional<Packet> again = h.poll();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view.sequence, 0xABCE);
  EXPECT_EQ(again->view.ssrc, RTX_SSRC);
  EXPECT_EQ(again->payload, (Bytes{0x12, 0x34, 0xAA, 0xBB, 0xCC}));
  EXPECT_FALSE(h.poll());

  // Never sent: ignored.
  const uint16_t unknown[] = {0x1236, 0x1233, 0x9999};
  h.stream.handle_nack(unknown);
  EXPECT_FALSE(h.stream.has_pending());
}

// RTX needs both an SSRC for the stream and an RTX payload type for the codec. Each block removes
// one of them and asks for packet 10, which was sent.
TEST(SendStreamTest, NoRetransmissionWithoutRtx) {
  {
    Harness h(SendStreamConfig::for_kind(MediaKind::Video, SSRC, std::nullopt), {10, 20, 30});
    h.write(vp8(), T0, 0, frame_of(5));
    ASSERT_TRUE(h.poll());
    const uint16_t asked[] = {10};
    h.stream.handle_nack(asked);
    EXPECT_FALSE(h.poll());
  }
  {
    Harness h(video_config(), {10, 20, 30});
    CodecParams params = vp8();
    params.rtx_payload_type.reset();
    h.write(params, T0, 0, frame_of(5));
    ASSERT_TRUE(h.poll());
    const uint16_t asked[] = {10};
    h.stream.handle_nack(asked);
    EXPECT_FALSE(h.poll());
  }
}

// Packets go out again in the order the NACK names them, so 101 comes first and takes RTX number
// 200. Both payload types draw from one RTX sequence.
TEST(SendStreamTest, RetransmissionKeepsThePayloadTypesOwnRtxNumber) {
  Harness h(video_config(), {100, 200, 0});
  const CodecParams h264 = codec_params(127, 121, Codec::H264, 90000);
  h.write(vp8(), T0, 0, frame_of(5));
  h.write(h264, T0, 3000, frame_of(5));
  ASSERT_EQ(h.drain().size(), 2u);
  const uint16_t asked[] = {101, 100};
  h.stream.handle_nack(asked);
  const std::vector<Packet> resent = h.drain();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].view.payload_type, 121);
  EXPECT_EQ(resent[1].view.payload_type, 97);
  EXPECT_EQ(resent[0].view.sequence, 200);
  EXPECT_EQ(resent[1].view.sequence, 201);
}

TEST(SendStreamTest, SendBufferHoldsItsSizeAcrossTheWrap) {
  struct Case {
    SendStreamConfig config;
    CodecParams params;
  };
  // The audio entry gets an RTX SSRC and a codec with an RTX payload type; without them its
  // smaller buffer could not be checked through retransmission.
  std::vector<Case> cases = {{video_config(), vp8()},
                             {SendStreamConfig::for_kind(MediaKind::Audio, SSRC, RTX_SSRC), vp8()}};
  for (const Case& c : cases) {
    const size_t size = c.config.send_buffer;
    SCOPED_TRACE(size);
    // Places the wrap in the middle of the run: for a size of 1000 the numbers go from 65035 up to
    // 65535 and on from 0 to 499.
    const uint16_t first = static_cast<uint16_t>(0xFFFF - size / 2);
    Harness h(c.config, {first, 0, 0});
    for (size_t i = 0; i <= size; ++i) {
      // The payload holds the sample's index after a leading 1, which keeps the first byte from
      // being the refused 0xFF. Behind the two-byte RTX prefix the index starts at offset 3.
      h.write(c.params, T0, 3000 * i, Bytes{1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      ASSERT_TRUE(h.poll());
    }
    EXPECT_EQ(h.stream.buffered_packets(), size);
    // size + 1 packets sent: the first is gone, the second is the oldest kept.
    const uint16_t oldest_gone[] = {first};
    h.stream.handle_nack(oldest_gone);
    EXPECT_FALSE(h.stream.has_pending());
    const uint16_t oldest_kept[] = {static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + size)};
    h.stream.handle_nack(oldest_kept);
    const std::vector<Packet> resent = h.drain();
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(load_be16(resent[0].payload, 0), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(load_be16(resent[0].payload, 3), 1u);
    EXPECT_EQ(load_be16(resent[1].payload, 0), static_cast<uint16_t>(first + size));
    EXPECT_EQ(load_be16(resent[1].payload, 3), size);
  }
}

TEST(SendStreamTest, NackLookupSweepsTheWrap) {
  // A buffer of 4; 6 packets sent from each start: the first two are gone, the last four kept.
  for (uint32_t start = 0xFFF8; start <= 0x10008; ++start) {
    const auto first = static_cast<uint16_t>(start);
    SCOPED_TRACE(first);
    SendStreamConfig config = video_config();
    config.send_buffer = 4;
    Harness h(config, {first, 0, 0});
    for (uint8_t i = 0; i < 6; ++i) {
      h.write(vp8(), T0, 3000u * i, Bytes{1, i});
      ASSERT_TRUE(h.poll());
    }
    std::vector<uint16_t> asked;
    // Asks for one number before the first packet, the six that were sent, and one after them.
    for (uint16_t i = 0; i < 8; ++i) asked.push_back(static_cast<uint16_t>(first - 1 + i));
    h.stream.handle_nack(asked);
    const std::vector<Packet> resent = h.drain();
    ASSERT_EQ(resent.size(), 4u);
    for (uint8_t i = 0; i < 4; ++i) {
      EXPECT_EQ(load_be16(resent[i].payload, 0), static_cast<uint16_t>(first + 2 + i));
      EXPECT_EQ(resent[i].payload[3], 2 + i);
    }
  }
}

// The frame is interrupted, not begun again: after the retransmission it goes on with 11 and 12.
TEST(SendStreamTest, RetransmissionGoesAheadOfTheRestOfAFrame) {
  Harness h(video_config(), {10, 20, 0});
  h.write(vp8(), T0, 0, frame_of(3000));  // 3 packets
  ASSERT_TRUE(h.poll());
  const uint16_t asked[] = {10};
  h.stream.handle_nack(asked);
  const std::vector<Packet> packets = h.drain();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].view.ssrc, RTX_SSRC);
  EXPECT_EQ(packets[1].view.sequence, 11);
  EXPECT_EQ(packets[2].view.sequence, 12);
  EXPECT_TRUE(packets[2].view.marker);
}

// The timestamp is carried on from the newest sample sent, by that sample's network time and not
// by when its packets were polled. It stood at 14000 at T0 + 100 ms; 500 ms later it is 14000 +
// 45000 = 59000.
TEST(SendStreamTest, SenderInfoExtrapolatesAndCountsMediaOnly) {
  Harness h(video_config(), {0, 0, 5000});
  EXPECT_FALSE(h.stream.sender_info(T0));
  h.write(vp8(), T0, 0, frame_of(1500));  // 2 packets
  h.write(vp8(), T0 + 100ms, 9000, frame_of(10));
  ASSERT_EQ(h.drain(T0 + 200ms).size(), 3u);
  const uint16_t asked[] = {0, 1};
  h.stream.handle_nack(asked);
  // These two retransmissions must leave the counts below unchanged: 3 packets and 1500 + 10
  // payload bytes, headers not included.
  ASSERT_EQ(h.drain(T0 + 200ms).size(), 2u);

  const std::optional<SendStream::SenderInfo> info = h.stream.sender_info(T0 + 600ms);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->packet_count, 3u);
  EXPECT_EQ(info->octet_count, 1510u);
  EXPECT_EQ(info->rtp_timestamp, 5000u + 9000 + 45000);
  // An instant before the newest sample counts backwards: 10 ms are 900 ticks.
  EXPECT_EQ(h.stream.sender_info(T0 + 90ms)->rtp_timestamp, 5000u + 9000 - 900);
}

TEST(SendStreamTest, ExtensionsOnEveryPacket) {
  Harness h(video_config(), {7, 70, 0});
  uint16_t transport = 0xFFFE;
  const PacketExtensions extensions = extensions_of(4, "v1", 2, 3, &transport);
  h.write(vp8(), T0, 0, frame_of(2000));  // 2 packets
  const Instant now = Instant{} + 3500ms;
  const std::vector<Packet> packets = h.drain(now, extensions);
  ASSERT_EQ(packets.size(), 2u);
  const uint16_t asked[] = {7};
  h.stream.handle_nack(asked);
  // The retransmission must carry the time of this poll and a new transport number, not those of
  // the original packet.
  const std::optional<Packet> rtx = h.poll(now + 64s + 250ms, extensions);
  ASSERT_TRUE(rtx);

  // The views in these copies still point into packets and rtx, which outlive the loop.
  const std::vector<Packet> all = {packets[0], packets[1], *rtx};
  const uint16_t expected_transport[] = {0xFFFE, 0xFFFF, 0x0000};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const rtp::RtpPacketView& v = all[i].view;
    EXPECT_EQ(v.extension_profile, rtp::ONE_BYTE_PROFILE);
    const auto mid = v.extension(4);
    ASSERT_TRUE(mid);
    EXPECT_EQ(Bytes(mid->begin(), mid->end()), (Bytes{'v', '1'}));
    const auto transport_cc = v.extension(3);
    ASSERT_TRUE(transport_cc);
    ASSERT_EQ(transport_cc->size(), 2u);
    EXPECT_EQ(load_be16(*transport_cc, 0), expected_transport[i]);
    const auto abs = v.extension(2);
    ASSERT_TRUE(abs);
    ASSERT_EQ(abs->size(), 3u);
    // 6.18 fixed point of the seconds, modulo 64: 3.5 s, and 67.75 s -> 3.75 s.
    const uint32_t abs_value = (uint32_t{(*abs)[0]} << 16) | (uint32_t{(*abs)[1]} << 8) | (*abs)[2];
    // The whole seconds sit above bit 18, so a half is 1 << 17 and three quarters are 3 << 16.
    EXPECT_EQ(abs_value, i < 2 ? (3u << 18 | 1u << 17) : (3u << 18 | 3u << 16));
  }
  EXPECT_EQ(transport, 0x0001);
}

// With one counter behind both streams, numbers follow the order of sending. The video frame gives
// 3 packets and audio gives 2, so the third round gets nothing from audio and the numbers run from
// 40 to 44.
TEST(SendStreamTest, StreamsSharingATransportCounterInterleave) {
  Harness video(video_config(), {1, 2, 3});
  Harness audio(audio_config(), {4, 5, 6});
  uint16_t transport = 40;
  const PacketExtensions video_ext = extensions_of(0, "", 0, 3, &transport);
  const PacketExtensions audio_ext = extensions_of(4, "a", 0, 3, &transport);
  video.write(vp8(), T0, 0, frame_of(3000));
  audio.write(opus(), T0, 0, frame_of(100));
  audio.write(opus(), T0 + 20ms, 960, frame_of(100));
  std::vector<uint16_t> seen;
  for (int round = 0; round < 3; ++round) {
    for (Harness* h : {&video, &audio}) {
      const std::optional<Packet> p = h->poll(T0, h == &video ? video_ext : audio_ext);
      if (!p) continue;
      const auto value = p->view.extension(3);
      ASSERT_TRUE(value);
      seen.push_back(load_be16(*value, 0));
    }
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{40, 41, 42, 43, 44}));
  EXPECT_EQ(transport, 45);
  // Polls that produce nothing take no number.
  EXPECT_FALSE(audio.poll(T0, audio_ext));
  EXPECT_EQ(transport, 45);
}

TEST(SendStreamTest, SteadyStateAllocatesNothingBeyondThePayloads) {
#ifndef VORN_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#else
  Harness h(video_config());
  // One entry is logged per frame and 800 frames are sent, so the log never grows during the
  // count.
  h.max_payloads.reserve(1000);  // the fake packetizer's own log
  uint16_t transport = 0;
  const PacketExtensions extensions = extensions_of(4, "0", 2, 3, &transport);
  // Polls go straight to the stream with this one buffer, because Harness::poll allocates vectors
  // of its own.
  std::vector<uint8_t> out(1200);
  uint64_t ticks = 0;
  // Sends each payload as a frame of 3 packets and retransmits one packet of it.
  auto run = [&](std::vector<Bytes>& payloads) {
    for (Bytes& payload : payloads) {
      ticks += 3000;
      // The payload is moved in, so its memory was allocated before counting began.
      ASSERT_TRUE(h.stream.write(vp8(), T0, {ticks, 90000}, std::move(payload)).has_value());
      std::optional<uint16_t> first;
      while (h.stream.poll_packet(T0, out, extensions)) {
        // Bytes 2 and 3 of an RTP header hold the sequence number; this keeps that of the frame's
        // first packet.
        if (!first) first = load_be16(out, 2);
      }
      const uint16_t asked[] = {*first};
      h.stream.handle_nack(asked);
      ASSERT_TRUE(h.stream.poll_packet(T0, out, extensions));
    }
  };
  // 400 frames of 3 packets make 1200, more than the 1000 the video send buffer holds.
  std::vector<Bytes> warm_up(400, frame_of(3000));
  run(warm_up);  // fills every slot of the send buffer once
  std::vector<Bytes> measured(400, frame_of(3000));
  // Read after the measured payloads have been built, so that their allocations stay out of the
  // difference.
  const size_t before = g_allocations.load();
  run(measured);
  EXPECT_EQ(g_allocations.load() - before, 0u);
#endif
}

}  // namespace
}  // namespace vorn::engine::media
