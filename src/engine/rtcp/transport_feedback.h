#pragma once
// Transport-wide congestion control feedback: transport-layer feedback (PT 205) with FMT 15
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 §3.1).
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|  FMT=15 |    PT=205     |           length              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     SSRC of packet sender                     |
//   |                      SSRC of media source                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |      base sequence number     |      packet status count      |
//   |                 reference time                | fb pkt. count |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          packet chunk         |         packet chunk          |  ...
//   |         recv delta            |  recv delta   | recv delta    |  ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Packet chunks (16 bits each), one status per packet from the base sequence number on:
//   run length:       |0| S (2) |      run length (13)      |
//   1-bit vector:     |1|0|      14 symbols, 0 or 1         |
//   2-bit vector:     |1|1|      7 symbols of 2 bits        |
// Symbols: 0 not received, 1 received with a 1-byte delta (0..255), 2 received with a 2-byte
// signed delta, 3 reserved. Deltas are in 250 µs units, the first one from the reference time
// (64 ms units), each further one from the previous received packet.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/bytes.h"
#include "engine/rtcp/common_header.h"

namespace vorn::engine::rtcp {

// Parsed and kept as on the wire: a packet of a few dozen bytes may claim 65,535 statuses, so
// the statuses are read out one by one through packets() rather than held one per packet.
struct TransportFeedback {
  static constexpr uint8_t FMT = 15;
  struct Packet {
    uint16_t sequence = 0;
    bool received = false;
    int32_t delta = 0;  // 250 µs units, received only
    friend bool operator==(const Packet&, const Packet&) = default;
  };
  class PacketIterator;
  class Packets;

  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  int32_t reference_time = 0;  // 24-bit signed, 64 ms units
  uint8_t feedback_count = 0;
  uint16_t status_count = 0;
  // The chunks that cover status_count statuses (the last may hold more symbols, not read), and
  // the deltas of the received ones, each of one or two bytes as its symbol says.
  std::vector<uint16_t> chunks;
  Bytes deltas;

  // The feedback that reports `packets` in order as consecutive statuses from base_sequence
  // (their `sequence` is not read), packed as serialize writes them; deltas beyond two signed
  // bytes are clamped, the status count to 0xFFFF.
  static TransportFeedback reporting(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_sequence,
                                     int32_t reference_time, uint8_t feedback_count, const std::vector<Packet>& packets);

  // None unless RTPFB FMT 15 whose chunks cover the status count (with no reserved symbol) and
  // whose deltas are all present. Bytes after the last delta are ignored. Work and storage
  // follow the packet's size, not the status count.
  static std::optional<TransportFeedback> parse(const CommonHeader& header);
  // The statuses, base_sequence onwards, decoded as they are read.
  Packets packets() const;
  // The chunks and deltas as held, padded with the P bit.
  void serialize(Bytes& out) const;
  friend bool operator==(const TransportFeedback&, const TransportFeedback&) = default;
};

// Walks the chunks and deltas of a feedback that parse accepted or reporting made; the feedback
// must outlive it and stay unchanged.
class TransportFeedback::PacketIterator {
 public:
  using value_type = Packet;
  using difference_type = std::ptrdiff_t;

  PacketIterator() = default;
  Packet operator*() const;
  PacketIterator& operator++();
  PacketIterator operator++(int) {
    PacketIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const PacketIterator& a, const PacketIterator& b) { return a.status_ == b.status_; }

 private:
  friend class TransportFeedback::Packets;
  PacketIterator(const TransportFeedback* feedback, size_t status) : feedback_(feedback), status_(status) { settle(); }
  uint8_t symbol() const;
  void settle();  // on to the chunk that holds status_, past those that hold no more

  const TransportFeedback* feedback_ = nullptr;
  size_t status_ = 0;
  size_t chunk_ = 0;     // the chunk holding status_
  size_t in_chunk_ = 0;  // its place in that chunk
  size_t delta_at_ = 0;  // where its delta starts, when received
};

class TransportFeedback::Packets {
 public:
  explicit Packets(const TransportFeedback& feedback) : feedback_(&feedback) {}
  PacketIterator begin() const { return {feedback_, 0}; }
  PacketIterator end() const { return {feedback_, feedback_->status_count}; }
  size_t size() const { return feedback_->status_count; }

 private:
  const TransportFeedback* feedback_;
};

inline TransportFeedback::Packets TransportFeedback::packets() const { return Packets(*this); }

// Packs status symbols into chunks as they come: a run-length chunk while the symbols repeat,
// a 1-bit vector for 14 symbols without a large delta, a 2-bit vector for 7 otherwise. Used
// by the builder (to know a packet's size before adding to it) and by serialize.
class StatusChunkEncoder {
 public:
  void add(uint8_t symbol);
  void add_repeated(uint8_t symbol, size_t count);
  // Chunks once the pending symbols are written out too.
  size_t final_chunk_count() const { return emitted_ + (size_ > 0 ? 1 : 0); }
  // The chunks, the pending symbols' one included (of an encoder that keeps its chunks).
  std::vector<uint16_t> finish() const;
  // The same without a copy: the chunks written out so far, then the pending symbols' one.
  std::span<const uint16_t> written_chunks() const { return chunks_; }
  std::optional<uint16_t> pending_chunk() const;
  // Back to empty; the chunks' storage is kept for the next packet.
  void clear();
  // The same state, counting chunks without keeping them: for trying an addition cheaply.
  StatusChunkEncoder counting_copy() const;

 private:
  bool accepts(uint8_t symbol) const;
  void push(uint8_t symbol);
  void flush();  // writes out at least the first pending symbol, so that another one fits
  void emit(uint16_t chunk);

  std::vector<uint16_t> chunks_;
  size_t emitted_ = 0;
  bool keep_chunks_ = true;
  std::array<uint8_t, 14> pending_{};  // the first 14 pending symbols; a longer run repeats pending_[0]
  size_t size_ = 0;
  bool all_same_ = true;
  bool has_large_ = false;
};

// The receiving side builds one feedback packet.
class TransportFeedbackBuilder {
 public:
  TransportFeedbackBuilder(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t feedback_count);
  // Packets in increasing unwrapped sequence order, arrival in microseconds on any fixed epoch. Missing sequence
  // numbers between two added ones are reported "not received". False when this packet cannot be added (sequence not
  // after the previous one, delta beyond what two bytes hold, or the packet would exceed ~1150 bytes / 0xFFFF statuses):
  // then serialize this one and start a new builder with it.
  bool add_received(int64_t unwrapped_sequence, int64_t arrival_us);
  bool empty() const;
  // Starts the next packet, keeping the storage of this one (steady state allocates nothing).
  void reset(uint32_t media_ssrc, uint8_t feedback_count);
  // Appends nothing while empty.
  void serialize(Bytes& out) const;  // chooses run-length and status-vector chunks compactly (1-bit vectors when all small/not-received, 2-bit otherwise)

  static constexpr size_t MAX_PACKET_SIZE = 1150;

 private:
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_;
  uint8_t feedback_count_;
  int64_t base_sequence_ = 0;
  int64_t last_sequence_ = 0;
  int32_t reference_time_ = 0;
  // The arrival time the deltas so far add up to: each delta is rounded from here, so rounding
  // errors do not add up.
  int64_t delta_time_us_ = 0;
  StatusChunkEncoder chunks_;
  Bytes deltas_;  // as on the wire
};

}  // namespace vorn::engine::rtcp
