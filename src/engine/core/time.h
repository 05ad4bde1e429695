#pragma once
// The engine's notion of time. Callers pass the monotonic time in; nothing in the engine
// reads a clock, so tests drive it with a fake one.
#include <chrono>

namespace vorn::engine {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

}  // namespace vorn::engine
