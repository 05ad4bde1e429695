/*
 * Turns received RTP and RTCP bytes into events and queues of packets to send, doing no socket
 * work and taking the time from its caller. An incoming packet is matched to a receive stream by
 * SSRC, or placed by learn() on first sight, and the stream's finished frames and NACK lists are
 * then drained into events_ and rtcp_. Outgoing samples go into a media's send stream and leave
 * through poll_packet(), which empties the RTCP queue before it serves the media in turn.
 * configure() has to come first, since packets and samples are matched against the media it
 * stores; calling it again keeps the streams that still fit. The owner polls events, packets and
 * the next wake-up after feeding input.
 */
#include "engine/media/media_session.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/rtcp/fir.h"
#include "engine/rtcp/nack.h"
#include "engine/rtcp/pli.h"
#include "engine/rtcp/receiver_report.h"
#include "engine/rtcp/rtcp_packet.h"
#include "engine/rtcp/sdes.h"
#include "engine/rtcp/sender_report.h"
#include "engine/rtcp/transport_feedback.h"

namespace vorn::engine::media {

namespace {

EngineError media_error(std::string detail) { return {EngineError::Kind::Media, std::move(detail)}; }

// Cuts to whole microseconds, the unit in which arrivals are handed to the feedback builder.
int64_t microseconds(Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The NTP timestamp of a sender report (RFC 3550 §4): 32.32 fixed point seconds. Any epoch
// serves as long as all streams of this side share it: receivers use it for RTT and to line up
// audio with video.
uint64_t ntp_time(Instant now) {
  const int64_t us = microseconds(now);
  const uint64_t seconds = static_cast<uint64_t>(us / 1'000'000) + 2'208'988'800ull;  // as if since 1900
  // The remainder is below 2^20, so shifting it by 32 stays within 64 bits. For us = 1'500'000 the
  // remainder 500'000 gives 0x80000000, half a second, and the seconds part is 2'208'988'801.
  const uint64_t fraction = (static_cast<uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return (seconds << 32) | fraction;
}

// An absent time means nothing is scheduled, so it gives way to the other one. Comparing the
// optionals directly would rank the absent one as the smaller and lose a real deadline.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Draws again on 0, so a returned SSRC is never 0.
uint32_t draw_ssrc(RandomSource& random) {
  for (;;) {
    std::array<uint8_t, 4> b{};
    random.fill(b);
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v != 0) return v;
  }
}

// Id 0 means the extension was not negotiated. An absent or malformed value ends the same way, so
// callers see one case: no rid.
std::optional<Rid> rid_from(const rtp::RtpPacketView& packet, uint8_t id) {
  if (id == 0) return std::nullopt;
  auto value = packet.extension(id);
  if (!value) return std::nullopt;
  auto text = rtp::parse_sdes_text(*value);
  if (!text) return std::nullopt;
  return Rid::from(*text);
}

// Takes each id that one media negotiated and `into` still lacks: BUNDLE gives one URI one id
// across all sections, so the first one found serves for packets not matched yet.
void merge_ids(rtp::ExtensionIds& into, const rtp::ExtensionIds& from) {
  auto take = [](uint8_t& a, uint8_t b) {
    // 0 marks an id not yet known. If the first media gives mid 4 and a later one 5, the result
    // stays 4.
    if (a == 0) a = b;
  };
  take(into.audio_level, from.audio_level);
  take(into.abs_send_time, from.abs_send_time);
  take(into.transport_cc, from.transport_cc);
  take(into.mid, from.mid);
  take(into.rtp_stream_id, from.rtp_stream_id);
  take(into.repaired_rtp_stream_id, from.repaired_rtp_stream_id);
  take(into.video_orientation, from.video_orientation);
}

}  // namespace

// rtcp_ssrc_ has to be declared ahead of feedback_builder_ in the class: members are initialised
// in declaration order, and the builder is constructed from that SSRC.
MediaSession::MediaSession(MediaSessionConfig config, RandomSource& random)
    : config_(std::move(config)), random_(random), rtcp_ssrc_(draw_ssrc(random)), feedback_builder_(rtcp_ssrc_, 0, 0) {
  scratch_.reserve(1500);
}

MediaSession::~MediaSession() = default;

// The new list is built beside media_, because find_media() has to see the old entries while send
// streams are moved over. Only after the swap are receive streams and repairs checked against the
// new media.
void MediaSession::configure(std::vector<MediaDescription> media, std::span<const CodecParams> codec_table) {
  codec_table_.assign(codec_table.begin(), codec_table.end());
  std::vector<Media> next;
  next.reserve(media.size());
  // Cleared so that an extension no longer negotiated is not looked for under its old id.
  ids_ = {};
  for (MediaDescription& d : media) {
    Media m;
    m.ids = rtp::ExtensionIds::from(d.extensions);
    merge_ids(ids_, m.ids);
    // A media that stays keeps its send stream (numbering, send buffer) while its SSRC does.
    if (Media* old = find_media(d.mid); old && old->send && d.send_ssrc && old->send->config().ssrc == *d.send_ssrc) {
      // The FIR history travels with the stream; otherwise a repeated FIR arriving after a
      // renegotiation would be taken for a new request.
      m.send = std::move(old->send);
      m.last_fir_sequence = old->last_fir_sequence;
      m.fir_seen = old->fir_seen;
    } else if (d.send_ssrc) {
      SendStreamConfig sc = SendStreamConfig::for_kind(d.kind, *d.send_ssrc,
                                                       d.kind == MediaKind::Video ? d.send_rtx_ssrc : std::nullopt);
      sc.send_buffer = d.kind == MediaKind::Video ? config_.send_buffer_video : config_.send_buffer_audio;
      sc.max_packet_size = config_.max_packet_size;
      sc.srtp_overhead = config_.srtp_overhead;
      m.send = std::make_unique<SendStream>(sc, random_);
    }
    for (const CodecParams& c : d.codecs) {
      // One depacketizer serves each codec and is shared by the streams. They are handed raw
      // pointers to it, so entries are added here and not removed when a codec disappears from the
      // media.
      if (std::none_of(depacketizers_.begin(), depacketizers_.end(), [&](const auto& e) { return e.first == c.codec; }))
        depacketizers_.emplace_back(c.codec, codec::make_depacketizer(c.codec));
    }
    // Must stay behind the last read of d, whose contents are gone after the move.
    m.description = std::move(d);
    next.push_back(std::move(m));
  }
  media_ = std::move(next);
  // Keeps the round-robin index inside the list when the number of media shrinks; poll_packet()
  // indexes with it unchecked.
  if (next_sender_ >= media_.size()) next_sender_ = 0;

  // Streams of media that are gone or no longer received go; the others take up new payload types.
  std::erase_if(receive_, [&](const Receiving& r) {
    const Media* m = find_media(r.mid);
    return !m || !m->description.receives;
  });
  // The dereference relies on the erase above having removed the streams whose media no longer
  // exists.
  for (Receiving& r : receive_) set_depacketizers(r, *find_media(r.mid));
  std::erase_if(repairs_, [&](const Repair& rep) { return !find_receiving(rep.main_ssrc); });
}

MediaSession::Media* MediaSession::find_media(const Mid& mid) {
  for (Media& m : media_)
    if (m.description.mid == mid) return &m;
  return nullptr;
}

const MediaSession::Media* MediaSession::find_media(const Mid& mid) const {
  for (const Media& m : media_)
    if (m.description.mid == mid) return &m;
  return nullptr;
}

MediaSession::Receiving* MediaSession::find_receiving(uint32_t ssrc) {
  for (Receiving& r : receive_)
    if (r.ssrc == ssrc) return &r;
  return nullptr;
}

// Matches main payload types only; an RTX payload type yields null. The pointer refers into the
// media's codec list, so it lasts until the next configure().
const CodecParams* MediaSession::params_for(const Media& media, uint8_t payload_type) const {
  for (const CodecParams& c : media.description.codecs)
    if (c.payload_type == payload_type) return &c;
  return nullptr;
}

// Maps by payload type, so two payload types of the same codec end up with the same depacketizer.
void MediaSession::set_depacketizers(Receiving& receiving, const Media& media) {
  for (const CodecParams& c : media.description.codecs) {
    for (const auto& [codec, depacketizer] : depacketizers_)
      if (codec == c.codec) receiving.stream->set_depacketizer(c.payload_type, depacketizer.get());
  }
}

// Creates the stream for an SSRC that learn() has placed. The returned reference points into
// receive_ and holds only until that vector next changes.
MediaSession::Receiving& MediaSession::add_receiving(uint32_t ssrc, const Media& media, std::optional<Rid> rid) {
  // One stream per layer: a sender that restarts with a new SSRC replaces its old stream.
  std::erase_if(receive_, [&](const Receiving& r) { return r.mid == media.description.mid && r.rid == rid; });
  // New streams are appended, so the front is the one added longest ago; it makes room when the
  // limit is reached.
  if (receive_.size() >= MAX_RECEIVE_STREAMS) receive_.erase(receive_.begin());
  // Runs after both removals, so that no repair entry keeps pointing at a main SSRC that has just
  // gone.
  std::erase_if(repairs_, [&](const Repair& rep) { return !find_receiving(rep.main_ssrc); });

  const MediaDescription& d = media.description;
  ReceiveStreamConfig rc;
  rc.kind = d.kind;
  rc.clock_rate = d.codecs.empty() ? (d.kind == MediaKind::Audio ? 48000 : 90000) : d.codecs.front().clock_rate;
  rc.reorder_window = d.kind == MediaKind::Audio ? config_.reorder_window_audio : config_.reorder_window_video;
  // Retransmissions are requested for video only, and only if at least one codec of the media
  // negotiated NACK.
  rc.nack = d.kind == MediaKind::Video &&
            std::any_of(d.codecs.begin(), d.codecs.end(), [](const CodecParams& c) { return c.fb_nack; });
  Receiving r;
  r.ssrc = ssrc;
  r.mid = d.mid;
  r.rid = rid;
  r.stream = std::make_unique<ReceiveStream>(ssrc, rc);
  set_depacketizers(r, media);
  receive_.push_back(std::move(r));
  return receive_.back();
}

// Places a packet whose SSRC is neither a known stream nor a known repair. The media is sought by
// MID, then by signalled SSRC, then by payload type, and after that the packet is sorted into
// repair or main stream. Null means the packet is dropped with nothing stored, so the next packet
// of that SSRC is tried afresh.
MediaSession::Receiving* MediaSession::learn(const rtp::RtpPacketView& packet, bool& is_repair) {
  is_repair = false;
  const Media* media = nullptr;
  std::optional<uint32_t> repairs;  // the main SSRC, when a=ssrc lines say this one repairs it

  if (ids_.mid != 0) {
    if (auto value = packet.extension(ids_.mid)) {
      if (auto text = rtp::parse_sdes_text(*value)) {
        // A readable text that is not a valid Mid also leaves media null and drops the packet. An
        // extension whose text cannot be parsed falls through to the SSRC and payload type steps
        // instead.
        if (auto mid = Mid::from(*text)) media = find_media(*mid);
        // A MID that names no media of ours: the packet is not for us (RFC 8843 §9.2).
        if (!media) return nullptr;
      }
    }
  }
  if (!media) {
    for (const Media& m : media_) {
      const MediaDescription& d = m.description;
      if (std::find(d.remote_ssrcs.begin(), d.remote_ssrcs.end(), packet.ssrc) != d.remote_ssrcs.end()) media = &m;
      for (const auto& [rtx, main] : d.remote_repairs)
        if (rtx == packet.ssrc) {
          media = &m;
          repairs = main;
        }
      if (media) break;
    }
  }
  if (!media) {
    // A payload type only one received media uses.
    for (const Media& m : media_) {
      if (!m.description.receives) continue;
      const bool uses = std::any_of(m.description.codecs.begin(), m.description.codecs.end(), [&](const CodecParams& c) {
        return c.payload_type == packet.payload_type || c.rtx_payload_type == packet.payload_type;
      });
      if (!uses) continue;
      // If two received media both list payload type 96, a packet with 96 and no other hint
      // belongs to neither and is dropped.
      if (media) return nullptr;  // ambiguous
      media = &m;
    }
  }
  if (!media || !media->description.receives) return nullptr;
  const MediaDescription& d = media->description;

  // A media found by MID skipped the search through the signalled repairs, so that search is made
  // up for here.
  if (!repairs) {
    for (const auto& [rtx, main] : d.remote_repairs)
      if (rtx == packet.ssrc) repairs = main;
  }
  const std::optional<Rid> repaired_rid = rid_from(packet, ids_.repaired_rtp_stream_id);
  const bool rtx_payload = std::any_of(d.codecs.begin(), d.codecs.end(), [&](const CodecParams& c) {
    return c.rtx_payload_type == packet.payload_type;
  });
  // Any one sign is enough: a signalled repair SSRC, a repaired rid, or a payload type that is
  // some codec's RTX number.
  if (repairs || repaired_rid || rtx_payload) {
    is_repair = true;
    Receiving* main = nullptr;
    if (repairs) {
      main = find_receiving(*repairs);
    } else {
      for (Receiving& r : receive_) {
        if (r.mid != d.mid) continue;
        // With a repaired rid only the stream of that layer matches. Without one every stream of
        // the media matches, so the result is usable only when there is exactly one.
        if (repaired_rid ? r.rid == repaired_rid : true) {
          if (main && !repaired_rid) return nullptr;  // several layers and nothing to tell which one
          main = &r;
        }
      }
    }
    // Repairs for a stream not seen yet wait until it is.
    if (!main) return nullptr;
    // A main stream has one repair SSRC at a time; a new one replaces the old, so the list cannot
    // grow with each sender restart.
    std::erase_if(repairs_, [&](const Repair& rep) { return rep.main_ssrc == main->ssrc; });
    repairs_.push_back(Repair{packet.ssrc, main->ssrc});
    return main;
  }

  const std::optional<Rid> rid = rid_from(packet, ids_.rtp_stream_id);
  if (!d.remote_rids.empty()) {
    // A simulcast media: every layer is told by its rid.
    if (!rid || std::find(d.remote_rids.begin(), d.remote_rids.end(), *rid) == d.remote_rids.end()) return nullptr;
  }
  // Outside simulcast the rid is discarded. All streams of the media then compare equal in
  // add_receiving(), and a new SSRC replaces the previous stream.
  return &add_receiving(packet.ssrc, *media, d.remote_rids.empty() ? std::nullopt : rid);
}

void MediaSession::handle_rtp(Instant now, ByteView bytes) {
  auto packet = rtp::RtpPacketView::parse(bytes);
  if (!packet) return;
  // Noted before the packet is matched to a stream: the feedback reports what arrived on the
  // transport, including packets that are dropped further down.
  if (ids_.transport_cc != 0) {
    if (auto value = packet->extension(ids_.transport_cc))
      if (auto sequence = rtp::parse_transport_sequence(*value)) {
        // The first SSRC seen stands in every feedback packet as the media source; 0 means none
        // has been seen yet.
        if (feedback_media_ssrc_ == 0) feedback_media_ssrc_ = packet->ssrc;
        note_transport_sequence(now, *sequence);
      }
  }

  bool is_repair = false;
  Receiving* receiving = find_receiving(packet->ssrc);
  if (!receiving) {
    for (const Repair& rep : repairs_)
      if (rep.rtx_ssrc == packet->ssrc) {
        receiving = find_receiving(rep.main_ssrc);
        is_repair = receiving != nullptr;
      }
  }
  if (!receiving) receiving = learn(*packet, is_repair);
  if (!receiving) return;

  if (is_repair) {
    // RFC 4588 §4: the original sequence number, then the original payload; the payload type
    // is the one whose RTX number this packet carries. Empty ones are padding (probes).
    if (packet->payload.size() < 2) return;
    // Streams exist only for media in media_, and configure() removes the rest, so this lookup
    // finds an entry.
    const Media* media = find_media(receiving->mid);
    const CodecParams* original = nullptr;
    for (const CodecParams& c : media->description.codecs)
      if (c.rtx_payload_type == packet->payload_type) original = &c;
    if (!original) return;
    // The number is in network byte order: bytes 0x12 0x34 give 0x1234, which is 4660.
    const uint16_t sequence = static_cast<uint16_t>((packet->payload[0] << 8) | packet->payload[1]);
    receiving->stream->handle_repair(now, sequence, packet->timestamp, packet->marker, original->payload_type,
                                     packet->payload.subspan(2));
  } else {
    receiving->stream->handle_packet(now, packet->sequence, packet->timestamp, packet->marker, packet->payload_type,
                                     packet->payload);
  }
  drain(now, *receiving);
  // The first packet handed to a stream starts the report timer; from then on handle_timeout()
  // renews it.
  if (!report_due_) report_due_ = now + REPORT_INTERVAL;
}

// Moves what the stream has ready into the session's queues. It runs after each packet and each
// timer tick, since either can complete a frame or make a NACK due.
void MediaSession::drain(Instant now, Receiving& receiving) {
  const Media* media = find_media(receiving.mid);
  while (auto frame = receiving.stream->poll_frame()) {
    const CodecParams* params = media ? params_for(*media, frame->payload_type) : nullptr;
    // A frame may carry a payload type that the media does not list; without parameters it cannot
    // be described to the owner and is dropped.
    if (!params) continue;
    MediaSample sample;
    sample.mid = receiving.mid;
    sample.rid = receiving.rid;
    sample.params = *params;
    sample.network_time = frame->network_time;
    // The timestamp stays in clock ticks beside its rate: 180'000 at 90'000 Hz is 2 s.
    sample.time = SampleTime{static_cast<uint64_t>(frame->timestamp), params->clock_rate};
    sample.contiguous = frame->contiguous;
    sample.payload = std::move(frame->payload);
    events_.emplace_back(std::in_place_type<MediaSample>, std::move(sample));
  }
  std::vector<uint16_t> lost = receiving.stream->poll_nacks(now);
  if (!lost.empty()) {
    Bytes out = rtcp_with_empty_report();
    rtcp::Nack{rtcp_ssrc_, receiving.ssrc, std::move(lost)}.serialize(out);
    queue_rtcp(std::move(out));
  }
}

// Works on the unwrapped number, which keeps growing where the 16-bit one returns to 0, so
// comparing and sorting hold across the wrap.
void MediaSession::note_transport_sequence(Instant now, uint16_t sequence) {
  const int64_t unwrapped = feedback_unwrapper_.unwrap(sequence);
  // Reported already, or so far back that the sender gave up on it.
  if (unwrapped <= feedback_reported_up_to_) return;
  // Bounds the list when packets come faster than the timer fires. The flush clears feedback_due_,
  // which is why the deadline is set after it.
  if (arrivals_.size() >= 4096) flush_feedback();
  arrivals_.emplace_back(unwrapped, microseconds(now));
  // Counted from the first unreported arrival; later ones do not push it back, so steady traffic
  // cannot delay feedback.
  if (!feedback_due_) feedback_due_ = now + FEEDBACK_INTERVAL;
}

// Reports the collected arrivals in as many packets as needed. Arrivals 12, 10, 11, 10 become 10,
// 11, 12 and move the reported mark to 12, after which a late 9 is ignored.
void MediaSession::flush_feedback() {
  feedback_due_.reset();
  if (arrivals_.empty()) return;
  // The builder takes packets in sequence order; reordered arrivals are sorted in, duplicates go.
  std::sort(arrivals_.begin(), arrivals_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  arrivals_.erase(std::unique(arrivals_.begin(), arrivals_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  arrivals_.end());
  rtcp::TransportFeedbackBuilder& builder = feedback_builder_;
  builder.reset(feedback_media_ssrc_, feedback_count_++);
  auto emit = [&] {
    Bytes out = rtcp_with_empty_report();
    builder.serialize(out);
    queue_rtcp(std::move(out));
  };
  for (const auto& [sequence, arrival] : arrivals_) {
    // A refusal means the packet being built cannot take this arrival. What it holds is sent, and
    // the arrival opens a new packet with the next feedback count.
    if (builder.add_received(sequence, arrival)) continue;
    if (!builder.empty()) emit();
    builder.reset(feedback_media_ssrc_, feedback_count_++);
    (void)builder.add_received(sequence, arrival);
  }
  if (!builder.empty()) emit();
  // After the sort the last entry is the highest number; it has to be read before the list is
  // cleared.
  feedback_reported_up_to_ = arrivals_.back().first;
  arrivals_.clear();
}

// Feedback goes in a compound packet behind an empty receiver report (RFC 3550 §6.1), which
// every peer takes whether or not it negotiated reduced-size RTCP.
Bytes MediaSession::rtcp_with_empty_report() {
  Bytes out;
  // Reuses a buffer that poll_packet() set aside after copying it out.
  if (!spare_rtcp_.empty()) {
    out = std::move(spare_rtcp_.back());
    spare_rtcp_.pop_back();
    out.clear();
  }
  rtcp::ReceiverReport{rtcp_ssrc_, {}}.serialize(out);
  return out;
}

// At the limit the packet that has waited longest is dropped in favour of the new one, so an owner
// that stops polling does not make the queue grow.
void MediaSession::queue_rtcp(Bytes packet) {
  if (rtcp_.size() >= MAX_QUEUED_RTCP) rtcp_.pop_front();
  rtcp_.push_back(std::move(packet));
}

// Two sending streams with three report blocks give one compound packet: a sender report with the
// three blocks, a second with none, and an SDES with two chunks. With no sender active the blocks
// go into a receiver report under rtcp_ssrc_.
void MediaSession::queue_report(Instant now) {
  std::vector<rtcp::ReportBlock> blocks;
  for (Receiving& r : receive_)
    if (auto block = r.stream->report_block(now)) blocks.push_back(*block);
  Bytes out;
  rtcp::Sdes sdes;
  bool first_sender = true;
  for (Media& m : media_) {
    if (!m.send) continue;
    auto info = m.send->sender_info(now);
    if (!info) continue;
    rtcp::SenderReport sr;
    sr.sender_ssrc = m.send->config().ssrc;
    sr.ntp_time = ntp_time(now);
    sr.rtp_timestamp = info->rtp_timestamp;
    sr.packet_count = info->packet_count;
    sr.octet_count = info->octet_count;
    // The blocks are moved out, so they go into the first sender report only and first_sender
    // guards against using them again.
    if (first_sender) sr.reports = std::move(blocks);
    first_sender = false;
    sr.serialize(out);
    sdes.chunks.push_back({sr.sender_ssrc, config_.cname});
  }
  if (first_sender) {
    // Nothing sent and nothing to report on: no packet is queued at all.
    if (blocks.empty()) return;
    rtcp::ReceiverReport{rtcp_ssrc_, std::move(blocks)}.serialize(out);
    sdes.chunks.push_back({rtcp_ssrc_, config_.cname});
  }
  if (!config_.cname.empty()) sdes.serialize(out);
  queue_rtcp(std::move(out));
}

void MediaSession::queue_keyframe_requests() {
  // The flag spares poll_packet(), which calls this every time, a walk over the streams. Requests
  // made between two polls collapse into one per stream, the latest kind winning.
  if (!keyframe_requests_) return;
  keyframe_requests_ = false;
  for (Receiving& r : receive_) {
    if (!r.keyframe_request) continue;
    Bytes out = rtcp_with_empty_report();
    if (*r.keyframe_request == KeyframeKind::Pli) {
      rtcp::Pli{rtcp_ssrc_, r.ssrc}.serialize(out);
    } else {
      // RFC 5104 §4.3.1.2: a new request takes the next sequence number.
      rtcp::Fir{rtcp_ssrc_, {{r.ssrc, ++r.fir_sequence}}}.serialize(out);
    }
    r.keyframe_request.reset();
    queue_rtcp(std::move(out));
  }
}

// Counts each message by type, then acts on those that concern a stream. Input that yields no
// message raises only the unparsed counter, once per call.
void MediaSession::handle_rtcp(Instant now, ByteView bytes) {
  std::vector<rtcp::RtcpPacket> packets = rtcp::parse_compound(bytes);
  if (packets.empty()) ++rtcp_counters_.unparsed;
  for (rtcp::RtcpPacket& packet : packets) {
    std::visit(
        [&](const auto& message) {
          using Message = std::decay_t<decltype(message)>;
          RtcpCounters& c = rtcp_counters_;
          if constexpr (std::is_same_v<Message, rtcp::SenderReport>) ++c.sender_reports;
          else if constexpr (std::is_same_v<Message, rtcp::ReceiverReport>) ++c.receiver_reports;
          else if constexpr (std::is_same_v<Message, rtcp::Sdes>) ++c.sdes;
          else if constexpr (std::is_same_v<Message, rtcp::Bye>) ++c.bye;
          else if constexpr (std::is_same_v<Message, rtcp::Nack>) ++c.nack;
          else if constexpr (std::is_same_v<Message, rtcp::Pli>) ++c.pli;
          else if constexpr (std::is_same_v<Message, rtcp::Fir>) ++c.fir;
          else if constexpr (std::is_same_v<Message, rtcp::Remb>) ++c.remb;
          else if constexpr (std::is_same_v<Message, rtcp::TransportFeedback>) ++c.transport_feedback;
        },
        packet);
    if (auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
      if (Receiving* r = find_receiving(sr->sender_ssrc)) r->stream->handle_sender_report(now, sr->ntp_time);
    } else if (auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      // NACK, PLI and FIR name one of our own SSRCs; one that matches no send stream has no effect
      // beyond its counter.
      for (Media& m : media_)
        if (m.send && m.send->config().ssrc == nack->media_ssrc) m.send->handle_nack(nack->lost);
    } else if (auto* pli = std::get_if<rtcp::Pli>(&packet)) {
      for (Media& m : media_)
        if (m.send && m.send->config().ssrc == pli->media_ssrc)
          events_.emplace_back(std::in_place_type<KeyframeRequested>, m.description.mid, std::nullopt, KeyframeKind::Pli);
    } else if (auto* fir = std::get_if<rtcp::Fir>(&packet)) {
      for (const rtcp::Fir::Entry& entry : fir->entries) {
        for (Media& m : media_) {
          if (!m.send || m.send->config().ssrc != entry.ssrc) continue;
          // The same sequence number again is a repeat of a request already seen (RFC 5104 §4.3.1.2).
          if (m.fir_seen && m.last_fir_sequence == entry.sequence) continue;
          // fir_seen is needed besides the number: a first request could carry the very value that
          // last_fir_sequence starts with and would pass for a repeat.
          m.fir_seen = true;
          m.last_fir_sequence = entry.sequence;
          events_.emplace_back(std::in_place_type<KeyframeRequested>, m.description.mid, std::nullopt, KeyframeKind::Fir);
        }
      }
    }
    // Receiver reports, SDES, BYE, REMB and transport-wide feedback need nothing: no bandwidth
    // estimation is configured and the send streams do not adapt.
  }
}

std::optional<EngineEvent> MediaSession::poll_event() {
  if (events_head_ == events_.size()) return std::nullopt;
  // Events are taken by advancing an index instead of erasing from the front. Entries already
  // taken stay in the vector until the last one is polled.
  EngineEvent out = std::move(events_[events_head_++]);
  // Emptied: the storage is kept for the next events.
  if (events_head_ == events_.size()) {
    events_.clear();
    events_head_ = 0;
  }
  return out;
}

// Writes at most one packet into `out` and tells its size and whether it is RTCP. Call it until it
// returns nothing. Pending keyframe requests become packets first, so they leave ahead of media.
std::optional<MediaSession::Outgoing> MediaSession::poll_packet(Instant now, std::span<uint8_t> out) {
  queue_keyframe_requests();
  while (!rtcp_.empty()) {
    Bytes packet = std::move(rtcp_.front());
    rtcp_.pop_front();
    // A packet larger than the buffer is discarded, not kept for a later call, and the next one is
    // tried.
    if (packet.size() > out.size()) continue;
    std::memcpy(out.data(), packet.data(), packet.size());
    const size_t size = packet.size();
    // The size is read before this move empties the packet. At most 8 buffers are held for reuse.
    if (spare_rtcp_.size() < 8) spare_rtcp_.push_back(std::move(packet));
    return Outgoing{size, true};
  }
  // Each media gets at most one try per call. With three media and next_sender_ at 1 the order is
  // 1, 2, 0, and a media that has just sent comes last next time. With no media the loop, and the
  // modulo in it, is never reached.
  for (size_t tried = 0; tried < media_.size(); ++tried) {
    Media& m = media_[next_sender_];
    next_sender_ = (next_sender_ + 1) % media_.size();
    if (!m.send || !m.send->has_pending()) continue;
    PacketExtensions extensions;
    extensions.mid_id = m.ids.mid;
    extensions.mid = m.description.mid.view();
    extensions.abs_send_time_id = m.ids.abs_send_time;
    extensions.transport_cc_id = m.ids.transport_cc;
    // A pointer to the one counter of the session, since transport-wide numbers run across all
    // media and not per stream.
    extensions.transport_sequence = &transport_sequence_;
    if (auto size = m.send->poll_packet(now, out, extensions)) {
      if (!report_due_) report_due_ = now + REPORT_INTERVAL;
      return Outgoing{*size, false};
    }
  }
  return std::nullopt;
}

// Covers feedback, reports and the streams' own timers; empty when none is set. Queued packets are
// not reflected here, so poll_packet() has to be drained separately.
std::optional<Instant> MediaSession::poll_timeout() const {
  std::optional<Instant> next = earliest(feedback_due_, report_due_);
  for (const Receiving& r : receive_) next = earliest(next, r.stream->poll_timeout());
  return next;
}

void MediaSession::handle_timeout(Instant now) {
  for (Receiving& r : receive_) {
    // The deadline is read again for each stream, so only those that are due get the tick.
    if (auto due = r.stream->poll_timeout(); due && *due <= now) r.stream->handle_timeout(now);
    drain(now, r);
  }
  if (feedback_due_ && *feedback_due_ <= now) flush_feedback();
  if (report_due_ && *report_due_ <= now) {
    queue_report(now);
    // Counted from now and not from the missed deadline, so a late tick does not lead to a burst
    // of catch-up reports.
    report_due_ = now + REPORT_INTERVAL;
  }
}

// Queues the sample in the media's send stream; packets leave later through poll_packet(). An
// unknown media, one without a send stream and an unlisted payload type come back as errors.
std::expected<void, EngineError> MediaSession::write_sample(const Mid& mid, uint8_t payload_type, Instant network_time,
                                                            SampleTime time, Bytes payload) {
  Media* media = find_media(mid);
  if (!media || !media->send) return std::unexpected(media_error("media " + mid.str() + " does not send"));
  const CodecParams* params = params_for(*media, payload_type);
  if (!params)
    return std::unexpected(media_error("payload type " + std::to_string(payload_type) + " is not negotiated in media " +
                                       mid.str()));
  return media->send->write(*params, network_time, time, std::move(payload));
}

// Only marks the stream; the request is built at the next poll_packet(). Support is checked
// against the whole codec table, not the codecs of this media.
std::expected<void, EngineError> MediaSession::ask_keyframe(const Mid& mid, std::optional<Rid> rid, KeyframeKind kind) {
  const bool carried = std::any_of(codec_table_.begin(), codec_table_.end(), [&](const CodecParams& c) {
    return kind == KeyframeKind::Pli ? c.fb_nack_pli : c.fb_ccm_fir;
  });
  if (!carried)
    return std::unexpected(media_error(std::string("no payload type carries ") +
                                       (kind == KeyframeKind::Pli ? "PLI" : "FIR") + " feedback"));
  for (Receiving& r : receive_) {
    // Without a rid the first stream of the media is asked, so in simulcast a single layer gets
    // the request.
    if (r.mid != mid || (rid && r.rid != rid)) continue;
    r.keyframe_request = kind;
    keyframe_requests_ = true;
    return {};
  }
  return std::unexpected(media_error("no stream received in media " + mid.str() +
                                     (rid ? " with rid " + rid->str() : std::string())));
}

bool MediaSession::sends(const Mid& mid) const {
  const Media* m = find_media(mid);
  return m && m->send;
}

// Without a rid the first stream of the media answers. The pointer refers into the stream and ends
// with it, for instance when a new SSRC replaces that stream.
const ReceiveStreamCounters* MediaSession::receive_counters(const Mid& mid, std::optional<Rid> rid) const {
  for (const Receiving& r : receive_)
    if (r.mid == mid && (!rid || r.rid == rid)) return &r.stream->counters();
  return nullptr;
}

}  // namespace vorn::engine::media
