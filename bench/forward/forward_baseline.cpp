// The physical limit of forwarding alone: runs baseline_forwarder at each point of the matrix
// and prints what it forwards per second and the CPU it spends per 1,000 forwarded packets.
//
//   forward_baseline [--points room:2,fanout:10,...] [--runs 3] [--seconds 10] [--warmup 2]
//                    [--profile gcm|cm] [--lean] [--build-dir build]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/forward/baseline_load.h"
#include "bench/forward/table.h"

using namespace vorn::bench;

int main(int argc, char** argv) {
  std::vector<Point> points = default_matrix();
  RunOptions options;
  options.binary_dir = "build";
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--points" && has_value) {
      auto parsed = parse_points(argv[++i]);
      if (!parsed) {
        std::fprintf(stderr, "bad --points: %s\n", argv[i]);
        return 2;
      }
      points = std::move(*parsed);
    } else if (arg == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && has_value) {
      options.measure = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (arg == "--warmup" && has_value) {
      options.warmup = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (arg == "--profile" && has_value) {
      options.profile = std::string_view(argv[++i]) == "cm" ? vorn::engine::srtp::SrtpProfile::Aes128CmHmacSha1_80
                                                            : vorn::engine::srtp::SrtpProfile::AeadAes128Gcm;
    } else if (arg == "--lean") {
      options.lean = true;
    } else if (arg == "--build-dir" && has_value) {
      options.binary_dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: forward_baseline [--points room:N,fanout:N,...] [--runs N] [--seconds S] [--warmup S]\n"
                   "                        [--profile gcm|cm] [--lean] [--build-dir DIR]\n");
      return 2;
    }
  }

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
