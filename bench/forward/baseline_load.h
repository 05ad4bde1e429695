#pragma once
// The baseline run of one point: generator peers on loopback sockets publish SRTP-protected
// media to baseline_forwarder, which sends every packet on to every other peer; the peers
// unprotect what arrives and time it by its stamp.
#include "bench/forward/point.h"

namespace vorn::bench {

RunResult run_baseline(const Point& point, const RunOptions& options);

}  // namespace vorn::bench
