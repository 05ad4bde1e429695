#pragma once
// What the forwarding benchmarks measure and how: CPU time of another process from
// /proc/<pid>/stat (clock ticks, so a point runs long enough for them to add up), its resident
// memory, delays in a histogram, and the spread of three runs.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::bench {

// User plus system CPU time of every thread of `pid`, from /proc/<pid>/stat.
std::optional<std::chrono::microseconds> process_cpu_time(pid_t pid);
// VmRSS of `pid` in bytes, from /proc/<pid>/status.
std::optional<uint64_t> process_rss(pid_t pid);

// A child process with its standard error in a pipe that a thread drains into a buffer.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  // argv[0] is the path of the program.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  pid_t pid() const { return pid_; }
  // Waits up to `limit` for a line of standard error containing `needle`.
  std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds limit);
  std::string standard_error() const;
  // SIGTERM, then SIGKILL after `grace`; the exit status, or -1 after a signal.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  bool running();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Delays from 0 to 1 s in 10 µs steps, and one bucket beyond. Updated by one thread.
class DelayHistogram {
 public:
  static constexpr int64_t STEP_NS = 10'000;
  static constexpr size_t BUCKETS = 100'001;
  // The upper edge of the last bucket that measures; what lies beyond is only known to be more.
  static constexpr double RANGE_MS = static_cast<double>((BUCKETS - 1) * STEP_NS) / 1e6;
  void add(int64_t delay_ns);
  void merge(const DelayHistogram& other);
  uint64_t count() const { return count_; }
  // Milliseconds at quantile q (0..1): the upper edge of the bucket that holds it; infinity
  // when it lies beyond RANGE_MS, which Spread prints as ">1000".
  double quantile_ms(double q) const;
  void clear();

 private:
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(BUCKETS, 0);
  uint64_t count_ = 0;
};

// Minimum, median and maximum of the runs of one figure; empty when no run measured it.
struct Spread {
  std::optional<double> min, median, max;
  static Spread of(std::vector<double> values);
  // "4.21 [4.10-4.35]", or "-" when empty. Only a delay beyond the histogram is infinite: it
  // prints as ">1000", a lower bound in milliseconds, so the range's edge never passes for a figure.
  std::string text(int decimals) const;
};

}  // namespace vorn::bench
