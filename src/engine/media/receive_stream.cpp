#include "engine/media/receive_stream.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace vorn::engine::media {

namespace {

// `elapsed` in units of 1/`rate` s, without overflowing for long calls.
int64_t to_units(Duration elapsed, int64_t rate) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  constexpr int64_t NS_PER_S = 1'000'000'000;
  return ns / NS_PER_S * rate + ns % NS_PER_S * rate / NS_PER_S;
}

}  // namespace

ReceiveStream::ReceiveStream(uint32_t ssrc, ReceiveStreamConfig config)
    : ssrc_(ssrc), config_(config), depacketizers_(128, nullptr) {
  config_.reorder_window = std::clamp<size_t>(config_.reorder_window, 1, MAX_REORDER_WINDOW);
  if (config_.clock_rate == 0) config_.clock_rate = 90000;
  nack_ = config_.nack && config_.kind == MediaKind::Video;
  const size_t base = config_.kind == MediaKind::Video ? VIDEO_RING_SLOTS : AUDIO_RING_SLOTS;
  slots_.resize(std::bit_ceil(std::max(base, 2 * config_.reorder_window)));
  slot_mask_ = slots_.size() - 1;
  missing_.reserve(slots_.size());
  views_.reserve(slots_.size());
  ready_.resize(MAX_READY_FRAMES);
}

void ReceiveStream::set_depacketizer(uint8_t payload_type, const codec::Depacketizer* depacketizer) {
  depacketizers_[payload_type & 0x7F] = depacketizer;
}

void ReceiveStream::handle_packet(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                                  uint8_t payload_type, ByteView payload) {
  receive_packet(now, sequence, timestamp, marker, payload_type, payload, false);
}

void ReceiveStream::handle_repair(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                                  uint8_t payload_type, ByteView payload) {
  receive_packet(now, sequence, timestamp, marker, payload_type, payload, true);
}

void ReceiveStream::start(int64_t extended, Instant now) {
  started_ = true;
  next_ = extended;
  highest_ = extended - 1;
  frame_scan_ = extended;
  head_fixed_ = false;
  start_hold_until_ = now + REORDER_HOLD;
  base_sequence_ = extended;
  max_sequence_ = extended - 1;
  received_ = 0;
  expected_prior_ = 0;
  received_prior_ = 0;
  last_transit_.reset();
  if (!arrival_base_set_) {
    arrival_base_set_ = true;
    arrival_base_ = now;
  }
}

void ReceiveStream::fill(Slot& slot, int64_t extended, Instant now, uint32_t timestamp, bool marker,
                         uint8_t payload_type, ByteView payload) const {
  slot.sequence = extended;
  slot.marker = marker;
  slot.payload_type = payload_type;
  slot.timestamp = timestamp;
  slot.arrival = now;
  slot.skip = payload.empty() || payload.size() > MAX_PAYLOAD_SIZE ||
              depacketizer_for(payload_type) == nullptr;
  // assign reuses the buffer's capacity: no allocation once the slot has seen a full packet.
  if (slot.skip) {
    slot.payload.clear();
  } else {
    slot.payload.assign(payload.begin(), payload.end());
  }
}

void ReceiveStream::release(Slot& slot) {
  slot.held = false;
  --counters_.held_packets;
}

void ReceiveStream::restart(Instant now) {
  for (Slot& slot : slots_) {
    if (slot.held) release(slot);
  }
  missing_.clear();
  unwrapper_ = rtp::SeqUnwrapper{};
  const int64_t first = unwrapper_.unwrap(probation_sequence_);
  start(first, now);
  previous_timestamp_.reset();
  previous_ended_ = true;
  gap_pending_ = true;
  ++counters_.resets;

  // The packet that waited in probation becomes the first of the new sequence.
  Slot& slot = slot_at(first);
  std::swap(slot.payload, probation_.payload);
  slot.sequence = first;
  slot.marker = probation_.marker;
  slot.payload_type = probation_.payload_type;
  slot.timestamp = probation_.timestamp;
  slot.arrival = probation_.arrival;
  slot.skip = probation_.skip;
  slot.held = true;
  ++counters_.held_packets;
  probation_.held = false;
  highest_ = first;
  max_sequence_ = first;
  ++received_;
  update_jitter(slot.arrival, slot.timestamp);
}

void ReceiveStream::receive_packet(Instant now, uint16_t sequence, uint32_t timestamp, bool marker,
                                   uint8_t payload_type, ByteView payload, bool repair) {
  if (!started_) {
    if (repair) {
      ++counters_.packets_discarded;
      return;
    }
    start(unwrapper_.unwrap(sequence), now);
  }

  const int64_t peeked = unwrapper_.peek(sequence);
  if (peeked > highest_ + MAX_SEQUENCE_JUMP || peeked < next_ - MAX_SEQUENCE_JUMP) {
    // Not reordering: a restart if the next packet follows it (RFC 3550 §A.1), else noise.
    if (repair || !probation_.held || static_cast<uint16_t>(probation_sequence_ + 1) != sequence) {
      if (!repair) {
        fill(probation_, 0, now, timestamp, marker, payload_type, payload);
        probation_.held = true;
        probation_sequence_ = sequence;
      }
      ++counters_.packets_discarded;
      return;
    }
    restart(now);
  }
  probation_.held = false;

  const int64_t extended = unwrapper_.unwrap(sequence);
  if (!repair) {
    // RFC 3550 §A.3 counts late and duplicated packets as received.
    ++received_;
    max_sequence_ = std::max(max_sequence_, extended);
    update_jitter(now, timestamp);
  }

  const int64_t ring = static_cast<int64_t>(slots_.size());
  if (!head_fixed_ && extended < next_ && next_ - extended <= static_cast<int64_t>(config_.reorder_window) &&
      highest_ - extended < ring && is_held(next_) && !starts_frame(slot_at(next_))) {
    extend_backwards(extended, now);
  }
  if (extended < next_ || is_held(extended) || (repair && extended > highest_)) {
    // Handed on or given up already, a duplicate, or a repair of nothing we asked for.
    ++counters_.packets_discarded;
    return;
  }
  // Too far ahead to wait for what lies between: give all of it up at once.
  if (extended >= next_ + ring) flush_before(extended);

  Slot& slot = slot_at(extended);
  fill(slot, extended, now, timestamp, marker, payload_type, payload);
  slot.held = true;
  ++counters_.held_packets;
  if (extended > highest_) {
    for (int64_t lost = highest_ + 1; lost < extended; ++lost) {
      missing_.push_back(Missing{lost, now, now, 0});
    }
    highest_ = extended;
  } else {
    const auto it = std::lower_bound(missing_.begin(), missing_.end(), extended,
                                     [](const Missing& m, int64_t seq) { return m.sequence < seq; });
    if (it != missing_.end() && it->sequence == extended) missing_.erase(it);
    if (repair) ++received_;
  }

  give_up_expired(now);
  enforce_window();
  advance();
}

// RFC 3550 §A.8: J += (|D(i-1,i)| - J) / 16, with the arrival converted to timestamp units.
void ReceiveStream::extend_backwards(int64_t first, Instant now) {
  // Detection times stay in sequence order, so that the oldest missing packet expires first.
  const Instant detected = missing_.empty() ? now : std::min(now, missing_.front().detected);
  const auto gaps = static_cast<size_t>(next_ - first - 1);
  missing_.insert(missing_.begin(), gaps, Missing{});
  for (size_t i = 0; i < gaps; ++i) missing_[i] = Missing{first + 1 + static_cast<int64_t>(i), detected, now, 0};
  next_ = first;
  frame_scan_ = first;
  base_sequence_ = std::min(base_sequence_, first);
}

void ReceiveStream::update_jitter(Instant now, uint32_t timestamp) {
  const int64_t arrival = to_units(now - arrival_base_, config_.clock_rate);
  const uint32_t transit = static_cast<uint32_t>(arrival) - timestamp;
  if (last_transit_) {
    const int64_t d = std::abs(int64_t{static_cast<int32_t>(transit - *last_transit_)});
    jitter_q4_ += d - ((jitter_q4_ + 8) >> 4);
  }
  last_transit_ = transit;
}

void ReceiveStream::flush_before(int64_t limit) {
  if (limit <= next_) return;
  const int64_t last_seen = std::min(limit - 1, highest_);
  bool dropped_media = false;
  bool ended = false;
  for (int64_t seq = next_; seq <= last_seen; ++seq) {
    ended = false;
    if (!is_held(seq)) continue;
    Slot& slot = slot_at(seq);
    if (!slot.skip) {
      dropped_media = true;
      previous_timestamp_ = slot.timestamp;
      ++counters_.packets_discarded;
    }
    ended = slot.marker || slot.skip;
    release(slot);
  }
  const auto first_kept =
      std::lower_bound(missing_.begin(), missing_.end(), limit,
                       [](const Missing& m, int64_t seq) { return m.sequence < seq; });
  counters_.packets_given_up += static_cast<uint64_t>(first_kept - missing_.begin());
  missing_.erase(missing_.begin(), first_kept);
  if (limit - 1 > highest_) {
    counters_.packets_given_up += static_cast<uint64_t>(limit - 1 - highest_);
    highest_ = limit - 1;
    ended = false;
  }
  if (dropped_media) ++counters_.frames_dropped;
  next_ = limit;
  frame_scan_ = limit;
  head_fixed_ = true;
  // The next frame may start only where the packet before it is known to end one.
  previous_ended_ = ended;
  gap_pending_ = true;
}

void ReceiveStream::give_up_oldest_missing() { flush_before(missing_.front().sequence + 1); }

void ReceiveStream::give_up_expired(Instant now) {
  while (!missing_.empty() && now >= missing_.front().detected + hold()) give_up_oldest_missing();
}

// Packets held after `missing`, leaving out the rest of the frame it belongs to: a key frame may be
// longer than the window, and waiting for its repair must not count against it.
size_t ReceiveStream::held_beyond_outside_frame(int64_t missing) const {
  size_t count = 0;
  bool in_frame = true;
  std::optional<uint32_t> frame_timestamp;
  for (int64_t seq = missing + 1; seq <= highest_; ++seq) {
    if (!is_held(seq)) continue;
    const Slot& slot = slot_at(seq);
    if (in_frame && !slot.skip && (!frame_timestamp || slot.timestamp == *frame_timestamp)) {
      frame_timestamp = slot.timestamp;
      if (slot.marker) in_frame = false;
      continue;
    }
    in_frame = false;
    if (++count > config_.reorder_window) break;
  }
  return count;
}

void ReceiveStream::enforce_window() {
  while (!missing_.empty()) {
    const int64_t oldest = missing_.front().sequence;
    // Everything from next_ up to the oldest missing packet is held.
    const size_t beyond = counters_.held_packets - static_cast<size_t>(oldest - next_);
    if (beyond <= config_.reorder_window) return;
    if (config_.kind == MediaKind::Video && held_beyond_outside_frame(oldest) <= config_.reorder_window) {
      return;
    }
    give_up_oldest_missing();
  }
}

bool ReceiveStream::starts_frame(const Slot& slot) const {
  const codec::Depacketizer* depacketizer = depacketizer_for(slot.payload_type);
  if (config_.kind == MediaKind::Video) {
    const bool boundary =
        !previous_timestamp_ || previous_ended_ || slot.timestamp != *previous_timestamp_;
    if (!boundary) return false;
  }
  return depacketizer->starts_frame(slot.payload);
}

void ReceiveStream::drop_range(int64_t first, int64_t end) {
  for (int64_t seq = first; seq < end; ++seq) {
    Slot& slot = slot_at(seq);
    previous_timestamp_ = slot.timestamp;
    previous_ended_ = slot.marker;
    ++counters_.packets_discarded;
    release(slot);
  }
  next_ = end;
  frame_scan_ = end;
  head_fixed_ = true;
  gap_pending_ = true;
}

void ReceiveStream::advance() {
  while (next_ <= highest_ && is_held(next_)) {
    Slot& head = slot_at(next_);
    if (head.skip || depacketizer_for(head.payload_type) == nullptr) {
      // Not media of this stream's frames (padding, DTMF): a boundary, not a gap.
      previous_ended_ = true;
      release(head);
      ++next_;
      frame_scan_ = next_;
      head_fixed_ = true;
      continue;
    }
    if (!starts_frame(head)) {
      // At the start of the stream its first packets may still come, reordered.
      if (!head_fixed_) return;
      // The rest of a frame whose start was lost or given up.
      drop_range(next_, next_ + 1);
      continue;
    }
    if (config_.kind == MediaKind::Audio) {
      deliver(next_, next_);
      continue;
    }
    bool broken = false;
    int64_t seq = std::max(frame_scan_, next_);
    for (;; ++seq) {
      if (seq > highest_ || !is_held(seq)) {
        frame_scan_ = seq;
        return;
      }
      const Slot& packet = slot_at(seq);
      if (seq != next_ && (packet.skip || packet.timestamp != head.timestamp ||
                           packet.payload_type != head.payload_type)) {
        broken = true;  // the frame ended without its marker bit
        break;
      }
      if (packet.marker) break;
    }
    if (broken) {
      drop_range(next_, seq);
      previous_ended_ = false;
      ++counters_.frames_dropped;
      continue;
    }
    deliver(next_, seq);
  }
}

void ReceiveStream::deliver(int64_t first, int64_t last) {
  const Slot& head = slot_at(first);
  const codec::Depacketizer* depacketizer = depacketizer_for(head.payload_type);
  const uint8_t payload_type = head.payload_type;
  const uint32_t timestamp = head.timestamp;
  Instant arrival = head.arrival;
  views_.clear();
  for (int64_t seq = first; seq <= last; ++seq) {
    const Slot& slot = slot_at(seq);
    views_.push_back(slot.payload);
    arrival = std::max(arrival, slot.arrival);
  }
  std::optional<Bytes> payload = depacketizer->assemble(views_);
  const bool keyframe = payload && depacketizer->is_keyframe(head.payload);
  for (int64_t seq = first; seq <= last; ++seq) release(slot_at(seq));
  next_ = last + 1;
  frame_scan_ = next_;
  head_fixed_ = true;
  previous_timestamp_ = timestamp;
  previous_ended_ = true;
  if (!payload) {
    ++counters_.frames_dropped;
    gap_pending_ = true;
    return;
  }
  ReceivedFrame frame;
  frame.payload_type = payload_type;
  frame.timestamp = timestamp_unwrapper_.unwrap(timestamp);
  frame.network_time = arrival;
  frame.contiguous = !gap_pending_;
  frame.keyframe = keyframe;
  frame.payload = std::move(*payload);
  gap_pending_ = false;
  ++counters_.frames_delivered;
  push_ready(std::move(frame));
}

void ReceiveStream::push_ready(ReceivedFrame frame) {
  if (ready_count_ == ready_.size()) {
    // Nobody polls: drop the oldest rather than grow; its successor then follows a gap.
    ready_[ready_head_] = ReceivedFrame{};
    ready_head_ = (ready_head_ + 1) % ready_.size();
    --ready_count_;
    ++counters_.frames_dropped;
    ready_[ready_head_].contiguous = false;
  }
  ready_[(ready_head_ + ready_count_) % ready_.size()] = std::move(frame);
  ++ready_count_;
}

std::optional<ReceivedFrame> ReceiveStream::poll_frame() {
  if (ready_count_ == 0) return std::nullopt;
  ReceivedFrame frame = std::move(ready_[ready_head_]);
  ready_head_ = (ready_head_ + 1) % ready_.size();
  --ready_count_;
  return frame;
}

std::vector<uint16_t> ReceiveStream::poll_nacks(Instant now) {
  std::vector<uint16_t> due;
  if (!nack_) return due;
  const auto is_due = [now](const Missing& m) { return m.nacks < MAX_NACK_SENDS && m.next_nack <= now; };
  const auto count = std::count_if(missing_.begin(), missing_.end(), is_due);
  if (count == 0) return due;
  due.reserve(static_cast<size_t>(count));  // one allocation per list
  for (Missing& missing : missing_) {
    if (!is_due(missing)) continue;
    due.push_back(static_cast<uint16_t>(missing.sequence));
    ++missing.nacks;
    missing.next_nack = now + NACK_RESEND_INTERVAL;
  }
  counters_.nacks_sent += due.size();
  return due;
}

std::optional<Instant> ReceiveStream::poll_timeout() const {
  std::optional<Instant> start_hold;
  if (!head_fixed_ && counters_.held_packets > 0) start_hold = start_hold_until_;
  if (missing_.empty()) return start_hold;
  Instant next = missing_.front().detected + hold();
  if (start_hold) next = std::min(next, *start_hold);
  if (nack_) {
    for (const Missing& missing : missing_) {
      if (missing.nacks < MAX_NACK_SENDS) next = std::min(next, missing.next_nack);
    }
  }
  return next;
}

void ReceiveStream::handle_timeout(Instant now) {
  if (!started_) return;
  if (!head_fixed_ && now >= start_hold_until_) head_fixed_ = true;
  give_up_expired(now);
  advance();
}

// RFC 3550 §6.4.1 and §A.3.
std::optional<rtcp::ReportBlock> ReceiveStream::report_block(Instant now) {
  if (!started_) return std::nullopt;
  rtcp::ReportBlock block;
  block.ssrc = ssrc_;
  const int64_t expected = max_sequence_ - base_sequence_ + 1;
  block.cumulative_lost =
      static_cast<int32_t>(std::clamp<int64_t>(expected - received_, -0x800000, 0x7FFFFF));
  const int64_t expected_interval = expected - expected_prior_;
  const int64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  const int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0) {
    block.fraction_lost = static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  }
  // The unwrapper starts at 2^16 + the first number: its cycle count begins at 1, RFC 3550's at 0.
  block.extended_highest_sequence = static_cast<uint32_t>(max_sequence_ - (int64_t{1} << 16));
  block.jitter = static_cast<uint32_t>(jitter_q4_ >> 4);
  if (last_sender_report_) {
    block.last_sender_report = *last_sender_report_;
    const int64_t delay = to_units(now - last_sender_report_arrival_, 65536);
    block.delay_since_last_sender_report = static_cast<uint32_t>(std::clamp<int64_t>(delay, 0, UINT32_MAX));
  }
  return block;
}

void ReceiveStream::handle_sender_report(Instant now, uint64_t ntp_time) {
  last_sender_report_ = static_cast<uint32_t>(ntp_time >> 16);
  last_sender_report_arrival_ = now;
}

}  // namespace vorn::engine::media
