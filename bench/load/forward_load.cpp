// The load generator alone: runs the SFU at each point of the matrix and prints what arrives.
//
//   forward_load [--points room:2,fanout:10,...] [--runs 3] [--seconds 10] [--warmup 2]
//                [--build-dir build]
//
// Exits 1 when a run saw no media arrive (or a peer failed), so that a smoke test can rest on it.
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/forward/table.h"
#include "bench/load/send_buffers.h"
#include "bench/load/sfu_load.h"

using namespace vorn::bench;

int main(int argc, char** argv) {
  const std::optional<CommandLine> line = parse_command_line(argc, argv, "forward_load", {});
  if (!line) return 2;
  const std::vector<Point>& points = line->points;
  const RunOptions& options = line->options;
  const int runs = line->runs;

  std::printf("SFU under load: %d run(s) of %.1f s per point; median [min-max]\n", runs,
              static_cast<double>(options.measure.count()) / 1000.0);
  std::puts(describe(send_buffer_cost()).c_str());
  std::puts(STALL_LEGEND);
  const Table table({{"forwarded pkt/s", &RunResult::forwarded_per_second, 0},
                     {"CPU ms/1000 pkt", &RunResult::cpu_ms_per_1000, 2},
                     {"delay p50 ms", &RunResult::delay_p50_ms, 2},
                     {"delay p99 ms", &RunResult::delay_p99_ms, 2},
                     {"loss %", &RunResult::loss_percent, 2},
                     {"frames whole %", &RunResult::frames_complete, 1},
                     {"idle RSS KiB/peer", &RunResult::idle_rss_per_peer_kib, 0},
                     {"idle send bufs KiB", &RunResult::idle_send_buffers_kib, 0},
                     {"RSS KiB/peer", &RunResult::rss_per_peer_kib, 0},
                     {"send bufs KiB/peer", &RunResult::send_buffers_kib, 0},
                     {"add_peer stall ms", &RunResult::add_peer_stall_ms, 0},
                     {"pkts lost in stall", &RunResult::add_peer_lost, 0},
                     {"ping ms", &RunResult::ping_ms, 2},
                     {"connected", &RunResult::peers_connected, 0},
                     {"offers answered", &RunResult::offers_answered, 0}});
  table.print_heading();
  bool all_ok = true;
  for (const Point& point : points) {
    std::vector<RunResult> results;
    for (int r = 0; r < runs; ++r) results.push_back(run_sfu(point, options));
    for (const RunResult& r : results) all_ok = all_ok && r.ok;
    table.print_row(point, results);
  }
  return all_ok ? 0 : 1;
}
