#pragma once
// Threads of the process besides the main one. Each is unnamed and gets the process's thread
// stack size. An abnormal end (common::AbnormalEnd, or any other escaping exception) inside the
// body is reported on standard error and ends only that thread; everything the body held has
// been released by then.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace vorn::common {

// 2 MiB, unless VORN_SFU_MIN_STACK holds a decimal size in bytes. Read once per process; a
// value that does not parse means 2 MiB.
size_t thread_stack_size();

// Parses a VORN_SFU_MIN_STACK value; none when it is unusable.
std::optional<size_t> parse_stack_size(const char* text);

inline constexpr size_t DEFAULT_THREAD_STACK_SIZE = 2 * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread that was neither joined nor detached.
  ~Thread();

  bool joinable() const { return joinable_; }
  // Waits for the thread to end. True when its body returned, false when it ended abnormally.
  bool join();
  // Lets the thread run on alone; its resources go when it ends.
  void detach();

 private:
  friend std::expected<Thread, int> spawn_thread(std::move_only_function<void()> body);

 public:
  // Shared with the running thread; private to thread.cpp.
  struct Outcome;

 private:
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<Outcome> outcome_;
};

// Starts a thread running `body`. On failure, the error number of the system (EAGAIN when the
// process is out of threads); `body` has then been destroyed, releasing what it captured.
std::expected<Thread, int> spawn_thread(std::move_only_function<void()> body);

}  // namespace vorn::common
