/*
 * Reads the CPU time and memory of a process from /proc, runs a child process while collecting its
 * standard error, and condenses delays and repeated runs into figures. A ChildProcess is started,
 * watched through wait_for_line and ended by stop; a detached thread fills the text that
 * wait_for_line searches, under a mutex both share. DelayHistogram gives the quantiles of one run,
 * and Spread reduces the values of several runs to minimum, median and maximum.
 */
#include "bench/forward/measure.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/forward/media_model.h"

extern char** environ;

namespace vorn::bench {

std::optional<std::chrono::microseconds> process_cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks: fields count from the last ')'.
  const size_t close = text.rfind(')');
  // A process that is gone leaves the text empty, which ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields 3 (state) to 13 come first; 14 is utime and 15 stime.
  for (int i = 3; i <= 13; ++i) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Ticks to microseconds: at 100 ticks per second, 250 ticks are 2,500,000 µs.
  return std::chrono::microseconds((utime + stime) * 1'000'000ULL / static_cast<unsigned long long>(ticks_per_second));
}

std::optional<uint64_t> process_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    // The value is given in kB; stoull skips the blanks before it and stops at the unit.
    return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Owned jointly with the reader thread, which is detached and may outlive the ChildProcess.
struct ChildProcess::Shared {
  std::mutex mutex;
  std::string err;
  bool closed = false;
};

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(std::chrono::milliseconds(500));
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it the write end as
  // standard error, without that flag.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, as a growing vector would move its strings and
  // leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // No PATH search is made: argv[0] must be the path of the program.
  const int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  // The parent's write end has to be closed as well, or the reader would never see end of file
  // after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(err_pipe[0]);
    pid_ = -1;
    return false;
  }
  // From here on the reader thread closes this descriptor.
  err_fd_ = err_pipe[0];
  shared_ = std::make_shared<Shared>();
  // A thread keeps the pipe empty, so a chatty child never blocks on its log.
  std::thread([fd = err_fd_, shared = shared_] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(shared->mutex);
      if (n <= 0) {
        shared->closed = true;
        ::close(fd);
        return;
      }
      // Keeps about the first 1 MiB; later output is still read but dropped, so wait_for_line
      // cannot find it.
      if (shared->err.size() < (1u << 20)) shared->err.append(buf, static_cast<size_t>(n));
    }
  }).detach();
  return true;
}

// Searches from the start of the collected text each time, so a line written before the call is
// found too, and the needle must tell it from earlier ones. Needs a successful start().
std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      std::istringstream lines(shared_->err);
      for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos) return line;
      // Tested after the search, so that the last words of a child that has just exited are still
      // found.
      if (shared_->closed) return std::nullopt;
    }
    if (Clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::standard_error() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->err;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Asks with SIGTERM, polls for `grace`, then kills. Returns the exit code, or -1 if there was no
// child or a signal ended it.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto give_up = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Makes a second stop(), or the destructor, do nothing.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DelayHistogram::add(int64_t delay_ns) {
  // Negative delays go into the first bucket, and those beyond the range into the last.
  const int64_t bucket = std::clamp<int64_t>(delay_ns / STEP_NS, 0, BUCKETS - 1);
  ++buckets_[static_cast<size_t>(bucket)];
  ++count_;
}

void DelayHistogram::merge(const DelayHistogram& other) {
  for (size_t i = 0; i < BUCKETS; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

// Walks up to the bucket holding the ranked sample and returns its upper edge: for five samples
// the 0.5 quantile has rank 3. The last bucket has no upper bound, so a rank that falls there
// gives infinity.
double DelayHistogram::quantile_ms(double q) const {
  if (count_ == 0) return NAN;
  const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  uint64_t seen = 0;
  for (size_t i = 0; i + 1 < BUCKETS; ++i) {
    seen += buckets_[i];
    // A rank of at least 1 keeps q = 0 from stopping at an empty first bucket.
    if (seen >= std::max<uint64_t>(rank, 1)) return static_cast<double>((i + 1) * STEP_NS) / 1e6;
  }
  return std::numeric_limits<double>::infinity();
}

void DelayHistogram::clear() {
  std::fill(buckets_.begin(), buckets_.end(), 0);
  count_ = 0;
}

Spread Spread::of(std::vector<double> values) {
  // Runs without a figure are left out; NaN would also break the ordering that sort needs.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // With an even count this is the upper of the two middle values: the third of four.
  return {values.front(), values[values.size() / 2], values.back()};
}

namespace {

std::string figure_text(double value, int decimals) {
  // Infinity stands for a delay beyond the histogram, so it is printed as greater than its range.
  if (std::isinf(value)) return fmt::format(">{:.0f}", DelayHistogram::RANGE_MS);
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace

std::string Spread::text(int decimals) const {
  if (!median) return "-";
  if (*min == *max) return figure_text(*median, decimals);
  return fmt::format("{} [{}-{}]", figure_text(*median, decimals), figure_text(*min, decimals),
                     figure_text(*max, decimals));
}

}  // namespace vorn::bench
