// This program's definition of gettimeofday lives here; see fake_wall_clock.h.
#include "engine/sctp/fake_wall_clock.h"

#include <gtest/gtest.h>

namespace vorn::engine::sctp {
namespace {

TEST(FakeWallClock, FollowsTheFakeClock) {
  timeval before{};
  gettimeofday(&before, nullptr);
  testing::fake_now() += std::chrono::seconds(5);
  timeval after{};
  gettimeofday(&after, nullptr);
  const long long elapsed_us =
      (after.tv_sec - before.tv_sec) * 1000000LL + (after.tv_usec - before.tv_usec);
  EXPECT_EQ(elapsed_us, 5000000);
}

}  // namespace
}  // namespace vorn::engine::sctp
