// Cost per packet of a video ReceiveStream (reordering, NACK bookkeeping, frame assembly) and its
// heap allocations once warm: the budget is one per assembled frame (the frame's payload) and one
// per non-empty NACK list handed out, none per packet. Prints figures; asserts nothing.
//
//   receive_stream_bench
//
// Packets are 1200 bytes, five to a frame, on a fake clock; the depacketizer concatenates the
// payloads (the codec's own parsing is not what is measured here).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "engine/media/receive_stream.h"

using vorn::bench::counting_allocations;
using vorn::bench::operator_new_calls;


namespace {

using namespace vorn::engine;

class ConcatDepacketizer : public codec::Depacketizer {
 public:
  bool starts_frame(ByteView payload) const override { return payload[0] == 1; }
  std::optional<Bytes> assemble(std::span<const ByteView> payloads) const override {
    size_t size = 0;
    for (ByteView p : payloads) size += p.size();
    Bytes out;
    out.reserve(size);
    for (ByteView p : payloads) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  bool is_keyframe(ByteView) const override { return false; }
};

struct Result {
  double ns_per_packet;
  uint64_t packets;
  uint64_t frames;
  uint64_t allocations;
  uint64_t nacks;
  uint64_t nack_batches;
};

// `loss` of the packets go missing and come back as repairs 20 packets later.
Result run(double loss, uint64_t packets, bool count) {
  ConcatDepacketizer depacketizer;
  media::ReceiveStream stream(1, {});
  stream.set_depacketizer(96, &depacketizer);
  std::vector<uint8_t> start(1200, 0), middle(1200, 0);
  start[0] = 1;
  std::mt19937 rng(1);
  std::bernoulli_distribution lost(loss);
  std::vector<std::pair<uint64_t, uint16_t>> repairs;  // (due at packet index, seq)
  repairs.reserve(1024);
  Instant now = Instant{} + std::chrono::hours(1);
  uint64_t frames = 0;
  uint64_t nacks = 0;
  uint64_t nack_batches = 0;
  const uint64_t warm_up = 20000;
  std::chrono::steady_clock::time_point began;
  for (uint64_t i = 0; i < warm_up + packets; ++i) {
    if (i == warm_up) {
      operator_new_calls = 0;
      counting_allocations = count;
      frames = 0;
      nacks = 0;
      nack_batches = 0;
      began = std::chrono::steady_clock::now();
    }
    now += std::chrono::microseconds(500);
    const auto seq = static_cast<uint16_t>(i);
    const auto ts = static_cast<uint32_t>(i / 5 * 3000);
    const bool marker = i % 5 == 4;
    const auto& payload = i % 5 == 0 ? start : middle;
    if (lost(rng)) {
      repairs.emplace_back(i + 20, seq);
    } else {
      stream.handle_packet(now, seq, ts, marker, 96, payload);
    }
    while (!repairs.empty() && repairs.front().first <= i) {
      const uint16_t r = repairs.front().second;
      const uint64_t ri = i - (static_cast<uint16_t>(seq - r));
      stream.handle_repair(now, r, static_cast<uint32_t>(ri / 5 * 3000), ri % 5 == 4, 96,
                           ri % 5 == 0 ? start : middle);
      repairs.erase(repairs.begin());
    }
    while (auto frame = stream.poll_frame()) ++frames;
    if (auto t = stream.poll_timeout(); t && *t <= now) {
      stream.handle_timeout(now);
      const auto due = stream.poll_nacks(now);
      nacks += due.size();
      nack_batches += due.empty() ? 0 : 1;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - began;
  counting_allocations = false;
  return {std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(packets), packets,
          frames, operator_new_calls.load(), nacks, nack_batches};
}

}  // namespace

int main() {
  std::printf("video ReceiveStream, 1200-byte packets, 5 per frame\n");
  for (double loss : {0.0, 0.05}) {
    const Result timed = run(loss, 2'000'000, false);
    const Result counted = run(loss, 100'000, true);
    std::printf("loss %4.1f%%: %6.1f ns/packet; over %llu packets after warm-up: %llu frames, %llu operator new "
                "for the frames and %llu NACK lists (%llu numbers)\n",
                loss * 100, timed.ns_per_packet, static_cast<unsigned long long>(counted.packets),
                static_cast<unsigned long long>(counted.frames), static_cast<unsigned long long>(counted.allocations),
                static_cast<unsigned long long>(counted.nack_batches),
                static_cast<unsigned long long>(counted.nacks));
  }
}
