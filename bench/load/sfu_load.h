#pragma once
// The SFU run of one point: starts build/vorn-webrtc-sfu on loopback with a control socket of
// its own, connects the point's peers through add_peer (each an engine connection of the
// offering side, see load_peer.h), lets them publish for the warm-up and the measured time,
// and measures what arrives, the SFU's CPU time (/proc/<pid>/stat) and resident memory (once
// with the peers connected and idle, once with media flowing, each with the share of the send
// buffers, see send_buffers.h), a ping on the control socket under load, and the stall of one
// more add_peer while the room runs.
#include "bench/forward/point.h"

namespace vorn::bench {

RunResult run_sfu(const Point& point, const RunOptions& options);

// What the stall columns hold, for the head of a table.
inline constexpr const char* STALL_LEGEND =
    "add_peer stall: one more add_peer while the point runs (its RSA-2048 key is generated on the SFU loop's thread):\n"
    "the longest time no forwarded RTP reached any peer, and the packets owed from the call until 0.5 s after its\n"
    "reply that never arrived.";

}  // namespace vorn::bench
