#pragma once
// The single-threaded heart of the media plane. Owns the media socket and every client.
#include <chrono>
#include <cstddef>

#include "sfu/state.h"

namespace vorn::sfu {

inline constexpr auto MAX_WAIT = std::chrono::milliseconds(100);
inline constexpr auto MIN_WAIT = std::chrono::milliseconds(1);
inline constexpr size_t RECV_BUFFER_LEN = 2000;

// Returns after a shutdown command was answered, or when every command sender is gone.
// A receive failure on the media socket other than a time-out ends the process abnormally
// (common::abnormal_end), after the state has been released.
void run_sfu_loop(SfuState state);

}  // namespace vorn::sfu
