#pragma once
// The fake monotonic clock of the SCTP tests. usrsctp's timer list is shared by the whole
// process, so every test continues one clock that never goes back.
#include <chrono>

#include "engine/core/time.h"

namespace vorn::engine::sctp::testing {

inline Instant& fake_now() {
  static Instant now = Instant{} + std::chrono::hours(1);
  return now;
}

}  // namespace vorn::engine::sctp::testing
