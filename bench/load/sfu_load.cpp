#include "bench/load/sfu_load.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/forward/measure.h"
#include "bench/load/control_client.h"
#include "bench/load/load_peer.h"
#include "bench/load/send_buffers.h"
#include "engine/core/random.h"
#include "engine/dtls/certificate.h"

namespace vorn::bench {

namespace {

constexpr auto ADD_PEER_LIMIT = std::chrono::seconds(10);
constexpr auto JOIN_LIMIT = std::chrono::seconds(10);
constexpr auto CONNECT_LIMIT = std::chrono::seconds(30);
constexpr auto PING_LIMIT = std::chrono::seconds(5);
// How long connected peers wait for the SFU's offers of every track before the idle reading,
// and how long after the last answer the SFU gets to build the send streams it offered.
constexpr auto OFFERS_LIMIT = std::chrono::seconds(5);
constexpr auto OFFERS_SETTLE = std::chrono::milliseconds(200);
// How long after the extra add_peer the losses it caused are still counted.
constexpr auto STALL_AFTERMATH = std::chrono::milliseconds(500);  // STALL_LEGEND says so
constexpr std::string_view ROOM = "bench";

// One key for every generator peer: a key costs up to a second, and only the SFU's side is measured.
std::shared_ptr<const engine::dtls::Certificate> generator_certificate() {
  static auto certificate = [] {
    engine::OpensslRandom random;
    return std::make_shared<const engine::dtls::Certificate>(
        engine::dtls::Certificate::generate(random, engine::engine_defaults().unix_time()));
  }();
  return certificate;
}

// Drives every peer on one thread: the engine is single-threaded per process (one usrsctp
// instance, and state that all associations share), so every engine call of the generator,
// setting up and tearing down included, runs here. Waits on the peers' sockets until the
// earliest wake-up among them, then feeds what arrived and services every peer that is due.
// Other threads hand work over with call().
class Driver {
 public:
  explicit Driver(const std::atomic<bool>& measuring)
      : measuring_(measuring), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Driver() {
    stop();
    ::close(wake_fd_);
  }

  // Runs `task` on the driver thread and waits for it. Not once stopped.
  void call(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake();
    done.wait();
  }
  // From a task: drive `peer` from now on.
  void adopt(LoadPeer* peer) {
    peer->attach(&delays_, &measuring_);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = peer;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, peer->fd(), &event);
    peers_.push_back(peer);
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    wake();
    thread_.join();
  }
  // Only once stopped.
  const DelayHistogram& delays() const { return delays_; }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  void run_tasks() {
    std::deque<std::packaged_task<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event);
    std::vector<epoll_event> ready(256);
    while (!stop_.load()) {
      run_tasks();
      Clock::time_point wake = Clock::now() + std::chrono::milliseconds(20);
      for (LoadPeer* peer : peers_) wake = std::min(wake, peer->next_wake());
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      const int n = ::epoll_wait(epoll_fd_, ready.data(), static_cast<int>(ready.size()),
                                 static_cast<int>(std::max<int64_t>(0, wait.count())));
      for (int i = 0; i < n; ++i) {
        auto* peer = static_cast<LoadPeer*>(ready[static_cast<size_t>(i)].data.ptr);
        if (peer) {
          peer->receive();
        } else {
          uint64_t count = 0;
          (void)::read(wake_fd_, &count, sizeof count);
        }
      }
      const Clock::time_point now = Clock::now();
      for (LoadPeer* peer : peers_)
        if (peer->next_wake() <= now) peer->service(now);
    }
    run_tasks();
    ::close(epoll_fd_);
  }

  const std::atomic<bool>& measuring_;
  const int wake_fd_;
  int epoll_fd_ = -1;  // the driver thread's
  std::atomic<bool> stop_{false};
  std::mutex tasks_mutex_;
  std::deque<std::packaged_task<void()>> tasks_;
  std::vector<LoadPeer*> peers_;  // the driver thread's
  DelayHistogram delays_;
  std::thread thread_;
};

// The sums of every peer's counters at one instant.
struct Totals {
  uint64_t rtp_received = 0;
  uint64_t rtp_sent = 0;
  uint64_t frames_received = 0;
  uint64_t frames_sent = 0;
  uint64_t writes_refused = 0;
  uint64_t offers_answered = 0;
  uint64_t sfu_video_streams = 0;
  size_t established = 0;
  size_t failed = 0;

  static Totals of(const std::vector<std::unique_ptr<LoadPeer>>& peers) {
    Totals t;
    for (const auto& peer : peers) {
      const PeerCounters& c = peer->counters();
      t.rtp_received += c.rtp_received.load();
      t.rtp_sent += c.rtp_sent.load();
      t.frames_received += c.frames_received.load();
      t.frames_sent += c.frames_sent.load();
      t.writes_refused += c.writes_refused.load();
      t.offers_answered += c.offers_answered.load();
      t.sfu_video_streams += c.sfu_video_streams.load();
      t.established += c.established.load() ? 1 : 0;
      t.failed += c.failed.load() ? 1 : 0;
    }
    return t;
  }
};

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Growth of resident memory since the first peer connected, per peer that joined after it.
double kib_per_peer(double bytes, size_t peers) { return bytes / 1024.0 / static_cast<double>(peers - 1); }

}  // namespace

RunResult run_sfu(const Point& point, const RunOptions& options) {
  RunResult result;
  // Before any thread of this run allocates.
  const SendBufferCost& send_buffers = send_buffer_cost();
  static std::atomic<unsigned> run_number{0};
  const std::string socket_path = fmt::format("/tmp/vorn-bench-{}-{}.sock", ::getpid(), run_number++);
  ChildProcess sfu;
  if (!sfu.start({options.binary_dir + "/vorn-webrtc-sfu", "--socket", socket_path, "--udp-ip", "127.0.0.1",
                  "--public-ip", "127.0.0.1"})) {
    result.note = "cannot start " + options.binary_dir + "/vorn-webrtc-sfu";
    return result;
  }
  if (!sfu.wait_for_line("vorn-webrtc-sfu ready", std::chrono::seconds(10))) {
    result.note = "the SFU did not come up: " + sfu.standard_error();
    return result;
  }
  auto control = ControlClient::connect(socket_path);
  auto pinger = ControlClient::connect(socket_path);
  if (!control || !pinger) {
    result.note = control ? pinger.error() : control.error();
    return result;
  }
  // Memory per peer is the growth from the first connected peer to the last, so that what the
  // first connection sets up once for the process (library state, the thread pools) is left out.
  uint64_t rss_first = 0;

  std::atomic<bool> measuring{false};
  Driver driver(measuring);
  std::vector<std::unique_ptr<LoadPeer>> peers;
  auto finish = [&](std::string note) {
    driver.stop();
    (void)control->shutdown(std::chrono::seconds(2));
    sfu.stop();
    ::unlink(socket_path.c_str());
    if (result.note.empty()) result.note = std::move(note);
    return result;
  };

  // Peers join one after another, as a room fills; each is driven as soon as it has its answer,
  // and the next joins once it is connected. Back to back, the key generation of each add_peer
  // would leave the loop a datagram or so between two keys, and the waiting peers' checks
  // would run out before their turn. Media starts once all have joined: joining into a loop
  // that already forwards to a hundred peers can take longer than the point itself.
  for (size_t i = 0; i < point.peers(); ++i) {
    std::unique_ptr<LoadPeer> peer;
    std::expected<std::string, std::string> offer = std::unexpected(std::string("no offer"));
    driver.call([&] {
      peer = std::make_unique<LoadPeer>(static_cast<uint16_t>(i), i < point.publishers(), generator_certificate());
      offer = peer->bind() ? peer->make_offer() : std::unexpected(peer->error());
    });
    if (!offer) return finish("offer: " + offer.error());
    auto answer = control->add_peer(ROOM, fmt::format("p{}", i), *offer, ADD_PEER_LIMIT);
    if (!answer) return finish(fmt::format("add_peer p{}: {}", i, answer.error()));
    std::expected<void, std::string> started;
    driver.call([&] {
      started = peer->start(*answer);
      if (started) driver.adopt(peer.get());
    });
    if (!started) return finish(started.error());
    peers.push_back(std::move(peer));
    const auto join_start = Clock::now();
    while (!peers[i]->counters().established.load() && !peers[i]->counters().failed.load() &&
           Clock::now() - join_start < JOIN_LIMIT)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i == 0) rss_first = process_rss(sfu.pid()).value_or(0);
  }
  const auto connect_start = Clock::now();
  while (Totals::of(peers).established < peers.size() && Clock::now() - connect_start < CONNECT_LIMIT)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Totals connected = Totals::of(peers);
  result.peers_connected = static_cast<double>(connected.established);
  if (connected.established < peers.size())
    result.note = fmt::format("{} of {} peers connected", connected.established, peers.size());

  // Idle peers: every one joined and connected, every track offered to its subscribers and the
  // offers answered, no media yet. The SFU builds a send stream, its send buffer's slots
  // included, once it has the answer to the offer that adds it.
  const uint64_t streams_owed = point.publishers() * point.fanout();
  const auto offers_start = Clock::now();
  while (Totals::of(peers).sfu_video_streams < streams_owed && Clock::now() - offers_start < OFFERS_LIMIT)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(OFFERS_SETTLE);
  const uint64_t idle_streams = Totals::of(peers).sfu_video_streams;
  if (auto rss = process_rss(sfu.pid()); rss && rss_first > 0 && peers.size() > 1) {
    result.idle_rss_per_peer_kib = kib_per_peer(static_cast<double>(*rss) - static_cast<double>(rss_first), peers.size());
    result.idle_send_buffers_kib = kib_per_peer(send_buffers.bytes(idle_streams, 0), peers.size());
  }
  for (const auto& peer : peers) peer->allow_publishing();

  std::this_thread::sleep_for(options.warmup);
  const auto cpu_before = process_cpu_time(sfu.pid());
  const Totals before = Totals::of(peers);
  const auto t0 = Clock::now();
  measuring = true;
  // One ping halfway, answered by the loop between two turns however loaded it is.
  std::this_thread::sleep_for(options.measure / 2);
  const auto ping_start = Clock::now();
  if (pinger->ping(PING_LIMIT)) result.ping_ms = milliseconds_since(ping_start);
  std::this_thread::sleep_until(t0 + options.measure);
  measuring = false;
  const auto cpu_after = process_cpu_time(sfu.pid());
  const Totals after = Totals::of(peers);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (auto rss = process_rss(sfu.pid()); rss && rss_first > 0 && peers.size() > 1) {
    result.rss_per_peer_kib = kib_per_peer(static_cast<double>(*rss) - static_cast<double>(rss_first), peers.size());
    // A slot is filled by a packet the SFU sent; those that arrived are counted (a few lost on
    // the way are not, so this errs low).
    uint64_t kept = 0;
    driver.call([&] {
      for (const auto& peer : peers) kept += peer->video_packets_kept(send_buffers.video_slots);
    });
    result.send_buffers_kib =
        kib_per_peer(send_buffers.bytes(Totals::of(peers).sfu_video_streams, kept), peers.size());
  }

  // One more peer, in a room of its own, while the room runs: the loop generates its key.
  // Forwarding stalls for as long as no RTP reaches any peer.
  {
    std::unique_ptr<LoadPeer> extra;
    std::optional<std::string> offer;
    driver.call([&] {
      extra = std::make_unique<LoadPeer>(static_cast<uint16_t>(peers.size()), false, generator_certificate());
      if (extra->bind())
        if (auto made = extra->make_offer()) offer = std::move(*made);
    });
    if (offer) {
      std::atomic<bool> watching{true};
      std::atomic<uint64_t> longest_gap_ns{0};
      std::thread watcher([&] {
        while (watching.load()) {
          uint64_t latest = 0;
          for (const auto& peer : peers) latest = std::max(latest, peer->counters().last_rtp_ns.load());
          const uint64_t now = steady_ns(Clock::now());
          if (latest > 0 && now > latest) longest_gap_ns = std::max(longest_gap_ns.load(), now - latest);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
      const Totals stall_before = Totals::of(peers);
      const auto call_start = Clock::now();
      auto answer = control->add_peer("bench-extra", "extra", *offer, ADD_PEER_LIMIT);
      const double call_ms = milliseconds_since(call_start);
      std::this_thread::sleep_for(STALL_AFTERMATH);
      watching = false;
      watcher.join();
      if (answer) {
        // Without media there is no gap to see: the command's own round trip bounds the stall.
        result.add_peer_stall_ms =
            longest_gap_ns.load() > 0 ? static_cast<double>(longest_gap_ns.load()) / 1e6 : call_ms;
        const Totals stall_after = Totals::of(peers);
        const double owed = static_cast<double>(stall_after.rtp_sent - stall_before.rtp_sent) *
                            static_cast<double>(point.fanout());
        const double arrived = static_cast<double>(stall_after.rtp_received - stall_before.rtp_received);
        result.add_peer_lost = std::max(0.0, owed - arrived);
      }
    }
    driver.call([&] { extra.reset(); });
  }

  driver.stop();
  const DelayHistogram& delays = driver.delays();
  const Totals final_totals = Totals::of(peers);
  result.offers_answered = static_cast<double>(final_totals.offers_answered);

  const uint64_t forwarded = after.rtp_received - before.rtp_received;
  const double owed = static_cast<double>(after.rtp_sent - before.rtp_sent) * static_cast<double>(point.fanout());
  result.arrived = after.frames_received - before.frames_received;
  result.forwarded_per_second = static_cast<double>(forwarded) / seconds;
  if (cpu_before && cpu_after && forwarded > 0)
    result.cpu_ms_per_1000 =
        static_cast<double>((*cpu_after - *cpu_before).count()) / 1000.0 / (static_cast<double>(forwarded) / 1000.0);
  result.delay_p50_ms = delays.quantile_ms(0.50);
  result.delay_p99_ms = delays.quantile_ms(0.99);
  // Publishers and the SFU packetize with the same engine: a forwarded frame has as many packets.
  if (owed > 0) result.loss_percent = std::max(0.0, 100.0 * (owed - static_cast<double>(forwarded)) / owed);
  const double frames_expected =
      static_cast<double>(after.frames_sent - before.frames_sent) * static_cast<double>(point.fanout());
  if (frames_expected > 0) result.frames_complete = 100.0 * static_cast<double>(result.arrived) / frames_expected;

  std::string trouble;
  if (final_totals.failed > 0)
    for (const auto& peer : peers)
      if (!peer->error().empty()) {
        trouble = fmt::format("{} peer(s) failed, first: {}", final_totals.failed, peer->error());
        break;
      }
  if (trouble.empty() && result.arrived == 0)
    trouble = fmt::format("no media arrived ({} frames written, {} refused by the engine)",
                          after.frames_sent - before.frames_sent, after.writes_refused - before.writes_refused);
  result.ok = trouble.empty() && result.note.empty();
  if (!trouble.empty()) result.note = result.note.empty() ? trouble : result.note + "; " + trouble;
  peers.clear();  // sockets close before the SFU goes
  return finish({});
}

}  // namespace vorn::bench
