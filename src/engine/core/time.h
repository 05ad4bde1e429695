#pragma once
// The engine's notion of time. Callers pass the monotonic time in and the engine's own code
// reads no clock (certificate dates come from the configuration's unix_time function), so
// tests drive it with a fake one.
//
// The libraries under it read clocks of their own (measured on OpenSSL 3.0 and usrsctp 0.9.5):
// - libssl: gettimeofday for the DTLS retransmission timer, time() for session timestamps;
// - libcrypto: time() when it seeds its random generator and when it checks a certificate's
//   dates (our verify callback accepts any certificate; the fingerprint decides);
// - usrsctp: gettimeofday for RTT samples, retransmission ages and cookie lifetimes.
// Where a timer depends on one of them, the engine converts once at the boundary (deadline =
// the caller's now + the time the library says is left). Tests that run libssl or usrsctp on
// a fake clock define gettimeofday to follow it (tests/engine/sctp/fake_wall_clock.h).
#include <chrono>

namespace vorn::engine {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

}  // namespace vorn::engine
