// Cost per packet of the media path of one connection, for VP8 frames of about 1,200-byte
// packets: receive (SRTP unprotect, RTP parse, demultiplex, reorder, depacketize into samples)
// and send (write the sample, packetize, SRTP protect), beside bare OpenSSL AES-128-GCM
// decrypt + encrypt of the same packets, and the heap allocations per packet once warm.
// Prints figures; asserts nothing.
//
//   media_path_bench [frames]
//
// The receive side runs what TransportStack runs per SRTP datagram, minus ICE bookkeeping:
// unprotect into a reused buffer, then MediaSession::handle_rtp, poll_event, and the timers
// with their RTCP (NACK, transport-wide feedback, reports) as they fall due.
// Also RTCP received: MediaSession::handle_rtcp of a transport-wide feedback as a browser sends
// it, and of a hostile 40-byte one claiming 65,535 statuses.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "engine/core/random.h"
#include "engine/media/media_session.h"
#include "engine/rtcp/common_header.h"
#include "engine/rtcp/transport_feedback.h"
#include "engine/srtp/srtp_context.h"

using vorn::bench::counting_allocations;
using vorn::bench::operator_new_bytes;
using vorn::bench::operator_new_calls;


namespace {

using namespace vorn::engine;
using Clock = std::chrono::steady_clock;

constexpr size_t FRAME_SIZE = 5750;  // five packets of a little under 1,200 bytes
constexpr uint8_t VP8 = 96, VP8_RTX = 97;
constexpr uint32_t SSRC = 0x1234'5678;

Bytes master_key() { return Bytes(16, 0x11); }
Bytes master_salt() { return Bytes(12, 0x22); }

CodecParams vp8() {
  CodecParams c;
  c.payload_type = VP8;
  c.rtx_payload_type = VP8_RTX;
  c.codec = Codec::Vp8;
  c.clock_rate = 90000;
  c.fb_nack = c.fb_nack_pli = c.fb_ccm_fir = c.fb_transport_cc = true;
  return c;
}

media::MediaDescription video(bool sends) {
  media::MediaDescription d;
  d.mid = *Mid::from("0");
  d.kind = MediaKind::Video;
  d.receives = !sends;
  d.codecs = {vp8()};
  d.extensions = {{4, std::string(EXT_MID)}, {3, std::string(EXT_TRANSPORT_CC)}};
  if (sends) {
    d.send_ssrc = SSRC;
    d.send_rtx_ssrc = SSRC + 1;
  }
  return d;
}

Bytes frame(uint32_t index) {
  Bytes f(FRAME_SIZE);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(index + i);
  f[0] = index % 60 == 0 ? 0x10 : 0x11;
  return f;
}

struct Sender {
  SeededRandom random{7};
  media::MediaSession session{media::MediaSessionConfig{}, random};
  srtp::SrtpContext srtp;
  Bytes plain = Bytes(2048);
  Bytes wire = Bytes(2048);
  const std::vector<CodecParams> table = {vp8()};

  Sender() : srtp(*srtp::SrtpContext::create(srtp::SrtpProfile::AeadAes128Gcm, master_key(), master_salt())) {
    session.configure({video(true)}, table);
  }
  // Writes one frame and protects each packet it gives; `sink` sees every protected packet.
  template <typename Sink>
  void send_frame(uint32_t index, Instant now, Bytes payload, Sink&& sink) {
    (void)session.write_sample(*Mid::from("0"), VP8, now, SampleTime{uint64_t{index} * 3000, 90000}, std::move(payload));
    while (auto out = session.poll_packet(now, std::span<uint8_t>(plain).first(1500))) {
      const ByteView packet(plain.data(), out->size);
      auto size = out->rtcp ? srtp.protect_rtcp(packet, wire) : srtp.protect_rtp(packet, wire);
      if (size) sink(ByteView(wire.data(), *size), packet);
    }
  }
};

struct Receiver {
  SeededRandom random{8};
  media::MediaSession session{media::MediaSessionConfig{}, random};
  srtp::SrtpContext srtp;
  Bytes scratch = Bytes(2048);
  Bytes rtcp = Bytes(1500);
  const std::vector<CodecParams> table = {vp8()};
  uint64_t samples = 0;

  Receiver() : srtp(*srtp::SrtpContext::create(srtp::SrtpProfile::AeadAes128Gcm, master_key(), master_salt())) {
    session.configure({video(false)}, table);
  }
  void receive(Instant now, ByteView wire) {
    auto size = srtp.unprotect_rtp(wire, scratch);
    if (!size) return;
    session.handle_rtp(now, ByteView(scratch.data(), *size));
    while (auto event = session.poll_event()) samples += std::holds_alternative<MediaSample>(*event);
    if (auto due = session.poll_timeout(); due && *due <= now) session.handle_timeout(now);
    while (session.poll_packet(now, rtcp)) {
    }
  }
};

// Bare AES-128-GCM with a fixed key and per-packet IVs from the sequence number, the header as
// associated data: the least any SRTP-speaking forwarder does per packet received and sent.
struct BareGcm {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes wire = Bytes(2048), back = Bytes(2048);
  BareGcm() {
    EVP_EncryptInit_ex2(enc, gcm, key, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, gcm, key, nullptr, nullptr);
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(gcm);
  }
  bool round_trip(ByteView plain, size_t header) {
    uint8_t iv[12] = {};
    std::memcpy(iv + 8, plain.data() + 2, 2);
    int n = 0;
    const int body = static_cast<int>(plain.size() - header);
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &n, plain.data(), static_cast<int>(header));
    EVP_EncryptUpdate(enc, wire.data() + header, &n, plain.data() + header, body);
    EVP_EncryptFinal_ex(enc, wire.data() + header + body, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + header + body);
    std::memcpy(wire.data(), plain.data(), header);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &n, wire.data(), static_cast<int>(header));
    EVP_DecryptUpdate(dec, back.data() + header, &n, wire.data() + header, body);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, wire.data() + header + body);
    return EVP_DecryptFinal_ex(dec, back.data() + header + body, &n) == 1;
  }
};

double ns_per(Clock::duration d, uint64_t count) {
  return count ? std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(count) : 0;
}

// A browser's feedback: 100 packets received 1 ms apart, one lost in ten.
Bytes browser_feedback() {
  rtcp::TransportFeedbackBuilder builder(1, SSRC, 0);
  for (int64_t i = 0; i < 100; ++i)
    if (i % 10 != 9) builder.add_received(1000 + i, 5'000'000 + i * 1000);
  Bytes out;
  builder.serialize(out);
  return out;
}

// 40 bytes that claim 65,535 statuses: nine run-length chunks of "not received", no delta.
Bytes hostile_feedback() {
  Bytes out;
  const size_t start = rtcp::begin_packet(out, rtcp::TransportFeedback::FMT, rtcp::RTP_FEEDBACK);
  append_be32(out, 1);
  append_be32(out, SSRC);
  append_be16(out, 0);
  append_be16(out, 0xFFFF);
  append_be32(out, 0);
  for (int i = 0; i < 9; ++i) append_be16(out, 0x1FFF);
  rtcp::end_packet(out, start, true);
  return out;
}

// handle_rtcp of `packet` `count` times after a warm-up: best ns/packet of three runs, then
// allocations and bytes allocated per packet.
struct RtcpFigures {
  double ns = 1e18, allocations = 0, bytes = 0;
  uint64_t parsed = 0;
};
RtcpFigures receive_rtcp(ByteView packet, uint64_t count) {
  RtcpFigures figures;
  for (int run = 0; run < 3; ++run) {
    SeededRandom random{9};
    media::MediaSession session{media::MediaSessionConfig{}, random};
    const std::vector<CodecParams> table = {vp8()};
    session.configure({video(true)}, table);
    const Instant now = Instant{} + std::chrono::hours(1);
    for (uint64_t i = 0; i < count / 10; ++i) session.handle_rtcp(now, packet);
    operator_new_calls = 0;
    operator_new_bytes = 0;
    counting_allocations = true;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) session.handle_rtcp(now, packet);
    const auto t1 = Clock::now();
    counting_allocations = false;
    figures.ns = std::min(figures.ns, ns_per(t1 - t0, count));
    figures.allocations = static_cast<double>(operator_new_calls) / static_cast<double>(count);
    figures.bytes = static_cast<double>(operator_new_bytes) / static_cast<double>(count);
    figures.parsed = session.rtcp_counters().transport_feedback;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const Instant start = Instant{} + std::chrono::hours(1);
  auto frame_time = [&](uint32_t i) { return start + std::chrono::microseconds(int64_t{i} * 33'333); };

  // The packets one sender makes, protected, and their plaintext for the bare baseline.
  Sender producer;
  std::vector<Bytes> wire, plain;
  std::vector<uint32_t> frame_of;
  for (uint32_t i = 0; i < frames; ++i)
    producer.send_frame(i, frame_time(i), frame(i), [&](ByteView w, ByteView p) {
      wire.emplace_back(w.begin(), w.end());
      plain.emplace_back(p.begin(), p.end());
      frame_of.push_back(i);
    });
  size_t bytes = 0;
  for (const Bytes& w : wire) bytes += w.size();
  std::printf("media path, VP8: %u frames of %zu bytes, %zu packets, %.0f bytes per packet on the wire\n", frames,
              FRAME_SIZE, wire.size(), static_cast<double>(bytes) / static_cast<double>(wire.size()));

  double best_receive = 1e18, best_send = 1e18, best_bare = 1e18;
  uint64_t receive_allocations = 0, send_allocations = 0, samples = 0;
  for (int run = 0; run < 3; ++run) {
    // Receive: every packet in order, at the time of its frame.
    Receiver receiver;
    const size_t warm = wire.size() / 10;
    for (size_t i = 0; i < warm; ++i) receiver.receive(frame_time(frame_of[i]), wire[i]);
    operator_new_calls = 0;
    counting_allocations = true;
    const auto t0 = Clock::now();
    for (size_t i = warm; i < wire.size(); ++i) receiver.receive(frame_time(frame_of[i]), wire[i]);
    const auto t1 = Clock::now();
    counting_allocations = false;
    receive_allocations = operator_new_calls;
    samples = receiver.samples;
    best_receive = std::min(best_receive, ns_per(t1 - t0, wire.size() - warm));

    // Send: the same frames written again (each write takes its own payload copy, made
    // beforehand so that only the engine's allocations count).
    Sender sender;
    std::vector<Bytes> payloads;
    payloads.reserve(frames);
    for (uint32_t i = 0; i < frames; ++i) payloads.push_back(frame(i));
    uint64_t sent = 0;
    auto count = [&](ByteView, ByteView) { ++sent; };
    const uint32_t warm_frames = frames / 10;
    for (uint32_t i = 0; i < warm_frames; ++i) sender.send_frame(i, frame_time(i), std::move(payloads[i]), count);
    sent = 0;
    operator_new_calls = 0;
    counting_allocations = true;
    const auto t2 = Clock::now();
    for (uint32_t i = warm_frames; i < frames; ++i) sender.send_frame(i, frame_time(i), std::move(payloads[i]), count);
    const auto t3 = Clock::now();
    counting_allocations = false;
    send_allocations = operator_new_calls;
    best_send = std::min(best_send, ns_per(t3 - t2, sent));

    // Bare: decrypt + encrypt of the same plaintext packets.
    BareGcm bare;
    uint64_t failed = 0;
    const auto t4 = Clock::now();
    for (const Bytes& p : plain) failed += !bare.round_trip(p, std::min<size_t>(p.size(), 12 + 12));
    const auto t5 = Clock::now();
    if (failed) std::printf("bare baseline: %lu packets failed\n", static_cast<unsigned long>(failed));
    best_bare = std::min(best_bare, ns_per(t5 - t4, plain.size()));
  }

  const uint64_t measured = wire.size() - wire.size() / 10;
  std::printf("receive (unprotect, parse, reorder, depacketize): %8.0f ns/packet  %.3f allocations/packet "
              "(%lu samples; one allocation per sample payload is %.3f/packet)\n",
              best_receive, static_cast<double>(receive_allocations) / static_cast<double>(measured),
              static_cast<unsigned long>(samples), static_cast<double>(frames) / static_cast<double>(wire.size()));
  std::printf("send (packetize, protect):                        %8.0f ns/packet  %.3f allocations/packet\n",
              best_send, static_cast<double>(send_allocations) / static_cast<double>(measured));
  std::printf("bare AES-128-GCM decrypt + encrypt:               %8.0f ns/packet\n", best_bare);
  std::printf("ratio (receive + send) / bare: %.2f (target at most 2)\n", (best_receive + best_send) / best_bare);

  const struct {
    const char* name;
    Bytes packet;
  } feedbacks[] = {{"browser's, 100 statuses", browser_feedback()}, {"hostile, 65,535 statuses", hostile_feedback()}};
  for (const auto& f : feedbacks) {
    const RtcpFigures r = receive_rtcp(f.packet, 20000);
    std::printf("RTCP transport-wide feedback received (%s, %zu bytes): %8.0f ns/packet  %.1f allocations, %.0f bytes "
                "allocated/packet (%lu parsed)\n",
                f.name, f.packet.size(), r.ns, r.allocations, r.bytes, static_cast<unsigned long>(r.parsed));
  }
  return 0;
}
