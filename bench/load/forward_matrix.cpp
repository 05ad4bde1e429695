// The whole forwarding benchmark in one invocation: for every point of the matrix, runs the
// baseline forwarder and the SFU in turn (three times each by default) and prints one table
// with the SFU's figures beside the baseline's, the ratio of their CPU per forwarded packet
// taken within each pair of runs, and the targets checked. With --saturation it then grows a
// room until the SFU loses packets, to show where it saturates and how it degrades beyond.
//
//   forward_matrix [--points room:2,fanout:10,...] [--runs 3] [--seconds 10] [--warmup 2]
//                  [--saturation] [--no-matrix] [--build-dir build]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/forward/baseline_load.h"
#include "bench/forward/measure.h"
#include "bench/forward/table.h"
#include "bench/load/send_buffers.h"
#include "bench/load/sfu_load.h"

using namespace vorn::bench;

namespace {

// Rooms grow by this many peers per step of the saturation sweep, from the first size.
constexpr size_t SWEEP_FIRST = 4;
constexpr size_t SWEEP_STEP = 2;
constexpr size_t SWEEP_LAST = 40;
// Loss at or above this, in percent, counts as saturated; the sweep goes two steps beyond.
constexpr double SATURATED_LOSS = 0.1;
constexpr int STEPS_BEYOND = 2;
constexpr double PING_LIMIT_MS = 100;

struct PointRuns {
  Point point;
  std::vector<RunResult> sfu;  // each with the baseline's figures of its pair filled in
  std::vector<RunResult> baseline;
};

PointRuns run_point(const Point& point, const RunOptions& options, int runs) {
  PointRuns out{point, {}, {}};
  for (int r = 0; r < runs; ++r) {
    RunResult base = run_baseline(point, options);
    RunResult sfu = run_sfu(point, options);
    sfu.baseline_cpu_ms_per_1000 = base.cpu_ms_per_1000;
    sfu.cpu_ratio = sfu.cpu_ms_per_1000 / base.cpu_ms_per_1000;
    out.baseline.push_back(std::move(base));
    out.sfu.push_back(std::move(sfu));
  }
  return out;
}

std::vector<double> figures(const std::vector<RunResult>& runs, double RunResult::*figure) {
  std::vector<double> values;
  for (const RunResult& r : runs) values.push_back(r.*figure);
  return values;
}

std::optional<double> median(const std::vector<RunResult>& runs, double RunResult::*figure) {
  return Spread::of(figures(runs, figure)).median;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The largest median of `figure` over the points, with the point's name.
std::optional<std::pair<std::string, double>> largest_median(const std::vector<PointRuns>& all,
                                                             double RunResult::*figure) {
  std::optional<std::pair<std::string, double>> largest;
  for (const PointRuns& p : all)
    if (auto m = median(p.sfu, figure); m && (!largest || *m > largest->second)) largest.emplace(p.point.name(), *m);
  return largest;
}

// Resident memory per peer at one point, and the share of the send buffers in it: medians over
// the runs, the part beyond the send buffers taken within each run.
struct MemoryShare {
  std::string point;
  double per_peer = 0;
  double send_buffers = 0;
  double beyond = 0;
};

std::optional<MemoryShare> largest_beyond(const std::vector<PointRuns>& all, double RunResult::*per_peer,
                                          double RunResult::*send_buffers) {
  std::optional<MemoryShare> largest;
  for (const PointRuns& p : all) {
    std::vector<double> beyond;
    for (const RunResult& r : p.sfu) beyond.push_back(r.*per_peer - r.*send_buffers);
    const auto median_beyond = Spread::of(beyond).median;
    if (!median_beyond || (largest && largest->beyond >= *median_beyond)) continue;
    largest = MemoryShare{p.point.name(), *median(p.sfu, per_peer), *median(p.sfu, send_buffers), *median_beyond};
  }
  return largest;
}

// The targets that one table can tell, each on a line of its own.
void print_targets(const std::vector<PointRuns>& all) {
  std::puts("");
  std::optional<double> worst_ratio;
  for (const PointRuns& p : all)
    for (double ratio : figures(p.sfu, &RunResult::cpu_ratio))
      if (!std::isnan(ratio)) worst_ratio = std::max(worst_ratio.value_or(ratio), ratio);
  if (worst_ratio)
    std::printf("CPU per forwarded packet at most 1.5x the baseline's at every point: %s (worst ratio %.2f)\n",
                verdict(*worst_ratio <= 1.5), *worst_ratio);
  else
    std::puts("CPU per forwarded packet at most 1.5x the baseline's: not measured (nothing forwarded)");

  std::optional<double> at10, at300;
  for (const PointRuns& p : all) {
    if (p.point.shape != Point::Shape::Fanout) continue;
    if (p.point.size == 10) at10 = median(p.sfu, &RunResult::cpu_ms_per_1000);
    if (p.point.size == 300) at300 = median(p.sfu, &RunResult::cpu_ms_per_1000);
  }
  if (at10 && at300)
    std::printf("CPU per forwarded packet at 300 subscribers within 1.3x of that at 10: %s (%.2fx)\n",
                verdict(*at300 <= 1.3 * *at10), *at300 / *at10);
  else
    std::puts("CPU per forwarded packet at 300 subscribers against 10: not measured");

  // The target is on idle peers; with media flowing the send buffers fill, and the rest is shown beside.
  if (auto idle = largest_beyond(all, &RunResult::idle_rss_per_peer_kib, &RunResult::idle_send_buffers_kib))
    std::printf("Resident memory per connected idle peer under 1 MiB beyond the engine's send buffers: %s (largest at "
                "%s: per idle peer %.0f KiB, of which send buffers %.0f KiB, beyond them %.0f KiB)\n",
                verdict(idle->beyond < 1024), idle->point.c_str(), idle->per_peer, idle->send_buffers, idle->beyond);
  else
    std::puts("Resident memory per connected idle peer beyond the engine's send buffers: not measured");
  if (auto running = largest_beyond(all, &RunResult::rss_per_peer_kib, &RunResult::send_buffers_kib))
    std::printf("  with media flowing, no target: largest at %s: per peer %.0f KiB, of which send buffers %.0f KiB "
                "(slots filled), beyond them %.0f KiB\n",
                running->point.c_str(), running->per_peer, running->send_buffers, running->beyond);

  // The issue asks for the stall to be shown, not bounded: every add_peer generates its key on
  // the loop's thread, by design.
  const auto stall = largest_median(all, &RunResult::add_peer_stall_ms);
  const auto lost = largest_median(all, &RunResult::add_peer_lost);
  if (stall && lost && lost->second > 0)
    std::printf("add_peer stall, no target (a fresh RSA-2048 key per add_peer, generated on the SFU loop's thread): "
                "up to %.0f ms (%s), up to %.0f packets lost in it (%s)\n",
                stall->second, stall->first.c_str(), lost->second, lost->first.c_str());
  else if (stall && lost)
    std::printf("add_peer stall, no target (a fresh RSA-2048 key per add_peer, generated on the SFU loop's thread): "
                "up to %.0f ms (%s), no packet lost in it\n",
                stall->second, stall->first.c_str());
  else
    std::puts("add_peer stall, no target: not measured");
}

void print_sweep(const RunOptions& options) {
  std::puts("");
  std::puts("Saturation: rooms grow until the SFU loses packets (one run per size)");
  const Table table({{"SFU pkt/s", &RunResult::forwarded_per_second, 0},
                     {"SFU loss %", &RunResult::loss_percent, 2},
                     {"SFU p99 ms", &RunResult::delay_p99_ms, 2},
                     {"ping ms", &RunResult::ping_ms, 2},
                     {"baseline CPU ms/1000", &RunResult::baseline_cpu_ms_per_1000, 2},
                     {"ratio", &RunResult::cpu_ratio, 2}});
  table.print_heading();
  std::optional<double> highest_clean_rate;
  size_t highest_clean_room = 0;
  int beyond = 0;
  bool pings_ok = true;
  for (size_t size = SWEEP_FIRST; size <= SWEEP_LAST && beyond < STEPS_BEYOND; size += SWEEP_STEP) {
    const Point point{Point::Shape::Room, size};
    PointRuns p = run_point(point, options, 1);
    table.print_row(point, p.sfu);
    const RunResult& r = p.sfu.front();
    if (std::isnan(r.loss_percent)) {
      std::puts("  nothing forwarded: no saturation to find");
      return;
    }
    if (!std::isnan(r.ping_ms) && r.ping_ms > PING_LIMIT_MS) pings_ok = false;
    if (std::isnan(r.ping_ms)) pings_ok = false;
    if (r.loss_percent < SATURATED_LOSS && beyond == 0) {
      highest_clean_rate = r.forwarded_per_second;
      highest_clean_room = size;
    } else {
      ++beyond;
    }
  }
  if (highest_clean_rate)
    std::printf("Highest forwarded rate with loss under %.1f%%: %.0f packets/s (room of %zu)\n", SATURATED_LOSS,
                *highest_clean_rate, highest_clean_room);
  else
    std::printf("Loss already at a room of %zu\n", SWEEP_FIRST);
  std::printf("Ping on the control socket answered within %.0f ms at every size: %s\n", PING_LIMIT_MS,
              pings_ok ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<CommandLine> line =
      parse_command_line(argc, argv, "forward_matrix", {Flag::Saturation, Flag::NoMatrix});
  if (!line) return 2;
  const std::vector<Point>& points = line->points;
  const RunOptions& options = line->options;
  const int runs = line->runs;
  const bool matrix = line->matrix, saturation = line->saturation;

  bool all_ok = true;
  if (matrix) {
    std::printf("Forwarding: %s, %d run(s) of %.1f s per point, baseline then SFU; median [min-max]\n",
                std::string(to_string(options.profile)).c_str(), runs,
                static_cast<double>(options.measure.count()) / 1000.0);
    std::puts("CPU: getrusage (baseline), /proc/<pid>/stat (SFU).");
    std::puts("Delay: the SFU's Opus packets, from the stamp written at sending to arrival at a peer.");
    std::puts("Memory: the SFU's resident memory per peer, grown since the first peer connected: idle (every peer");
    std::puts("connected, every track offered, no media yet) and with media flowing, each with its send buffers' share.");
    std::puts(describe(send_buffer_cost()).c_str());
    std::puts(STALL_LEGEND);
    const Table table({{"SFU pkt/s", &RunResult::forwarded_per_second, 0},
                       {"SFU CPU ms/1000", &RunResult::cpu_ms_per_1000, 2},
                       {"baseline CPU ms/1000", &RunResult::baseline_cpu_ms_per_1000, 2},
                       {"ratio", &RunResult::cpu_ratio, 2},
                       {"p50 ms", &RunResult::delay_p50_ms, 2},
                       {"p99 ms", &RunResult::delay_p99_ms, 2},
                       {"loss %", &RunResult::loss_percent, 2},
                       {"idle RSS KiB/peer", &RunResult::idle_rss_per_peer_kib, 0},
                       {"idle send bufs KiB", &RunResult::idle_send_buffers_kib, 0},
                       {"RSS KiB/peer", &RunResult::rss_per_peer_kib, 0},
                       {"send bufs KiB/peer", &RunResult::send_buffers_kib, 0},
                       {"add_peer stall ms", &RunResult::add_peer_stall_ms, 0},
                       {"pkts lost in stall", &RunResult::add_peer_lost, 0}});
    table.print_heading();
    std::vector<PointRuns> all;
    for (const Point& point : points) {
      all.push_back(run_point(point, options, runs));
      table.print_row(point, all.back().sfu);
      for (const RunResult& r : all.back().sfu) all_ok = all_ok && r.ok;
      for (const RunResult& r : all.back().baseline) {
        all_ok = all_ok && r.ok;
        if (!r.note.empty()) std::printf("  (%s baseline: %s)\n", point.name().c_str(), r.note.c_str());
      }
    }
    print_targets(all);
  }
  if (saturation) print_sweep(options);
  return all_ok ? 0 : 1;
}
