#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/panic.h"

namespace vorn::common {
namespace {

struct StackCase {
  const char* text;
  std::optional<size_t> expected;
};

TEST(ThreadStackSize, ParsesDecimalByteCounts) {
  const StackCase cases[] = {
      {"4194304", 4194304},
      {"+65536", 65536},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1024", std::nullopt},
      {"1024 ", std::nullopt},
      {"1k", std::nullopt},
      {"0x1000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const StackCase& c : cases) EXPECT_EQ(parse_stack_size(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(parse_stack_size(nullptr), std::nullopt);
}

TEST(SpawnThread, RunsTheBodyAndJoins) {
  std::atomic<int> ran{0};
  auto thread = spawn_thread([&] { ran = 1; });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->joinable());
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(ran, 1);
}

TEST(SpawnThread, TheStackHasTheProcessSize) {
  size_t stack = 0;
  auto thread = spawn_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread);
  thread->join();
  // glibc may hand out a larger cached stack of an ended thread, never a smaller one.
  EXPECT_GE(stack, thread_stack_size());
}

TEST(SpawnThread, AnAbnormalEndEndsOnlyThatThreadAndIsReported) {
  auto held = std::make_shared<int>(1);
  ::testing::internal::CaptureStderr();
  auto thread = spawn_thread([held] { abnormal_end("stopped on purpose"); });
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->join());
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, "thread '<unnamed>' ended abnormally: stopped on purpose\n");
  EXPECT_EQ(held.use_count(), 1) << "what the body held is released";
}

TEST(SpawnThread, ADetachedThreadRunsOn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    auto thread = spawn_thread([done] { done->set_value(); });
    ASSERT_TRUE(thread);
    thread->detach();
    EXPECT_FALSE(thread->joinable());
  }
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace vorn::common
