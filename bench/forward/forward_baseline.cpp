// The physical limit of forwarding alone: runs baseline_forwarder at each point of the matrix
// and prints what it forwards per second and the CPU it spends per 1,000 forwarded packets.
//
//   forward_baseline [--points room:2,fanout:10,...] [--runs 3] [--seconds 10] [--warmup 2]
//                    [--profile gcm|cm] [--lean] [--build-dir build]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/forward/baseline_load.h"
#include "bench/forward/table.h"

using namespace vorn::bench;

int main(int argc, char** argv) {
  const std::optional<CommandLine> line = parse_command_line(argc, argv, "forward_baseline", {Flag::Profile, Flag::Lean});
  if (!line) return 2;
  const std::vector<Point>& points = line->points;
  const RunOptions& options = line->options;
  const int runs = line->runs;

  std::printf("baseline forwarder: %s, %s, %d run(s) of %.1f s per point; median [min-max]\n",
              std::string(to_string(options.profile)).c_str(),
              options.lean ? "receive and send only" : "the SFU loop's system calls", runs,
              static_cast<double>(options.measure.count()) / 1000.0);
  const Table table({{"forwarded pkt/s", &RunResult::forwarded_per_second, 0},
                     {"CPU ms/1000 pkt", &RunResult::cpu_ms_per_1000, 2},
                     {"delay p50 ms", &RunResult::delay_p50_ms, 2},
                     {"delay p99 ms", &RunResult::delay_p99_ms, 2},
                     {"loss %", &RunResult::loss_percent, 2}});
  table.print_heading();
  bool all_ok = true;
  for (const Point& point : points) {
    std::vector<RunResult> results;
    for (int r = 0; r < runs; ++r) results.push_back(run_baseline(point, options));
    for (const RunResult& r : results) all_ok = all_ok && r.ok;
    table.print_row(point, results);
  }
  return all_ok ? 0 : 1;
}
