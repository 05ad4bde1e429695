#include "engine/rtcp/transport_feedback.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vorn::engine::rtcp {

static_assert(std::forward_iterator<TransportFeedback::PacketIterator>);

namespace {

constexpr size_t FIXED_BODY_SIZE = 16;  // SSRCs, base, count, reference time, feedback count
constexpr size_t MAX_RUN_LENGTH = 0x1FFF;
constexpr size_t MAX_STATUS_COUNT = 0xFFFF;
constexpr int64_t DELTA_UNIT_US = 250;
constexpr int64_t REFERENCE_UNIT_US = 64000;

constexpr uint8_t NOT_RECEIVED = 0;
constexpr uint8_t SMALL_DELTA = 1;
constexpr uint8_t LARGE_DELTA = 2;

uint8_t symbol_for(int32_t delta) { return delta >= 0 && delta <= 0xFF ? SMALL_DELTA : LARGE_DELTA; }

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

uint16_t run_chunk(uint8_t symbol, size_t length) {
  return static_cast<uint16_t>((symbol << 13) | length);
}

uint16_t vector_chunk(const uint8_t* symbols, size_t count, bool two_bit) {
  uint16_t chunk = two_bit ? 0xC000 : 0x8000;
  const size_t slots = two_bit ? 7 : 14;
  for (size_t i = 0; i < count && i < slots; ++i) {
    chunk = static_cast<uint16_t>(chunk | (two_bit ? symbols[i] << (12 - 2 * i) : symbols[i] << (13 - i)));
  }
  return chunk;
}

size_t packet_size(size_t chunk_count, size_t delta_bytes) {
  const size_t unpadded = COMMON_HEADER_SIZE + FIXED_BODY_SIZE + 2 * chunk_count + delta_bytes;
  return (unpadded + 3) & ~size_t{3};
}

void write_feedback(Bytes& out, uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_sequence,
                    uint16_t status_count, int32_t reference_time, uint8_t feedback_count,
                    std::span<const uint16_t> chunks, std::optional<uint16_t> last_chunk, ByteView deltas) {
  const size_t start = begin_packet(out, TransportFeedback::FMT, RTP_FEEDBACK);
  append_be32(out, sender_ssrc);
  append_be32(out, media_ssrc);
  append_be16(out, base_sequence);
  append_be16(out, status_count);
  append_be32(out, (static_cast<uint32_t>(reference_time) << 8) | feedback_count);
  for (uint16_t chunk : chunks) append_be16(out, chunk);
  if (last_chunk) append_be16(out, *last_chunk);
  out.insert(out.end(), deltas.begin(), deltas.end());
  // Padding with the P bit, as RFC 3550 §6.4.1 has it, so a reader need not guess where the
  // deltas end.
  end_packet(out, start, true);
}

void append_delta(Bytes& out, int16_t delta) {
  if (symbol_for(delta) == SMALL_DELTA) {
    out.push_back(static_cast<uint8_t>(delta));
  } else {
    append_be16(out, static_cast<uint16_t>(delta));
  }
}

size_t delta_size(uint8_t symbol) { return symbol == SMALL_DELTA ? 1 : symbol == LARGE_DELTA ? 2 : 0; }

bool is_run_length(uint16_t chunk) { return (chunk & 0x8000) == 0; }
bool is_two_bit(uint16_t chunk) { return (chunk & 0x4000) != 0; }

size_t symbols_in(uint16_t chunk) {
  if (is_run_length(chunk)) return chunk & 0x1FFF;
  return is_two_bit(chunk) ? 7 : 14;
}

uint8_t symbol_at(uint16_t chunk, size_t index) {
  if (is_run_length(chunk)) return static_cast<uint8_t>((chunk >> 13) & 3);
  if (is_two_bit(chunk)) return static_cast<uint8_t>((chunk >> (12 - 2 * index)) & 3);
  return static_cast<uint8_t>((chunk >> (13 - index)) & 1);
}

}  // namespace

void StatusChunkEncoder::emit(uint16_t chunk) {
  ++emitted_;
  if (keep_chunks_) chunks_.push_back(chunk);
}

void StatusChunkEncoder::clear() {
  chunks_.clear();
  emitted_ = 0;
  size_ = 0;
  all_same_ = true;
  has_large_ = false;
}

StatusChunkEncoder StatusChunkEncoder::counting_copy() const {
  StatusChunkEncoder copy;
  copy.keep_chunks_ = false;
  copy.emitted_ = emitted_;
  copy.pending_ = pending_;
  copy.size_ = size_;
  copy.all_same_ = all_same_;
  copy.has_large_ = has_large_;
  return copy;
}

bool StatusChunkEncoder::accepts(uint8_t symbol) const {
  if (size_ == 0) return true;
  if (all_same_ && symbol == pending_[0] && size_ < MAX_RUN_LENGTH) return true;
  if (size_ < 7) return true;
  return size_ < 14 && !has_large_ && symbol != LARGE_DELTA;
}

void StatusChunkEncoder::push(uint8_t symbol) {
  if (size_ < pending_.size()) pending_[size_] = symbol;
  all_same_ = size_ == 0 || (all_same_ && symbol == pending_[0]);
  has_large_ = has_large_ || symbol == LARGE_DELTA;
  ++size_;
}

void StatusChunkEncoder::flush() {
  if (all_same_) {
    emit(run_chunk(pending_[0], size_));
    size_ = 0;
  } else if (size_ == 14 && !has_large_) {
    emit(vector_chunk(pending_.data(), 14, false));
    size_ = 0;
  } else {
    // Mixed symbols that fill no 1-bit vector: the first seven go into a 2-bit one.
    emit(vector_chunk(pending_.data(), 7, true));
    const size_t rest = size_ > 7 ? size_ - 7 : 0;
    const std::array<uint8_t, 14> kept = pending_;
    size_ = 0;
    all_same_ = true;
    has_large_ = false;
    for (size_t i = 0; i < rest; ++i) push(kept[7 + i]);
    return;
  }
  all_same_ = true;
  has_large_ = false;
}

void StatusChunkEncoder::add(uint8_t symbol) {
  if (!accepts(symbol)) flush();
  push(symbol);
}

void StatusChunkEncoder::add_repeated(uint8_t symbol, size_t count) {
  while (count > 0) {
    if (size_ >= pending_.size() && all_same_ && pending_[0] == symbol && size_ < MAX_RUN_LENGTH) {
      const size_t take = std::min(count, MAX_RUN_LENGTH - size_);
      size_ += take;
      count -= take;
    } else {
      add(symbol);
      --count;
    }
  }
}

std::optional<uint16_t> StatusChunkEncoder::pending_chunk() const {
  if (size_ == 0) return std::nullopt;
  // The last chunk may hold more symbols than remain: the status count tells where they end.
  return all_same_ ? run_chunk(pending_[0], size_) : vector_chunk(pending_.data(), size_, has_large_);
}

std::vector<uint16_t> StatusChunkEncoder::finish() const {
  std::vector<uint16_t> chunks = chunks_;
  if (auto last = pending_chunk()) chunks.push_back(*last);
  return chunks;
}

std::optional<TransportFeedback> TransportFeedback::parse(const CommonHeader& header) {
  if (header.packet_type != RTP_FEEDBACK || header.count != FMT) return std::nullopt;
  const ByteView body = header.body;
  if (body.size() < FIXED_BODY_SIZE) return std::nullopt;
  TransportFeedback feedback;
  feedback.sender_ssrc = load_be32(body, 0);
  feedback.media_ssrc = load_be32(body, 4);
  feedback.base_sequence = load_be16(body, 8);
  feedback.status_count = load_be16(body, 10);
  const uint32_t reference = load_be32(body, 12) >> 8;
  feedback.reference_time = (reference & 0x800000) != 0 ? static_cast<int32_t>(reference) - 0x1000000
                                                        : static_cast<int32_t>(reference);
  feedback.feedback_count = body[15];

  // Chunk by chunk, a run counted at once: the deltas' size without the statuses.
  size_t covered = 0;
  size_t delta_bytes = 0;
  size_t at = FIXED_BODY_SIZE;
  while (covered < feedback.status_count) {
    if (body.size() - at < 2) return std::nullopt;
    const uint16_t chunk = load_be16(body, at);
    at += 2;
    const size_t taken = std::min<size_t>(symbols_in(chunk), feedback.status_count - covered);
    if (is_run_length(chunk)) {
      const uint8_t symbol = symbol_at(chunk, 0);
      if (symbol == 3) return std::nullopt;
      delta_bytes += taken * delta_size(symbol);
    } else {
      for (size_t i = 0; i < taken; ++i) {
        const uint8_t symbol = symbol_at(chunk, i);
        if (symbol == 3) return std::nullopt;
        delta_bytes += delta_size(symbol);
      }
    }
    covered += taken;
  }
  if (body.size() - at < delta_bytes) return std::nullopt;

  feedback.chunks.resize((at - FIXED_BODY_SIZE) / 2);
  for (size_t i = 0; i < feedback.chunks.size(); ++i) feedback.chunks[i] = load_be16(body, FIXED_BODY_SIZE + 2 * i);
  const ByteView deltas = body.subspan(at, delta_bytes);
  feedback.deltas.assign(deltas.begin(), deltas.end());
  return feedback;
}

TransportFeedback TransportFeedback::reporting(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_sequence,
                                               int32_t reference_time, uint8_t feedback_count,
                                               const std::vector<Packet>& packets) {
  TransportFeedback feedback{sender_ssrc, media_ssrc, base_sequence, reference_time, feedback_count, 0, {}, {}};
  const size_t count = std::min(packets.size(), MAX_STATUS_COUNT);
  StatusChunkEncoder encoder;
  for (size_t i = 0; i < count; ++i) {
    if (!packets[i].received) {
      encoder.add(NOT_RECEIVED);
      continue;
    }
    const auto delta = static_cast<int16_t>(std::clamp<int32_t>(packets[i].delta, std::numeric_limits<int16_t>::min(),
                                                                std::numeric_limits<int16_t>::max()));
    encoder.add(symbol_for(delta));
    append_delta(feedback.deltas, delta);
  }
  feedback.status_count = static_cast<uint16_t>(count);
  feedback.chunks = encoder.finish();
  return feedback;
}

void TransportFeedback::serialize(Bytes& out) const {
  write_feedback(out, sender_ssrc, media_ssrc, base_sequence, status_count, reference_time & 0xFFFFFF, feedback_count,
                 chunks, std::nullopt, deltas);
}

// A value made by hand may hold fewer chunks or deltas than its status count asks for: what is
// missing reads as not received, or as a zero delta, rather than beyond the vectors.
uint8_t TransportFeedback::PacketIterator::symbol() const {
  if (chunk_ >= feedback_->chunks.size()) return NOT_RECEIVED;
  return symbol_at(feedback_->chunks[chunk_], in_chunk_);
}

TransportFeedback::Packet TransportFeedback::PacketIterator::operator*() const {
  Packet packet;
  packet.sequence = static_cast<uint16_t>(feedback_->base_sequence + status_);
  const uint8_t s = symbol();
  const ByteView deltas = feedback_->deltas;
  if (s == SMALL_DELTA) {
    packet.received = true;
    if (delta_at_ < deltas.size()) packet.delta = deltas[delta_at_];
  } else if (s == LARGE_DELTA) {
    packet.received = true;
    if (deltas.size() >= 2 && delta_at_ <= deltas.size() - 2) packet.delta = static_cast<int16_t>(load_be16(deltas, delta_at_));
  }
  return packet;
}

TransportFeedback::PacketIterator& TransportFeedback::PacketIterator::operator++() {
  delta_at_ += delta_size(symbol());
  ++status_;
  ++in_chunk_;
  settle();
  return *this;
}

void TransportFeedback::PacketIterator::settle() {
  const std::vector<uint16_t>& chunks = feedback_->chunks;
  while (status_ < feedback_->status_count && chunk_ < chunks.size() && in_chunk_ >= symbols_in(chunks[chunk_])) {
    ++chunk_;
    in_chunk_ = 0;
  }
}

TransportFeedbackBuilder::TransportFeedbackBuilder(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t feedback_count)
    : sender_ssrc_(sender_ssrc), media_ssrc_(media_ssrc), feedback_count_(feedback_count) {}

void TransportFeedbackBuilder::reset(uint32_t media_ssrc, uint8_t feedback_count) {
  media_ssrc_ = media_ssrc;
  feedback_count_ = feedback_count;
  base_sequence_ = last_sequence_ = 0;
  reference_time_ = 0;
  delta_time_us_ = 0;
  chunks_.clear();
  deltas_.clear();
}

bool TransportFeedbackBuilder::empty() const { return deltas_.empty(); }

bool TransportFeedbackBuilder::add_received(int64_t unwrapped_sequence, int64_t arrival_us) {
  size_t gap = 0;
  int64_t delta_time_us = delta_time_us_;
  if (empty()) {
    delta_time_us = floor_div(arrival_us, REFERENCE_UNIT_US) * REFERENCE_UNIT_US;
  } else {
    if (unwrapped_sequence <= last_sequence_) return false;
    if (unwrapped_sequence - base_sequence_ >= static_cast<int64_t>(MAX_STATUS_COUNT)) return false;
    gap = static_cast<size_t>(unwrapped_sequence - last_sequence_ - 1);
  }
  // Rounded to the nearest unit from where the earlier deltas ended.
  const int64_t delta = floor_div(arrival_us - delta_time_us + DELTA_UNIT_US / 2, DELTA_UNIT_US);
  if (delta < std::numeric_limits<int16_t>::min() || delta > std::numeric_limits<int16_t>::max()) return false;
  const uint8_t symbol = symbol_for(static_cast<int32_t>(delta));
  const size_t delta_bytes = delta_size(symbol);

  if (!empty()) {
    StatusChunkEncoder trial = chunks_.counting_copy();
    trial.add_repeated(NOT_RECEIVED, gap);
    trial.add(symbol);
    if (packet_size(trial.final_chunk_count(), deltas_.size() + delta_bytes) > MAX_PACKET_SIZE) return false;
    chunks_.add_repeated(NOT_RECEIVED, gap);
    chunks_.add(symbol);
  } else {
    base_sequence_ = unwrapped_sequence;
    // 24-bit signed on the wire: any epoch works, as only differences between packets count.
    const int64_t reference = floor_div(arrival_us, REFERENCE_UNIT_US);
    const auto low24 = static_cast<uint32_t>(reference) & 0xFFFFFF;
    reference_time_ = (low24 & 0x800000) != 0 ? static_cast<int32_t>(low24) - 0x1000000 : static_cast<int32_t>(low24);
    chunks_.add(symbol);
  }
  last_sequence_ = unwrapped_sequence;
  delta_time_us_ = delta_time_us + delta * DELTA_UNIT_US;
  append_delta(deltas_, static_cast<int16_t>(delta));
  return true;
}

void TransportFeedbackBuilder::serialize(Bytes& out) const {
  if (empty()) return;
  write_feedback(out, sender_ssrc_, media_ssrc_, static_cast<uint16_t>(base_sequence_),
                 static_cast<uint16_t>(last_sequence_ - base_sequence_ + 1), reference_time_ & 0xFFFFFF,
                 feedback_count_, chunks_.written_chunks(), chunks_.pending_chunk(), deltas_);
}

}  // namespace vorn::engine::rtcp
