#pragma once
// usrsctp reads the wall clock (gettimeofday) for its RTT samples, for deciding which chunks
// are old enough to retransmit when its T3 timer fires, and for cookie lifetimes. Its timer
// list, though, moves only when SctpAssociation advances it with the caller's clock. Were a
// fake clock to run ahead of the wall clock, a retransmission timer would fire and find
// nothing old enough to resend, and the association would die without ever resending. This
// header therefore defines gettimeofday itself, following testing::fake_now(); the dynamic
// linker binds libusrsctp's reference to the executable's definition.
//
// libssl (and libcrypto) call the same gettimeofday: OpenSSL runs its DTLS retransmission
// timer on it, so DTLS on the fake clock retransmits when the fake time says so.
//
// Include it in exactly one source file of each test program that drives SctpAssociations
// or DTLS on testing::fake_now().
#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "engine/sctp/fake_clock.h"

namespace vorn::engine::sctp::testing {

// How far the wall clock has been stepped against the fake monotonic clock (as NTP might step
// it); zero unless a test sets it, and such a test puts it back.
inline std::chrono::nanoseconds& wall_clock_step() {
  static std::chrono::nanoseconds step{};
  return step;
}

// The fake clock's start is pinned to the real wall time at first use.
inline std::chrono::nanoseconds fake_wall_time() {
  static const std::chrono::nanoseconds real_start = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }();
  static const Instant fake_start = fake_now();
  return real_start + std::chrono::duration_cast<std::chrono::nanoseconds>(fake_now() - fake_start) +
         wall_clock_step();
}

}  // namespace vorn::engine::sctp::testing

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  using namespace std::chrono;
  const auto wall = vorn::engine::sctp::testing::fake_wall_time();
  const auto micros = duration_cast<microseconds>(wall).count();
  tv->tv_sec = static_cast<time_t>(micros / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return 0;
}
