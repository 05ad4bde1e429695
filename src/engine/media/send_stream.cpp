/*
 * Queues media samples and turns them into RTP packets, one per poll. write puts a sample into a
 * ring; poll_packet serves requested retransmissions first, then takes the oldest sample, gives it
 * an RTP timestamp and lets the packetizer of its payload type cut it up over successive calls.
 * With an RTX SSRC configured, each media packet is also copied into the send buffer, where
 * handle_nack finds it by sequence number and queues it for resending. That lookup rests on
 * sent_total_ and next_sequence_ advancing together.
 */
#include "engine/media/send_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "engine/rtp/rtp_writer.h"

namespace vorn::engine::media {

namespace {

constexpr uint64_t NS_PER_SECOND = 1'000'000'000;
// A source timestamp further ahead of the previous one than the network time elapsed plus this
// is a jump (a new source, a restarted encoder), not media time.
constexpr uint64_t MAX_TIMESTAMP_LEAD_SECONDS = 5;
// An RTX payload starts with the original sequence number (RFC 4588 §4).
constexpr size_t RTX_HEADER_SIZE = 2;
// The send buffer is searched by sequence number distance, which is unambiguous only within
// half the sequence number space.
constexpr size_t MAX_SEND_BUFFER = 0x8000;

// `ticks` of `from_rate` Hz in `to_rate` Hz, rounded down, without overflowing for any span of
// time a stream lives.
uint64_t convert_ticks(uint64_t ticks, uint32_t from_rate, uint32_t to_rate) {
  if (from_rate == to_rate) return ticks;
  // Whole seconds and the remainder are converted apart, so the product stays below from_rate *
  // to_rate and fits 64 bits. 100000 ticks from 48000 Hz to 90000 Hz give 2 * 90000 + 4000 * 90000
  // / 48000 = 187500. A from_rate of 0 would divide by zero unless to_rate is 0 too;
  // next_timestamp keeps it out.
  return ticks / from_rate * to_rate + ticks % from_rate * to_rate / from_rate;
}

uint64_t nanoseconds_to_ticks(uint64_t ns, uint32_t rate) {
  // The same split as in convert_ticks: 1.5 s at 90000 Hz gives 90000 + 45000 = 135000 ticks.
  return ns / NS_PER_SECOND * rate + ns % NS_PER_SECOND * rate / NS_PER_SECOND;
}

uint64_t nanoseconds_between(Instant earlier, Instant later) {
  // Clamped to zero, because a negative span cast to unsigned would become an enormous one.
  if (later <= earlier) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count());
}

// abs-send-time: 24 bits, seconds in 6.18 fixed point. Receivers use only its differences, so
// the monotonic clock serves as well as NTP time.
void store_abs_send_time(std::span<uint8_t, 3> out, Instant now) {
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const uint64_t seconds = ns / NS_PER_SECOND;
  // The remainder is below 2^30, so the shift by 18 stays within 48 bits. At 1.5 s the fraction is
  // 131072 and the value 262144 + 131072 = 0x060000; the seconds wrap every 64.
  const uint64_t fraction = (ns % NS_PER_SECOND << 18) / NS_PER_SECOND;
  const auto value = static_cast<uint32_t>(((seconds & 0x3F) << 18) | fraction);
  out[0] = static_cast<uint8_t>(value >> 16);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value);
}

// The packet's extensions, with the byte values they point at.
struct ExtensionSet {
  // One place for each of the three extensions build_extensions can add; it does no bounds check,
  // so a fourth needs a larger array.
  std::array<rtp::HeaderExtension, 3> elements{};
  size_t count = 0;
  std::array<uint8_t, 3> abs_send_time{};
  std::array<uint8_t, 2> transport_sequence{};

  std::span<const rtp::HeaderExtension> view() const { return {elements.data(), count}; }
};

// Fills `set` from `extensions` (it must not move afterwards: the elements point into it).
void build_extensions(ExtensionSet& set, Instant now, const PacketExtensions& extensions) {
  set.count = 0;
  // An id of 0 leaves its extension out. The MID element points at the caller's characters, which
  // must stay alive until the header is written.
  if (extensions.mid_id != 0 && !extensions.mid.empty()) {
    set.elements[set.count++] = {extensions.mid_id,
                                 ByteView(reinterpret_cast<const uint8_t*>(extensions.mid.data()),
                                          extensions.mid.size())};
  }
  if (extensions.abs_send_time_id != 0) {
    store_abs_send_time(set.abs_send_time, now);
    set.elements[set.count++] = {extensions.abs_send_time_id, set.abs_send_time};
  }
  if (extensions.transport_cc_id != 0 && extensions.transport_sequence != nullptr) {
    // Writes the counter's present value without advancing it; count_transport_sequence does that
    // once a packet is really produced, so a poll that yields nothing uses up no number.
    store_be16(set.transport_sequence, 0, *extensions.transport_sequence);
    set.elements[set.count++] = {extensions.transport_cc_id, set.transport_sequence};
  }
}

void count_transport_sequence(const PacketExtensions& extensions) {
  if (extensions.transport_cc_id != 0 && extensions.transport_sequence != nullptr) {
    ++*extensions.transport_sequence;
  }
}

}  // namespace

SendStreamConfig SendStreamConfig::for_kind(MediaKind kind, uint32_t ssrc, std::optional<uint32_t> rtx_ssrc) {
  SendStreamConfig config;
  config.kind = kind;
  config.ssrc = ssrc;
  config.rtx_ssrc = rtx_ssrc;
  config.send_buffer = kind == MediaKind::Audio ? AUDIO_SEND_BUFFER : VIDEO_SEND_BUFFER;
  return config;
}

SendStream::SendStream(SendStreamConfig config, RandomSource& random)
    : SendStream(std::move(config), random, [](const CodecParams& params) { return codec::make_packetizer(params); }) {}

SendStream::SendStream(SendStreamConfig config, RandomSource& random, PacketizerFactory packetizers)
    : config_(std::move(config)), packetizers_factory_(std::move(packetizers)) {
  next_sequence_ = static_cast<uint16_t>(random.next_u32());
  next_rtx_sequence_ = static_cast<uint16_t>(random.next_u32());
  timestamp_offset_ = random.next_u32();
  // Without an RTX SSRC both rings stay empty: poll_packet then keeps no copies and handle_nack
  // returns at once.
  if (config_.rtx_ssrc) {
    const size_t slots = std::min(config_.send_buffer, MAX_SEND_BUFFER);
    sent_.resize(slots);
    retransmit_.resize(slots);
  }
}

SendStream::~SendStream() = default;
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;

std::expected<void, EngineError> SendStream::write(const CodecParams& params, Instant network_time, SampleTime time,
                                                   Bytes payload) {
  // Samples are refused once max_queued_samples + 1 are waiting, which is also the largest size
  // the ring grows to. The frame being packetized has left the queue and does not count.
  if (queue_count_ > config_.max_queued_samples) {
    return std::unexpected(EngineError{
        EngineError::Kind::Media, "send queue full: " + std::to_string(queue_count_) + " samples already queued for ssrc " +
                                      std::to_string(config_.ssrc) + ", sample dropped"});
  }
  if (queue_count_ == queue_.size()) {
    // Grow the ring once towards its bound; afterwards its slots are reused.
    const size_t bound = config_.max_queued_samples + 1;
    // With max_queued_samples at 20 the ring grows to 8, 16 and then 21 slots.
    const size_t capacity = std::min(std::max<size_t>(8, queue_.size() * 2), bound);
    std::vector<QueuedSample> grown(std::max(capacity, queue_count_ + 1));
    // Unrolls the old ring so that the oldest sample lands at index 0. This must happen before
    // queue_ is replaced and the head reset, as the old positions depend on both.
    for (size_t i = 0; i < queue_count_; ++i) grown[i] = std::move(queue_[(queue_head_ + i) % queue_.size()]);
    queue_ = std::move(grown);
    queue_head_ = 0;
  }
  QueuedSample& slot = queue_[(queue_head_ + queue_count_) % queue_.size()];
  slot.params = params;
  slot.network_time = network_time;
  slot.time = time;
  slot.payload = std::move(payload);
  ++queue_count_;
  return {};
}

// True means there is work to try, not that a packet will come out: poll_packet may find that the
// queued requests are stale or that the samples cannot be packetized.
bool SendStream::has_pending() const { return retransmit_count_ > 0 || frame_active_ || queue_count_ > 0; }

size_t SendStream::buffered_packets() const {
  return static_cast<size_t>(std::min<uint64_t>(sent_total_, sent_.size()));
}

codec::Packetizer* SendStream::packetizer_for(const CodecParams& params) {
  // One packetizer per payload type, so that state carried across frames (VP8 and VP9 picture
  // ids) stays continuous for the receiver's decoder of that payload type.
  for (PacketizerEntry& entry : packetizers_) {
    // All three fields must match, so a payload type that is reused for another codec or
    // packetization mode gets a fresh packetizer with its own state.
    if (entry.payload_type == params.payload_type && entry.codec == params.codec &&
        entry.packetization_mode == params.format.packetization_mode) {
      return entry.packetizer.get();
    }
  }
  std::unique_ptr<codec::Packetizer> made = packetizers_factory_ ? packetizers_factory_(params) : nullptr;
  // A failure is not remembered: the sample is dropped by begin_next_frame and the factory is
  // asked again for the next one.
  if (!made) return nullptr;
  // The entry owns the packetizer through a unique_ptr, so the raw pointer in frame_packetizer_
  // stays valid when this vector reallocates.
  packetizers_.push_back({params.payload_type, params.codec, params.format.packetization_mode, std::move(made)});
  return packetizers_.back().packetizer.get();
}

// Pops samples until one can be started. Each is taken off the queue before it is checked, so one
// that cannot be sent is dropped without an error and does not block those behind it. On success
// frame_ holds the sample until its last packet is out or it is abandoned.
bool SendStream::begin_next_frame(size_t header_size, size_t packet_limit) {
  // Video keeps room for the RTX prefix, so that any packet sent can also be retransmitted.
  const size_t margin = config_.kind == MediaKind::Video || config_.rtx_ssrc ? RTX_HEADER_SIZE : 0;
  while (queue_count_ > 0) {
    frame_ = std::move(queue_[queue_head_]);
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
    // The size check leaves at least one payload byte and keeps the unsigned subtraction below
    // from wrapping. A limit of 1200 with a 20-byte header and a margin of 2 leaves 1178.
    if (frame_.params.clock_rate == 0 || packet_limit <= header_size + margin) continue;
    codec::Packetizer* packetizer = packetizer_for(frame_.params);
    if (packetizer == nullptr) continue;
    const size_t max_payload = packet_limit - header_size - margin;
    if (!packetizer->begin(frame_.payload, max_payload)) continue;
    frame_active_ = true;
    frame_packetizer_ = packetizer;
    frame_max_payload_ = max_payload;
    // Computed only after begin has accepted the sample, so dropped samples do not move the
    // timestamp state.
    frame_timestamp_ = next_timestamp(frame_);
    return true;
  }
  frame_ = {};
  return false;
}

// Maps source time to the RTP clock, measured from an anchor instead of adding up per-frame steps,
// so rounding does not accumulate. From 44100 Hz to 48000 Hz, two steps of 100 ticks give 217 from
// the anchor, while two rounded steps would give 216. The first sample sets the anchor; a jump
// sets a new one.
uint32_t SendStream::next_timestamp(const QueuedSample& sample) {
  const uint32_t rate = sample.params.clock_rate;
  const uint32_t source_rate = sample.time.clock_rate;
  const uint64_t ticks = sample.time.ticks;
  if (!anchored_) {
    anchored_ = true;
    anchor_ticks_ = ticks;
    anchor_source_rate_ = source_rate;
    anchor_rate_ = rate;
    anchor_out_ = 0;
  } else {
    const uint64_t elapsed_ns = nanoseconds_between(last_network_time_, sample.network_time);
    // Time running backwards counts as a jump, which also keeps the unsigned subtraction below
    // from wrapping. A source rate of 0 is a jump for every sample after the first, so such a
    // stream advances by network time alone.
    bool jump = source_rate == 0 || source_rate != anchor_source_rate_ || rate != anchor_rate_ || ticks < last_ticks_;
    if (!jump) {
      const uint64_t lead_limit =
          nanoseconds_to_ticks(elapsed_ns + MAX_TIMESTAMP_LEAD_SECONDS * NS_PER_SECOND, source_rate);
      // With 1 s of network time elapsed at 90000 Hz the limit is 6 s, or 540000 ticks; a larger
      // step is a jump.
      jump = ticks - last_ticks_ > lead_limit;
    }
    if (jump) {
      // Continue from the previous packet's timestamp by the network time that passed, at
      // least one tick so that the new frame is not taken for the previous one.
      anchor_out_ = last_out_ + std::max<uint64_t>(1, nanoseconds_to_ticks(elapsed_ns, rate));
      anchor_ticks_ = ticks;
      anchor_source_rate_ = source_rate;
      anchor_rate_ = rate;
    }
  }
  // Kept in 64 bits and cut to 32 only on return, so the RTP timestamp wraps while the comparisons
  // here do not.
  const uint64_t out = source_rate == 0 ? anchor_out_ : anchor_out_ + convert_ticks(ticks - anchor_ticks_, source_rate, rate);
  last_ticks_ = ticks;
  last_out_ = out;
  last_network_time_ = sample.network_time;
  return timestamp_offset_ + static_cast<uint32_t>(out);
}

// Finds a sent packet by its distance from the newest, in 16-bit arithmetic that survives the
// wrap: with 2 as the newest, 65535 is 3 back. A number not sent yet, such as 3, gives 65535 and
// is rejected, as at most 32768 packets are held.
SendStream::SentPacket* SendStream::find_sent(uint16_t sequence) {
  const size_t held = buffered_packets();
  if (held == 0) return nullptr;
  const uint16_t newest = static_cast<uint16_t>(next_sequence_ - 1);
  const uint16_t distance = static_cast<uint16_t>(newest - sequence);
  if (distance >= held) return nullptr;
  SentPacket& slot = sent_[(sent_total_ - 1 - distance) % sent_.size()];
  return slot.sequence == sequence ? &slot : nullptr;
}

void SendStream::handle_nack(std::span<const uint16_t> sequences) {
  if (!config_.rtx_ssrc || retransmit_.empty()) return;
  for (uint16_t sequence : sequences) {
    SentPacket* packet = find_sent(sequence);
    // A packet already waiting is not queued twice; once it has been taken off the queue, a later
    // NACK can ask for it again.
    if (packet == nullptr || !packet->rtx_payload_type || packet->retransmit_pending) continue;
    // The flag alone does not bound the queue: overwriting a slot clears its flag while the old
    // request still occupies a place. When full, the remaining sequences are ignored.
    if (retransmit_count_ == retransmit_.size()) return;
    packet->retransmit_pending = true;
    retransmit_[(retransmit_head_ + retransmit_count_) % retransmit_.size()] = sequence;
    ++retransmit_count_;
  }
}

std::optional<size_t> SendStream::poll_retransmission(std::span<uint8_t> out, size_t packet_limit,
                                                      std::span<const rtp::HeaderExtension> extensions) {
  const size_t header_size = rtp::rtp_header_size(extensions);
  while (retransmit_count_ > 0) {
    const uint16_t sequence = retransmit_[retransmit_head_];
    retransmit_head_ = (retransmit_head_ + 1) % retransmit_.size();
    --retransmit_count_;
    SentPacket* packet = find_sent(sequence);
    // The packet may have been overwritten since it was requested. The flag also vouches for
    // rtx_payload_type, which handle_nack checked before setting it.
    if (packet == nullptr || !packet->retransmit_pending) continue;
    packet->retransmit_pending = false;
    const size_t size = header_size + RTX_HEADER_SIZE + packet->payload.size();
    if (size > packet_limit) continue;
    // Marker and timestamp are those of the original packet; payload type, sequence number and
    // SSRC belong to the RTX stream.
    const rtp::RtpHeader header{.marker = packet->marker,
                                .payload_type = *packet->rtx_payload_type,
                                .sequence = next_rtx_sequence_,
                                .timestamp = packet->timestamp,
                                .ssrc = *config_.rtx_ssrc};
    if (rtp::write_rtp_header(out.first(header_size), header, extensions) != header_size) continue;
    store_be16(out, header_size, packet->sequence);
    std::copy(packet->payload.begin(), packet->payload.end(), out.begin() + header_size + RTX_HEADER_SIZE);
    // Advanced only after the packet is complete, so a skipped request leaves no gap in the RTX
    // sequence.
    ++next_rtx_sequence_;
    return size;
  }
  return std::nullopt;
}

std::optional<size_t> SendStream::poll_packet(Instant now, std::span<uint8_t> out, const PacketExtensions& extensions) {
  if (!has_pending()) return std::nullopt;
  const size_t budget = config_.max_packet_size > config_.srtp_overhead ? config_.max_packet_size - config_.srtp_overhead : 0;
  const size_t packet_limit = std::min(budget, out.size());
  ExtensionSet set;
  build_extensions(set, now, extensions);

  if (retransmit_count_ > 0) {
    // When every queued request turns out to be unusable, this yields nothing and the call goes on
    // to new media.
    if (std::optional<size_t> size = poll_retransmission(out, packet_limit, set.view())) {
      count_transport_sequence(extensions);
      return size;
    }
  }

  const size_t header_size = rtp::rtp_header_size(set.view());
  // Each further pass has given up one frame, so the loop ends with a packet or an empty queue.
  for (;;) {
    if (!frame_active_ && !begin_next_frame(header_size, packet_limit)) return std::nullopt;
    bool last = false;
    std::optional<size_t> payload_size;
    // A header grown since the frame began (or a smaller `out`) would push its packets over the
    // limit; the frame is then abandoned.
    if (header_size + frame_max_payload_ <= packet_limit) {
      // The payload goes straight into its final place behind the room left for the header. The
      // header is written afterwards because its marker bit needs `last`.
      payload_size = frame_packetizer_->next(out.subspan(header_size), last);
    }
    // Packets of this frame already sent stand; the failed one takes no sequence number, so the
    // next frame follows without a gap.
    if (!payload_size || *payload_size > frame_max_payload_) {
      frame_active_ = false;
      frame_ = {};
      continue;
    }
    const rtp::RtpHeader header{.marker = last,
                                .payload_type = frame_.params.payload_type,
                                .sequence = next_sequence_,
                                .timestamp = frame_timestamp_,
                                .ssrc = config_.ssrc};
    if (rtp::write_rtp_header(out.first(header_size), header, set.view()) != header_size) {
      frame_active_ = false;
      frame_ = {};
      continue;
    }
    const ByteView payload = out.subspan(header_size, *payload_size);
    if (!sent_.empty()) {
      // Overwrites the oldest packet once the ring is full. find_sent computes the same index
      // backwards from sent_total_.
      SentPacket& slot = sent_[sent_total_ % sent_.size()];
      slot.sequence = next_sequence_;
      slot.timestamp = frame_timestamp_;
      slot.payload_type = frame_.params.payload_type;
      slot.rtx_payload_type = frame_.params.rtx_payload_type;
      slot.marker = last;
      // Must be cleared, or a request left over from the overwritten packet would block NACKs for
      // this one.
      slot.retransmit_pending = false;
      // Sized for the largest payload at first use, so a reused slot never grows again.
      if (slot.payload.capacity() < packet_limit) slot.payload.reserve(packet_limit);
      slot.payload.assign(payload.begin(), payload.end());
    }
    ++sent_total_;
    ++next_sequence_;
    ++packet_count_;
    // Counts payload bytes only, without headers, and wraps at 32 bits. Retransmissions are not
    // counted, as they go out under another SSRC.
    octet_count_ += static_cast<uint32_t>(*payload_size);
    sent_any_ = true;
    last_timestamp_ = frame_timestamp_;
    last_clock_rate_ = frame_.params.clock_rate;
    last_sample_network_time_ = frame_.network_time;
    count_transport_sequence(extensions);
    if (last) {
      frame_active_ = false;
      frame_ = {};
    }
    return header_size + *payload_size;
  }
}

// Gives the RTP timestamp that corresponds to `now` by extending the last packet's timestamp with
// the time since its sample. At 48000 Hz, 20 ms later adds 960 and 20 ms earlier subtracts 960,
// the cast to unsigned wrapping as RTP timestamps do. None before the first media packet, when
// there is nothing to extend.
std::optional<SendStream::SenderInfo> SendStream::sender_info(Instant now) const {
  if (!sent_any_) return std::nullopt;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_sample_network_time_).count();
  const auto rate = static_cast<int64_t>(last_clock_rate_);
  const auto billion = static_cast<int64_t>(NS_PER_SECOND);
  // Truncating division keeps both parts on the same side of zero, so `now` may also lie before
  // the sample's network time.
  const int64_t ticks = ns / billion * rate + ns % billion * rate / billion;
  return SenderInfo{.rtp_timestamp = last_timestamp_ + static_cast<uint32_t>(ticks),
                    .packet_count = packet_count_,
                    .octet_count = octet_count_};
}

}  // namespace vorn::engine::media
