// The soak: one vorn-webrtc-sfu process through many cycles of peers joining a room, exchanging
// media and leaving, then its open descriptors, threads and resident memory must be back within
// 5% of their level after the warm-up cycles, and every peer_connected must have its peer_left.
//
//   engine_soak --build-dir <dir> [--cycles <n>] [--warm-cycles <n>]
//
// The peers are the load generator's (bench/load/load_peer.h): engine connections of the
// offering side on sockets of their own at 127.0.0.1, publishing synthetic Opus and VP8. Each
// cycle, in room c<n>:
//   - "vanishes" and "twin" join and receive each other's media;
//   - a second "twin" joins: add_peer replaces the first, which gets its peer_left; the new one
//     and "vanishes" receive each other's media;
//   - "vanishes" stops answering: the SFU finds out by itself when consent checks go
//     unanswered (about 10 s), while the next cycles run;
//   - remove_peer ends the second "twin".
// Leaving by closing (close_notify) is not among them: the engine has no call that ends a
// connection towards its peer, so the browser soak covers it.
//
// Prints the resources after every cycle and the figures at the end; exit status 0 when every
// check held, 1 when one failed (with the reason and the end of the SFU's log), 2 on bad usage.
#include <fmt/format.h>
#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/forward/measure.h"
#include "bench/load/load_peer.h"
#include "common/json/value.h"
#include "engine/core/random.h"
#include "engine/dtls/certificate.h"
#include "tests/soak/soak_control.h"

namespace {

using vorn::bench::Clock;
using vorn::bench::LoadPeer;
using vorn::soak::ControlConnection;
using vorn::soak::Notice;
using namespace std::chrono_literals;

// Frames each peer must receive to count as having media in a phase: audio comes at 50 and
// video at 30 frames/s, so this is a fraction of a second of both.
constexpr uint64_t MEDIA_FRAMES = 10;
// Silent peers waiting for the SFU to notice them, at most: each holds its connection's buffers
// in the SFU, so their number sets the peak of resident memory, which must be reached within
// the warm-up cycles however fast the machine runs them.
constexpr size_t MAX_SILENT = 6;
// An add_peer makes an RSA key on the SFU loop, which has taken over 5 s on a busy core.
constexpr auto STEP_LIMIT = std::chrono::milliseconds(30s);
// The SFU notices a silent peer after 10 s without consent; generous against a loaded machine.
constexpr auto SILENT_LIMIT = std::chrono::milliseconds(40s);
// Quiet time before resources are read, so that the last reaps and frees have happened.
constexpr auto SETTLE = std::chrono::milliseconds(1s);
constexpr double TOLERANCE = 1.05;

struct Resources {
  size_t fds = 0;
  size_t threads = 0;
  uint64_t rss_kb = 0;
};

std::string describe(const Resources& r) {
  return fmt::format("fds {} threads {} rss {} kB", r.fds, r.threads, r.rss_kb);
}

std::expected<Resources, std::string> read_resources(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path entry = fmt::format("/proc/{}", pid);
  Resources r;
  std::error_code error;
  for (auto it = fs::directory_iterator(entry / "fd", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++r.fds;
  for (auto it = fs::directory_iterator(entry / "task", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++r.threads;
  if (error) return std::unexpected(fmt::format("{}: {}", entry.string(), error.message()));
  std::ifstream status(entry / "status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    const size_t digits = line.find_first_of("0123456789");
    if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), r.rss_kb);
  }
  if (r.rss_kb == 0) return std::unexpected(fmt::format("no VmRSS in {}/status", entry.string()));
  return r;
}

// One key for every soak peer: a key costs up to a second, and what is judged is the SFU.
std::shared_ptr<const vorn::engine::dtls::Certificate> peer_certificate() {
  static auto certificate = [] {
    vorn::engine::OpensslRandom random;
    return std::make_shared<const vorn::engine::dtls::Certificate>(
        vorn::engine::dtls::Certificate::generate(random, vorn::engine::engine_defaults().unix_time()));
  }();
  return certificate;
}

// Every peer_connected is followed by a peer_left of the same room and peer: the keys where one
// is not, and the number of peer_connected.
std::pair<std::vector<std::string>, size_t> unmatched_connections(const std::vector<Notice>& notices) {
  std::map<std::string, int> open;
  size_t connected = 0;
  for (const Notice& n : notices) {
    const std::string key = n.room + "/" + n.peer;
    if (n.event == "peer_connected") {
      ++connected;
      ++open[key];
    } else if (n.event == "peer_left" && open[key] > 0) {
      --open[key];
    }
  }
  std::vector<std::string> unmatched;
  for (const auto& [key, count] : open)
    if (count > 0) unmatched.push_back(key);
  return {unmatched, connected};
}

class Soak {
 public:
  Soak(vorn::bench::ChildProcess& sfu, ControlConnection control) : sfu_(sfu), control_(std::move(control)) {}

  std::expected<void, std::string> run_cycle(int cycle) {
    const std::string room = fmt::format("c{}", cycle);
    const auto connected = [&](const char* peer) { return count("peer_connected", room, peer); };
    const auto left = [&](const char* peer) { return count("peer_left", room, peer); };

    auto ok = drive_until([&] { return silent_count() < MAX_SILENT; }, SILENT_LIMIT, "peer_left of a silent peer");
    if (!ok) return ok;
    auto vanishes = join(room, "vanishes");
    if (!vanishes) return std::unexpected(vanishes.error());
    auto first_twin = join(room, "twin");
    if (!first_twin) return std::unexpected(first_twin.error());
    Member& a = **vanishes;
    Member& b = **first_twin;
    ok = drive_until([&] { return connected("vanishes") == 1 && connected("twin") == 1; }, STEP_LIMIT,
                     fmt::format("peer_connected of {}/vanishes and {}/twin", room, room));
    if (!ok) return ok;
    if (ok = exchange(a, b, room + ": vanishes and the first twin"); !ok) return ok;

    auto second_twin = join(room, "twin");
    if (!second_twin) return std::unexpected(second_twin.error());
    Member& c = **second_twin;
    b.driven = false;
    ok = drive_until([&] { return left("twin") == 1 && connected("twin") == 2; }, STEP_LIMIT,
                     fmt::format("peer_left of the replaced {}/twin and peer_connected of its successor", room));
    if (!ok) return ok;
    if (ok = exchange(a, c, room + ": vanishes and the second twin"); !ok) return ok;

    silence(a);
    if (auto removed = request("remove_peer", room, "twin"); !removed) return std::unexpected(removed.error());
    ok = drive_until([&] { return left("twin") == 2; }, STEP_LIMIT,
                     fmt::format("peer_left of the removed {}/twin", room));
    if (!ok) return ok;
    std::erase_if(members_, [&](const auto& m) { return m.get() == &b || m.get() == &c; });
    if (!sfu_.running()) return std::unexpected("the SFU process ended");
    return {};
  }

  // Waits until every silent peer has its peer_left, lets the SFU settle, and reads its resources.
  std::expected<Resources, std::string> quiet_resources() {
    if (auto ok = drive_until([&] { return silent_count() == 0; }, SILENT_LIMIT, "peer_left of every silent peer"); !ok)
      return std::unexpected(ok.error());
    const auto until = Clock::now() + SETTLE;
    (void)drive_until([&] { return Clock::now() >= until; }, SETTLE + 1s, "settling");
    return read_resources(sfu_.pid());
  }

  std::expected<Resources, std::string> resources() const { return read_resources(sfu_.pid()); }
  size_t silent_count() const {
    return std::count_if(members_.begin(), members_.end(), [](const auto& m) { return m->silent; });
  }
  const std::vector<Notice>& notices() const { return control_.notices(); }
  // Time spent waiting for add_peer replies (the SFU makes a key for each).
  Clock::duration add_peer_time() const { return add_peer_time_; }

  // The rooms the SFU still lists (stats).
  std::expected<size_t, std::string> listed_rooms() {
    auto reply = request("stats");
    if (!reply) return std::unexpected(reply.error());
    const vorn::json::Value* rooms = reply->find("rooms");
    if (!rooms || !rooms->as_array()) return std::unexpected("a stats reply without rooms");
    return rooms->as_array()->size();
  }

  std::expected<void, std::string> shut_down() {
    auto reply = request("shutdown");
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

 private:
  struct Member {
    std::unique_ptr<LoadPeer> peer;
    std::string room;
    std::string name;
    bool driven = true;
    // Set once the peer stops answering; it is released when its key's peer_left count
    // reaches left_target.
    bool silent = false;
    size_t left_target = 0;
  };

  void silence(Member& m) {
    m.driven = false;
    m.silent = true;
    m.left_target = count("peer_left", m.room, m.name) + 1;
  }

  std::expected<Member*, std::string> join(const std::string& room, const std::string& name) {
    auto member = std::make_unique<Member>();
    member->peer = std::make_unique<LoadPeer>(next_index_++, true, peer_certificate());
    member->room = room;
    member->name = name;
    if (!member->peer->bind()) return std::unexpected(member->peer->error());
    auto offer = member->peer->make_offer();
    if (!offer) return std::unexpected(offer.error());
    const auto asked = Clock::now();
    auto reply = request("add_peer", room, name, *offer);
    if (!reply) return std::unexpected(reply.error());
    add_peer_time_ += Clock::now() - asked;
    const vorn::json::Value* answer = reply->find("answer");
    if (!answer || !answer->as_string())
      return std::unexpected(fmt::format("add_peer {}/{}: a reply without an answer", room, name));
    if (auto started = member->peer->start(*answer->as_string()); !started)
      return std::unexpected(fmt::format("{}/{}: {}", room, name, started.error()));
    member->peer->allow_publishing();
    members_.push_back(std::move(member));
    return members_.back().get();
  }

  // Both peers receive media from each other from now on.
  std::expected<void, std::string> exchange(const Member& one, const Member& other, const std::string& what) {
    const uint64_t one_from = one.peer->counters().frames_received.load();
    const uint64_t other_from = other.peer->counters().frames_received.load();
    return drive_until(
        [&] {
          return one.peer->counters().frames_received.load() >= one_from + MEDIA_FRAMES &&
                 other.peer->counters().frames_received.load() >= other_from + MEDIA_FRAMES;
        },
        STEP_LIMIT,
        fmt::format("{} frames each way between {} (received {} and {})", MEDIA_FRAMES, what,
                    one.peer->counters().frames_received.load() - one_from,
                    other.peer->counters().frames_received.load() - other_from));
  }

  // Sends a request and drives the peers until its reply; the reply when it says ok.
  std::expected<vorn::json::Value, std::string> request(std::string_view cmd, std::string_view room = {},
                                                        std::string_view peer = {}, std::string_view offer = {}) {
    auto id = control_.send(cmd, room, peer, offer);
    if (!id) return std::unexpected(id.error());
    std::optional<vorn::json::Value> reply;
    if (auto ok = drive_until([&] { return (reply = control_.take_reply(*id)).has_value(); }, STEP_LIMIT,
                              fmt::format("the reply to {} {}/{}", cmd, room, peer));
        !ok)
      return std::unexpected(ok.error());
    const vorn::json::Value* flag = reply->find("ok");
    if (!flag || flag->as_bool() != true) {
      const vorn::json::Value* error = reply->find("error");
      return std::unexpected(fmt::format("{} {}/{} refused: {}", cmd, room, peer,
                                         error && error->as_string() ? *error->as_string() : "no error text"));
    }
    return std::move(*reply);
  }

  size_t count(const std::string& event, const std::string& room, const std::string& peer) const {
    auto found = notice_counts_.find(std::tie(event, room, peer));
    return found == notice_counts_.end() ? 0 : found->second;
  }

  // Counts the notices that came since the last call.
  void count_notices() {
    const std::vector<Notice>& notices = control_.notices();
    for (; notices_counted_ < notices.size(); ++notices_counted_) {
      const Notice& n = notices[notices_counted_];
      ++notice_counts_[std::tuple(n.event, n.room, n.peer)];
    }
  }

  // Releases the silent peers whose peer_left has come.
  void release_silent() {
    std::erase_if(members_,
                  [&](const auto& m) { return m->silent && count("peer_left", m->room, m->name) >= m->left_target; });
  }

  // Drives the peers that still answer and reads the control connection until `done` holds.
  // `what` describes it for the failure when `limit` passes first.
  std::expected<void, std::string> drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                               const std::string& what) {
    const auto give_up = Clock::now() + limit;
    std::vector<pollfd> ready;
    std::vector<LoadPeer*> polled;
    for (;;) {
      release_silent();
      if (done()) return {};
      const Clock::time_point now = Clock::now();
      if (now > give_up) return std::unexpected(fmt::format("no {} within {} ms", what, limit.count()));
      ready.assign(1, pollfd{control_.fd(), POLLIN, 0});
      polled.clear();
      Clock::time_point wake = now + 20ms;
      for (const auto& m : members_) {
        if (!m->driven) continue;
        if (m->peer->counters().failed.load())
          return std::unexpected(fmt::format("peer {}/{} failed: {}", m->room, m->name, m->peer->error()));
        ready.push_back(pollfd{m->peer->fd(), POLLIN, 0});
        polled.push_back(m->peer.get());
        wake = std::min(wake, m->peer->next_wake());
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
      (void)::poll(ready.data(), ready.size(), static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (auto read = control_.read_available(); !read) return std::unexpected(read.error());
      count_notices();
      for (size_t i = 0; i < polled.size(); ++i)
        if (ready[i + 1].revents & POLLIN) polled[i]->receive();
      const Clock::time_point after = Clock::now();
      for (LoadPeer* peer : polled)
        if (peer->next_wake() <= after) peer->service(after);
    }
  }

  vorn::bench::ChildProcess& sfu_;
  ControlConnection control_;
  std::vector<std::unique_ptr<Member>> members_;
  // Notices by event, room and peer.
  std::map<std::tuple<std::string, std::string, std::string>, size_t, std::less<>> notice_counts_;
  size_t notices_counted_ = 0;
  uint16_t next_index_ = 0;
  Clock::duration add_peer_time_{};
};

struct Options {
  std::string build_dir;
  int cycles = 200;
  // Resident memory levels off by cycle 15 or so, once MAX_SILENT silent peers have been held.
  int warm_cycles = 30;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--build-dir") {
      options.build_dir = value;
    } else if (arg == "--cycles" || arg == "--warm-cycles") {
      int number = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (error != std::errc{} || end != value.data() + value.size() || number < 1) return std::nullopt;
      (arg == "--cycles" ? options.cycles : options.warm_cycles) = number;
    } else {
      return std::nullopt;
    }
  }
  if (options.build_dir.empty() || options.warm_cycles >= options.cycles) return std::nullopt;
  return options;
}

int fail(const std::string& reason, const vorn::bench::ChildProcess& sfu) {
  const std::string log = sfu.standard_error();
  constexpr size_t TAIL = 6000;
  std::fprintf(stderr, "engine_soak: FAILED: %s\n--- end of the SFU's log ---\n%s\n", reason.c_str(),
               log.size() > TAIL ? log.substr(log.size() - TAIL).c_str() : log.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: engine_soak --build-dir <dir> [--cycles <n>] [--warm-cycles <n> below cycles]\n");
    return 2;
  }
  const std::string socket_path = fmt::format("/tmp/vorn-soak-{}.sock", ::getpid());
  vorn::bench::ChildProcess sfu;
  if (!sfu.start({options->build_dir + "/vorn-webrtc-sfu", "--socket", socket_path, "--udp-ip", "127.0.0.1",
                  "--public-ip", "127.0.0.1"},
                 {"VORN_SFU_LOG=info", "VORN_SFU_LOG_STYLE=never"})) {
    std::fprintf(stderr, "engine_soak: cannot start %s/vorn-webrtc-sfu\n", options->build_dir.c_str());
    return 1;
  }
  if (!sfu.wait_for_line("vorn-webrtc-sfu ready", 15s)) return fail("the SFU did not get ready", sfu);
  auto control = ControlConnection::connect(socket_path);
  if (!control) return fail(control.error(), sfu);
  Soak soak(sfu, std::move(*control));

  const auto started = Clock::now();
  Resources warm;
  for (int cycle = 0; cycle < options->cycles; ++cycle) {
    const auto cycle_start = Clock::now();
    if (auto ok = soak.run_cycle(cycle); !ok) return fail(fmt::format("cycle {}: {}", cycle + 1, ok.error()), sfu);
    auto now = soak.resources();
    if (!now) return fail(now.error(), sfu);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cycle_start);
    fmt::print("cycle {}: {} ({} silent peers not yet left), {} ms\n", cycle + 1, describe(*now), soak.silent_count(),
               took.count());
    if (cycle + 1 == options->warm_cycles) {
      auto quiet = soak.quiet_resources();
      if (!quiet) return fail(quiet.error(), sfu);
      warm = *quiet;
      fmt::print("warm, after cycle {}: {}\n", cycle + 1, describe(warm));
    }
    std::fflush(stdout);
  }
  auto end = soak.quiet_resources();
  if (!end) return fail(end.error(), sfu);
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  auto rooms = soak.listed_rooms();
  if (!rooms) return fail(rooms.error(), sfu);
  const auto [unmatched, connected] = unmatched_connections(soak.notices());
  const std::string figures = fmt::format(
      "{} cycles in {:.0f} s ({:.0f} s waiting for add_peer), {} peer_connected; warm (after cycle {}): {}; end: {}",
      options->cycles, seconds, std::chrono::duration<double>(soak.add_peer_time()).count(), connected,
      options->warm_cycles, describe(warm), describe(*end));
  std::printf("%s\n", figures.c_str());

  std::vector<std::string> failures;
  // Each cycle connects three peers: vanishes and both twins.
  if (connected != static_cast<size_t>(3 * options->cycles))
    failures.push_back(fmt::format("{} peer_connected, expected {}", connected, 3 * options->cycles));
  for (const std::string& key : unmatched) failures.push_back("peer_connected without peer_left: " + key);
  if (*rooms != 0) failures.push_back(fmt::format("the SFU still lists {} rooms", *rooms));
  const struct {
    const char* name;
    uint64_t warm, end;
  } levels[] = {{"open descriptors", warm.fds, end->fds},
                {"threads", warm.threads, end->threads},
                {"resident memory (kB)", warm.rss_kb, end->rss_kb}};
  for (const auto& level : levels)
    if (static_cast<double>(level.end) > static_cast<double>(level.warm) * TOLERANCE)
      failures.push_back(fmt::format("{}: {} at the end against {} when warm", level.name, level.end, level.warm));
  if (auto ok = soak.shut_down(); !ok) failures.push_back("shutdown: " + ok.error());
  if (!failures.empty()) {
    std::string all;
    for (const std::string& f : failures) all += "\n  " + f;
    return fail(figures + all, sfu);
  }
  std::printf("engine_soak: passed\n");
  return 0;
}
