#include "common/thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "common/panic.h"

namespace vorn::common {

struct Thread::Outcome {
  std::atomic<bool> ended_normally{false};
};

namespace {

struct Start {
  std::move_only_function<void()> body;
  std::shared_ptr<Thread::Outcome> outcome;
};

size_t usable_stack_size(size_t wanted) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const long min = ::sysconf(_SC_THREAD_STACK_MIN);
  size_t size = std::max(wanted, min > 0 ? static_cast<size_t>(min) : size_t{16384});
  if (page > 0) {
    const size_t p = static_cast<size_t>(page);
    if (size > std::numeric_limits<size_t>::max() - p) return size - size % p;
    size = (size + p - 1) / p * p;
  }
  return size;
}

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  try {
    start->body();
    start->outcome->ended_normally = true;
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit unwinding: not ours to stop
  } catch (const AbnormalEnd& e) {
    report_abnormal_end(nullptr, e.what());
  } catch (const std::exception& e) {
    report_abnormal_end(nullptr, e.what());
  } catch (...) {
    report_abnormal_end(nullptr, "unknown exception");
  }
  // What the body captured is released before a joiner can see the thread as ended.
  start.reset();
  return nullptr;
}

}  // namespace

std::optional<size_t> parse_stack_size(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  size_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

size_t thread_stack_size() {
  static const size_t size = parse_stack_size(std::getenv("VORN_SFU_MIN_STACK")).value_or(DEFAULT_THREAD_STACK_SIZE);
  return size;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), outcome_(std::move(other.outcome_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Thread::~Thread() { detach(); }

bool Thread::join() {
  if (!joinable_) return false;
  joinable_ = false;
  ::pthread_join(handle_, nullptr);
  return outcome_->ended_normally.load();
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(handle_);
}

std::expected<Thread, int> spawn_thread(std::move_only_function<void()> body) {
  auto outcome = std::make_shared<Thread::Outcome>();
  auto start = std::make_unique<Start>(Start{std::move(body), outcome});

  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return std::unexpected(e);
  int e = ::pthread_attr_setstacksize(&attr, usable_stack_size(thread_stack_size()));
  if (e == 0) {
    pthread_t handle;
    e = ::pthread_create(&handle, &attr, &thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (e != 0) return std::unexpected(e);
    start.release();  // now owned by the thread
    Thread thread;
    thread.handle_ = handle;
    thread.joinable_ = true;
    thread.outcome_ = std::move(outcome);
    return thread;
  }
  ::pthread_attr_destroy(&attr);
  return std::unexpected(e);
}

}  // namespace vorn::common
