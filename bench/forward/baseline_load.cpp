/*
 * Drives one measured run against a baseline_forwarder child process and turns the counts into a
 * RunResult. run_baseline binds one socket per peer, starts the child with those ports, then runs
 * one send thread and up to four receive threads. Media goes from send_loop through the forwarder
 * to receive_loop, which unprotects it and takes the delay from the stamp inside the packet.
 * Sender and receivers share a process, so both ends of a delay are read from the same steady
 * clock. Threads are stopped sender first, and sockets are closed after the joins.
 */
#include "bench/forward/baseline_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/forward/baseline_keys.h"
#include "bench/forward/measure.h"
#include "bench/forward/media_model.h"
#include "engine/core/bytes.h"
#include "engine/srtp/srtp_context.h"

namespace vorn::bench {

namespace {

using engine::srtp::SrtpContext;

// Packets of one frame leave this far apart, as a sender's pacer spreads them.
constexpr auto PACKET_SPACING = std::chrono::microseconds(500);
constexpr size_t RECEIVE_THREADS_MAX = 4;
constexpr int RECEIVE_BATCH = 64;
// Generous receive buffers on the generator's side, so that its losses are not the forwarder's.
constexpr int PEER_RCVBUF = 8 << 20;

// Returns a non-blocking socket, or -1 with nothing left open. Port 0 lets the kernel choose a
// port, and getsockname then writes the chosen one into `bound`, which run_baseline passes on to
// the forwarder.
int bind_loopback(sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  std::memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // The forced form may exceed the system's limit but needs a privilege; without it the plain
  // option is used, which the kernel caps at that limit.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &PEER_RCVBUF, sizeof PEER_RCVBUF) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &PEER_RCVBUF, sizeof PEER_RCVBUF);
  return fd;
}

// The send thread uses `protect` and a single receive thread uses `unprotect`, so neither context
// needs a lock; the two threads share just the socket.
struct GeneratorPeer {
  int fd = -1;
  sockaddr_in address{};
  std::optional<SrtpContext> protect;    // what it publishes
  std::optional<SrtpContext> unprotect;  // what the forwarder sends it
};

// Counters and delays of one receive thread; read by the main thread after it has ended.
struct ReceiveStats {
  // Atomic because run_baseline samples `arrived` while the thread is still running. `delays` has
  // no such protection and is merged only after the join.
  std::atomic<uint64_t> arrived{0};
  std::atomic<uint64_t> refused{0};
  DelayHistogram delays;
};

void receive_loop(std::vector<GeneratorPeer*> peers, ReceiveStats& stats, const std::atomic<bool>& measuring,
                  const std::atomic<bool>& stop) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < peers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, peers[i]->fd, &ev);
  }
  std::vector<std::array<uint8_t, 2048>> buffers(RECEIVE_BATCH);
  std::vector<mmsghdr> messages(RECEIVE_BATCH);
  std::vector<iovec> iovs(RECEIVE_BATCH);
  std::vector<epoll_event> ready(64);
  while (!stop.load(std::memory_order_relaxed)) {
    // The 50 ms limit bounds how long a quiet thread takes to notice `stop`. On an error or a
    // signal n is -1 and the loop below does nothing.
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
    for (int r = 0; r < n; ++r) {
      GeneratorPeer& peer = *peers[ready[static_cast<size_t>(r)].data.u64];
      for (;;) {
        // recvmmsg writes its results into the headers, so they are set up afresh before each
        // call.
        for (int m = 0; m < RECEIVE_BATCH; ++m) {
          iovs[m] = {buffers[m].data(), buffers[m].size()};
          std::memset(&messages[m], 0, sizeof messages[m]);
          messages[m].msg_hdr.msg_iov = &iovs[m];
          messages[m].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(peer.fd, messages.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        // One time serves the whole batch. It is read before any unprotecting, so the generator's
        // own decryption does not count as forwarding delay.
        const uint64_t now_ns = steady_ns(Clock::now());
        for (int m = 0; m < got; ++m) {
          uint8_t* data = buffers[m].data();
          auto plain = peer.unprotect->unprotect_rtp(engine::ByteView(data, messages[m].msg_len),
                                                     std::span<uint8_t>(data, buffers[m].size()));
          if (!plain) {
            stats.refused.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          // Counted during warm-up and after the window too, as the loss figure covers the whole
          // run; `measuring` gates only the delays.
          stats.arrived.fetch_add(1, std::memory_order_relaxed);
          auto header = engine::srtp::rtp_header_size(engine::ByteView(data, *plain));
          if (!header) continue;
          // One byte of VP8 payload descriptor or of Opus TOC before the stamp.
          auto stamp = Stamp::read(data + *header + 1, *plain - *header - 1);
          if (stamp && measuring.load(std::memory_order_relaxed))
            stats.delays.add(static_cast<int64_t>(now_ns - stamp->send_ns));
        }
        // A batch that is not full means the socket was drained. The epoll registration is
        // level-triggered, so packets arriving later are reported by the next wait.
        if (got < RECEIVE_BATCH) break;
      }
    }
  }
  ::close(ep);
}

// One RTP packet waiting for its send time. Ordering looks at `time` alone, so packets of
// different streams that fall due together may leave in either order.
struct OutgoingPacket {
  Clock::time_point time;
  uint16_t publisher;
  Kind kind;
  bool keyframe;
  bool first;
  bool last;
  uint32_t frame;
  uint32_t rtp_timestamp;
  size_t payload_len;
  bool operator>(const OutgoingPacket& o) const { return time > o.time; }
};

// Paces every publisher's frames into RTP packets, protects and sends them until `stop`.
void send_loop(std::vector<GeneratorPeer>& peers, size_t publishers, const sockaddr_in& forwarder,
               std::atomic<uint64_t>& sent, const std::atomic<bool>& stop) {
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
  std::vector<PublisherSchedule> schedules;
  // The phase spreads the publishers over a fraction of 0 to 1: with four of them it is 0, 0.25,
  // 0.5 and 0.75, so that their frames do not all start together.
  for (size_t i = 0; i < publishers; ++i)
    schedules.emplace_back(start, static_cast<double>(i) / static_cast<double>(publishers));
  // Two RTP streams per publisher, audio at index 2p and video at 2p + 1, each with its own
  // sequence numbers.
  std::vector<uint16_t> sequence(publishers * 2, 0);
  // std::greater turns the queue into a min-heap: top() is the packet due earliest.
  std::priority_queue<OutgoingPacket, std::vector<OutgoingPacket>, std::greater<>> due;
  // Takes the next media event of publisher i and queues its packets.
  auto expand = [&](size_t i) {
    const MediaEvent e = schedules[i].take();
    // Video advances by 3000 ticks a frame and audio by 960, so frame 10 has timestamp 30000 or
    // 9600. Every packet of a frame carries the same value.
    const uint32_t ticks = e.kind == Kind::Video ? e.frame * 3000 : e.frame * 960;
    size_t left = e.size;
    Clock::time_point t = e.time;
    bool first = true;
    while (left > 0) {
      // One byte of the payload limit is kept for the descriptor or TOC byte, which `chunk + 1`
      // adds back. A frame of two full chunks and 100 bytes becomes three packets, the last with a
      // payload of 101 bytes and `last` set.
      const size_t chunk = std::min(left, RTP_PAYLOAD_MAX - 1);
      left -= chunk;
      due.push({t, static_cast<uint16_t>(i), e.kind, e.keyframe, first, left == 0, e.frame, ticks, chunk + 1});
      first = false;
      t += PACKET_SPACING;
    }
  };
  for (size_t i = 0; i < publishers; ++i) expand(i);
  std::vector<uint8_t> packet(1500), sealed(1600);
  while (!stop.load(std::memory_order_relaxed)) {
    // Keep one frame ahead per publisher in the queue.
    for (size_t i = 0; i < publishers; ++i)
      while (schedules[i].next_time() <= Clock::now() + std::chrono::milliseconds(5)) expand(i);
    if (due.empty()) continue;
    const OutgoingPacket p = due.top();
    if (p.time > Clock::now()) {
      // Sleeps at most 5 ms at a time, so that `stop` is seen and new frames are queued even when
      // the next packet is further off.
      std::this_thread::sleep_until(std::min(p.time, Clock::now() + std::chrono::milliseconds(5)));
      continue;
    }
    due.pop();
    // Publisher 1's video is stream 3 and gets SSRC 0x10000003. The SSRCs must differ between
    // streams, because SRTP keeps its packet index per SSRC.
    const size_t stream = p.publisher * 2u + (p.kind == Kind::Video ? 1u : 0u);
    const uint32_t ssrc = 0x10000000u + static_cast<uint32_t>(stream);
    const size_t len = 12 + p.payload_len;
    // RTP version 2 without padding, extension or CSRCs, hence the fixed header of 12 bytes.
    packet[0] = 0x80;
    // The marker bit is set on the last packet of a video frame and never on audio.
    packet[1] = static_cast<uint8_t>((p.last && p.kind == Kind::Video ? 0x80 : 0) |
                                     (p.kind == Kind::Video ? VP8_PAYLOAD_TYPE : OPUS_PAYLOAD_TYPE));
    // Numbered when sent, not when queued, so the numbers of a stream follow its sending order.
    // The 16-bit counter wraps from 65535 to 0, as RTP expects.
    engine::store_be16(packet, 2, sequence[stream]++);
    engine::store_be32(packet, 4, p.rtp_timestamp);
    engine::store_be32(packet, 8, ssrc);
    packet[12] = p.kind == Kind::Video ? (p.first ? 0x10 : 0x00) : 0x78;
    // Stamped just before protection: time spent in the pacing queue is left out of the delay,
    // while protecting and sending are included.
    Stamp{steady_ns(Clock::now()), p.publisher, p.kind, p.keyframe, p.frame}.write(&packet[13]);
    for (size_t k = 13 + Stamp::SIZE; k < len; ++k) packet[k] = static_cast<uint8_t>(k);
    GeneratorPeer& peer = peers[p.publisher];
    auto n = peer.protect->protect_rtp(engine::ByteView(packet.data(), len), sealed);
    if (!n) continue;
    // Only packets the socket accepted count as sent. One refused here, for instance because the
    // send buffer is full, is therefore not taken for a loss of the forwarder.
    if (::sendto(peer.fd, sealed.data(), *n, 0, reinterpret_cast<const sockaddr*>(&forwarder), sizeof forwarder) > 0)
      sent.fetch_add(1, std::memory_order_relaxed);
  }
}

// The forwarder's own getrusage at this instant (SIGUSR1 asks for snapshot `n`), in µs.
std::optional<double> cpu_snapshot_us(ChildProcess& forwarder, unsigned n) {
  ::kill(forwarder.pid(), SIGUSR1);
  // The blank after the number keeps "usage 1 " from matching "usage 10 ". The forwarder numbers
  // its snapshots itself from 1, so callers must ask for 1, 2 and so on, in order.
  auto line = forwarder.wait_for_line(fmt::format("usage {} ", n), std::chrono::seconds(2));
  if (!line) return std::nullopt;
  const size_t at = line->find("cpu_us ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(line->substr(at + 7));
}

}  // namespace

// Runs one point from start to finish. A failed set-up returns early with a note in the result.
RunResult run_baseline(const Point& point, const RunOptions& options) {
  RunResult result;
  std::vector<GeneratorPeer> peers(point.peers());
  std::vector<std::string> argv = {options.binary_dir + "/bench/baseline_forwarder", "--profile",
                                   options.profile == engine::srtp::SrtpProfile::AeadAes128Gcm ? "gcm" : "cm"};
  if (options.lean) argv.push_back("--lean");
  for (size_t i = 0; i < peers.size(); ++i) {
    GeneratorPeer& peer = peers[i];
    peer.fd = bind_loopback(peer.address);
    if (peer.fd < 0) {
      result.note = "cannot bind a generator socket";
      return result;
    }
    // The index ties both processes together: the forwarder derives its keys from the position of
    // each --peer, so the arguments must be added in the order of `peers`.
    const auto index = static_cast<uint16_t>(i);
    peer.protect = SrtpContext::create(options.profile, baseline_master_key(KeyUse::FromPeer, index),
                                       baseline_master_salt(options.profile, KeyUse::FromPeer, index))
                       .value();
    peer.unprotect = SrtpContext::create(options.profile, baseline_master_key(KeyUse::ToPeer, index),
                                         baseline_master_salt(options.profile, KeyUse::ToPeer, index))
                         .value();
    argv.push_back("--peer");
    argv.push_back(fmt::format("127.0.0.1:{}", ntohs(peer.address.sin_port)));
  }
  auto close_all = [&] {
    for (auto& peer : peers)
      if (peer.fd >= 0) ::close(peer.fd);
  };

  ChildProcess forwarder;
  if (!forwarder.start(argv)) {
    close_all();
    result.note = "cannot start " + argv[0];
    return result;
  }
  // The forwarder writes this line after it has bound its socket and installed its signal
  // handlers. Waiting for it yields the port and also makes sure that SIGUSR1 will not end the
  // child.
  auto listening = forwarder.wait_for_line("listening ", std::chrono::seconds(5));
  if (!listening) {
    close_all();
    result.note = "baseline_forwarder did not start: " + forwarder.standard_error();
    return result;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(std::stoul(listening->substr(listening->find(' ') + 1))));

  std::atomic<bool> measuring{false}, stop_sending{false}, stop_receiving{false};
  std::atomic<uint64_t> sent{0};
  const size_t threads = std::min(RECEIVE_THREADS_MAX, peers.size());
  std::vector<std::unique_ptr<ReceiveStats>> stats;
  std::vector<std::thread> receivers;
  for (size_t t = 0; t < threads; ++t) {
    std::vector<GeneratorPeer*> mine;
    // Deals the peers out in strides: with 10 peers and 4 threads, thread 0 gets 0, 4 and 8, and
    // thread 3 gets 3 and 7. No peer belongs to two threads.
    for (size_t i = t; i < peers.size(); i += threads) mine.push_back(&peers[i]);
    // Held by pointer because the threads keep references to the stats while this vector grows.
    stats.push_back(std::make_unique<ReceiveStats>());
    receivers.emplace_back(receive_loop, std::move(mine), std::ref(*stats.back()), std::cref(measuring),
                           std::cref(stop_receiving));
  }
  std::thread sender(send_loop, std::ref(peers), point.publishers(), std::cref(target), std::ref(sent),
                     std::cref(stop_sending));
  auto arrived = [&] {
    uint64_t n = 0;
    for (auto& s : stats) n += s->arrived.load();
    return n;
  };

  std::this_thread::sleep_for(options.warmup);
  const auto cpu_before = cpu_snapshot_us(forwarder, 1);
  const uint64_t arrived_before = arrived();
  const auto t0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(options.measure);
  measuring = false;
  // The wait for this snapshot falls inside t0 to t1, and so do the packets arriving meanwhile, so
  // the rate divides a count by its own time span.
  const auto cpu_after = cpu_snapshot_us(forwarder, 2);
  const uint64_t arrived_after = arrived();
  const auto t1 = Clock::now();

  // The sender stops first and 300 ms are left for packets still under way; ending the receivers
  // earlier would turn those into loss.
  stop_sending = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_receiving = true;
  for (auto& r : receivers) r.join();
  forwarder.stop();
  close_all();

  DelayHistogram delays;
  uint64_t refused = 0;
  for (auto& s : stats) {
    delays.merge(s->delays);
    refused += s->refused.load();
  }
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const uint64_t forwarded = arrived_after - arrived_before;
  // Loss compares totals of the whole run, warm-up included: 1000 packets sent with a fan-out of 9
  // should give 9000 arrivals, and 8910 would be a loss of 1 %.
  const double expected = static_cast<double>(sent.load()) * static_cast<double>(point.fanout());
  result.arrived = arrived();
  result.forwarded_per_second = static_cast<double>(forwarded) / seconds;
  // Microseconds to milliseconds, then per thousand packets: 500,000 µs for 100,000 packets give 5
  // ms. The field keeps its default if a snapshot is missing.
  if (cpu_before && cpu_after && forwarded > 0)
    result.cpu_ms_per_1000 = (*cpu_after - *cpu_before) / 1000.0 /
                             (static_cast<double>(forwarded) / 1000.0);
  result.delay_p50_ms = delays.quantile_ms(0.50);
  result.delay_p99_ms = delays.quantile_ms(0.99);
  if (expected > 0) result.loss_percent = std::max(0.0, 100.0 * (expected - static_cast<double>(result.arrived)) / expected);
  // A single packet that fails to unprotect spoils the run, since it points to a wrong key or
  // damaged data rather than to load.
  result.ok = forwarded > 0 && refused == 0;
  if (refused > 0) result.note = fmt::format("{} packets failed to unprotect", refused);
  if (forwarded == 0) result.note = "nothing was forwarded";
  return result;
}

}  // namespace vorn::bench
