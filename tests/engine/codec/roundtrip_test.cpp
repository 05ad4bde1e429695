// Sample → packets → sample through the factories, for every codec and packetization mode, at
// budgets where the frame is exactly one payload, one byte more, and many payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/codec/h264.h"
#include "engine/codec/packet_harness.h"
#include "engine/codec/vp8.h"
#include "engine/codec/vp9.h"

// Counts heap allocations, so the steady-state packetizing path can be shown to make none. g++
// 12 takes malloc/free inside replaced operators for a mismatch wherever it inlines them. Under
// AddressSanitizer, whose own operators must stay in place, nothing is counted.
namespace {
std::atomic<size_t> allocations{0};
}  // namespace
#ifndef __SANITIZE_ADDRESS__
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorn::engine::codec {
namespace {

using harness::assemble;
using harness::packetize;
using harness::pattern;

CodecParams params_of(Codec codec, std::optional<uint8_t> mode = std::nullopt) {
  CodecParams p;
  p.codec = codec;
  p.clock_rate = codec == Codec::Opus ? 48000 : 90000;
  p.format.packetization_mode = mode;
  return p;
}

// Checks one round trip: every payload fits (the harness checks), only the first starts the
// frame (where the format marks starts), the key-frame flag survives and the frame comes back.
void round_trip(const CodecParams& params, const Bytes& frame, size_t max_payload, size_t expected_packets = 0) {
  SCOPED_TRACE(::testing::Message() << "frame " << frame.size() << " bytes, max_payload " << max_payload);
  auto packetizer = make_packetizer(params);
  auto depacketizer = make_depacketizer(params.codec);
  ASSERT_TRUE(packetizer && depacketizer);
  auto packets = packetize(*packetizer, frame, max_payload);
  ASSERT_FALSE(packets.payloads.empty());
  if (expected_packets) {
    EXPECT_EQ(packets.payloads.size(), expected_packets);
  }
  EXPECT_TRUE(depacketizer->starts_frame(packets.payloads[0]));
  if (params.codec == Codec::Vp8 || params.codec == Codec::Vp9) {
    for (size_t i = 1; i < packets.payloads.size(); ++i) EXPECT_FALSE(depacketizer->starts_frame(packets.payloads[i])) << i;
  }
  if (params.codec == Codec::Vp9) {
    for (size_t i = 0; i < packets.payloads.size(); ++i) {
      auto d = parse_vp9_descriptor(packets.payloads[i]);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->begins_frame, i == 0);
      EXPECT_EQ(d->ends_frame, i + 1 == packets.payloads.size());
    }
  }
  EXPECT_EQ(depacketizer->is_keyframe(packets.payloads[0]), frame_is_keyframe(params.codec, frame));
  EXPECT_EQ(assemble(*depacketizer, packets.payloads), frame);
}

Bytes vp8_frame(size_t size, bool key) {
  Bytes f = pattern(size, 3);
  f[0] = key ? 0x10 : 0x11;
  return f;
}

TEST(CodecRoundTrip, Opus) {
  for (size_t size : {1u, 60u, 1200u}) round_trip(params_of(Codec::Opus), pattern(size), size, 1);
}

TEST(CodecRoundTrip, Vp8AtBudgetBoundaries) {
  for (size_t max_payload : {5u, 64u, 1200u}) {
    const size_t budget = max_payload - Vp8Packetizer::DESCRIPTOR_SIZE;
    for (bool key : {true, false}) {
      round_trip(params_of(Codec::Vp8), vp8_frame(budget, key), max_payload, 1);
      round_trip(params_of(Codec::Vp8), vp8_frame(budget + 1, key), max_payload, 2);
      round_trip(params_of(Codec::Vp8), vp8_frame(budget * 9, key), max_payload, 9);
      round_trip(params_of(Codec::Vp8), vp8_frame(budget * 9 + 1, key), max_payload, 10);
    }
  }
}

TEST(CodecRoundTrip, Vp9AtBudgetBoundaries) {
  for (size_t max_payload : {20u, 64u, 1200u}) {
    // Key frames: the first packet's descriptor has 3 bytes, 1 of SS and 4 of resolution;
    // inter frames: 3 and a P_DIFF. The key frame's header takes 9 bytes, an inter frame's 1.
    const size_t key_budget = max_payload - 8;
    const size_t inter_budget = max_payload - 4;
    for (size_t multiple : {1u, 9u}) {
      for (size_t extra : {0u, 1u}) {
        const size_t key_size = key_budget * multiple + extra;
        const size_t inter_size = inter_budget * multiple + extra;
        round_trip(params_of(Codec::Vp9), harness::vp9_frame(0, true, 640, 480, 2, key_size - 9), max_payload,
                   multiple + extra);
        round_trip(params_of(Codec::Vp9), harness::vp9_frame(0, false, 0, 0, 2, inter_size - 1), max_payload,
                   multiple + extra);
      }
    }
  }
}

TEST(CodecRoundTrip, Vp9TwoLayerPictureThroughASuperframe) {
  // A browser's two spatial layers in one picture, in non-flexible mode with layer indices.
  const Bytes base = harness::vp9_frame(0, true, 320, 180, 2, 40);
  const Bytes upper = harness::vp9_frame(0, false, 0, 0, 2, 300);
  std::vector<Bytes> received;
  auto packet = [](uint8_t flags, uint8_t spatial_id, ByteView data) {
    Bytes p(5 + data.size());
    p[0] = static_cast<uint8_t>(0xA0 | flags);  // I L, B/E as given
    p[1] = 0x80;                                // 15-bit picture id 7
    p[2] = 0x07;
    p[3] = static_cast<uint8_t>(spatial_id << 1);
    p[4] = 0x11;  // TL0PICIDX
    std::copy(data.begin(), data.end(), p.begin() + 5);
    return p;
  };
  received.push_back(packet(0x0C, 0, base));
  received.push_back(packet(0x08, 1, ByteView(upper).first(150)));
  received.push_back(packet(0x04, 1, ByteView(upper).subspan(150)));
  Vp9Depacketizer d;
  EXPECT_TRUE(d.is_keyframe(received[0]));
  auto sample = assemble(d, received);
  ASSERT_TRUE(sample);
  auto super = parse_vp9_superframe(*sample);
  ASSERT_TRUE(super);
  ASSERT_EQ(super->count, 2u);
  EXPECT_TRUE(std::ranges::equal(super->frames[0], base));
  EXPECT_TRUE(std::ranges::equal(super->frames[1], upper));
  // Index: marker 0b110 01 001 (2-byte sizes, 2 frames), sizes little-endian, marker again.
  const size_t n = sample->size();
  EXPECT_EQ(Bytes(sample->begin() + static_cast<std::ptrdiff_t>(n - 6), sample->end()),
            (Bytes{0xC9, static_cast<uint8_t>(base.size()), 0x00, static_cast<uint8_t>(upper.size()),
                   static_cast<uint8_t>(upper.size() >> 8), 0xC9}));

  for (size_t max_payload : {100u, 1200u}) round_trip(params_of(Codec::Vp9), *sample, max_payload);
}

Bytes nal(uint8_t header, size_t size) {
  Bytes u = pattern(size, header);
  u[0] = header;
  return u;
}

Bytes annex_b(std::initializer_list<Bytes> units, bool three_byte_start = false) {
  const size_t start_code = three_byte_start ? 3 : 4;
  size_t size = 0;
  for (const Bytes& u : units) size += start_code + u.size();
  Bytes out(size, 0);
  size_t at = 0;
  for (const Bytes& u : units) {
    at += start_code;
    out[at - 1] = 1;
    std::copy(u.begin(), u.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += u.size();
  }
  return out;
}

// The depacketizer writes 4-byte start codes; compare frames written with them.
TEST(CodecRoundTrip, H264ModeOneAtBudgetBoundaries) {
  const auto params = params_of(Codec::H264, 1);
  for (size_t max_payload : {3u, 50u, 1200u}) {
    const size_t fu_budget = max_payload - 2;
    round_trip(params, annex_b({nal(0x65, max_payload)}), max_payload, 1);
    // One byte over the budget: its max_payload bytes after the NAL header in FU-A fragments.
    round_trip(params, annex_b({nal(0x65, max_payload + 1)}), max_payload, (max_payload + fu_budget - 1) / fu_budget);
    round_trip(params, annex_b({nal(0x41, fu_budget * 9 + 1)}), max_payload, 9);
    round_trip(params, annex_b({nal(0x41, fu_budget * 9 + 2)}), max_payload, 10);
  }
  round_trip(params, annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 5000), nal(0x06, 9), nal(0x41, 30)}), 1200);
  round_trip(params, annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 300)}), 1200, 1);
}

TEST(CodecRoundTrip, H264ModeZeroAtBudgetBoundaries) {
  for (std::optional<uint8_t> mode : {std::optional<uint8_t>{0}, std::optional<uint8_t>{}}) {
    const auto params = params_of(Codec::H264, mode);
    for (size_t max_payload : {1u, 50u, 1200u}) {
      round_trip(params, annex_b({nal(0x65, max_payload)}), max_payload, 1);
      round_trip(params, annex_b({nal(0x67, max_payload), nal(0x68, 1), nal(0x65, max_payload)}), max_payload, 3);
      auto packetizer = make_packetizer(params);
      const Bytes too_big = annex_b({nal(0x65, max_payload + 1)});
      EXPECT_FALSE(packetizer->begin(too_big, max_payload));
    }
  }
}

TEST(CodecRoundTrip, H264ThreeByteStartCodesComeBackWithFour) {
  auto packetizer = make_packetizer(params_of(Codec::H264, 1));
  const Bytes three = annex_b({nal(0x67, 10), nal(0x65, 2000)}, true);
  auto packets = packetize(*packetizer, three, 1000);
  EXPECT_EQ(assemble(H264Depacketizer{}, packets.payloads), annex_b({nal(0x67, 10), nal(0x65, 2000)}));
}

TEST(CodecRoundTrip, FactoriesCoverTheFourCodecsOnly) {
  for (Codec codec : {Codec::H265, Codec::Av1, Codec::Pcmu, Codec::Pcma, Codec::G722, Codec::Red, Codec::Ulpfec,
                      Codec::Cn, Codec::TelephoneEvent, Codec::Rtx, Codec::Unknown}) {
    EXPECT_FALSE(make_depacketizer(codec));
    EXPECT_FALSE(make_packetizer(params_of(codec)));
    EXPECT_FALSE(frame_is_keyframe(codec, Bytes{0, 0, 0, 1, 0x65}));
  }
  EXPECT_FALSE(make_packetizer(params_of(Codec::H264, 2))) << "interleaved mode";
  EXPECT_FALSE(frame_is_keyframe(Codec::Opus, Bytes{0x78}));
}

TEST(CodecRoundTrip, SteadyStatePacketizingAllocatesNothing) {
  const Bytes h264 = annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 5000), nal(0x06, 9), nal(0x41, 30)});
  const Bytes vp8 = vp8_frame(5000, true);
  const Bytes vp9 = harness::vp9_frame(0, true, 640, 480, 2, 5000);
  struct Run {
    CodecParams params;
    const Bytes* frame;
  };
  const Run runs[] = {{params_of(Codec::H264, 1), &h264}, {params_of(Codec::H264, 0), &h264},
                      {params_of(Codec::Vp8), &vp8},      {params_of(Codec::Vp9), &vp9},
                      {params_of(Codec::Opus), &vp8}};
  std::vector<uint8_t> out(6000);  // at least the largest max_payload below
  for (const Run& run : runs) {
    auto packetizer = make_packetizer(run.params);
    size_t packets = 0;
    size_t counted = 0;
    for (int round = 0; round < 3; ++round) {
      const size_t before = allocations.load();
      if (packetizer->begin(*run.frame, round == 2 ? 1200 : 6000)) {
        bool last = false;
        while (packetizer->next(out, last)) ++packets;
      }
      // The first round may grow the NAL unit index; later rounds must not allocate.
      if (round > 0) counted += allocations.load() - before;
    }
    EXPECT_EQ(counted, 0u) << "codec " << static_cast<int>(run.params.codec);
    EXPECT_GT(packets, 0u) << "codec " << static_cast<int>(run.params.codec);
  }
}

}  // namespace
}  // namespace vorn::engine::codec
