#pragma once
// One point of the forwarding matrix, the options of a run, and what a run measured.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/srtp/srtp_profile.h"

namespace vorn::bench {

struct Point {
  enum class Shape { Room, Fanout };
  Shape shape = Shape::Room;
  // Room: the number of peers, each publishing and receiving every other. Fanout: the number
  // of subscribers of the one publisher.
  size_t size = 2;

  size_t peers() const { return shape == Shape::Room ? size : size + 1; }
  size_t publishers() const { return shape == Shape::Room ? size : 1; }
  // Copies of each published packet that leave the forwarder.
  size_t fanout() const { return peers() - 1; }
  std::string name() const {
    return shape == Shape::Room ? "room " + std::to_string(size) : "1 -> " + std::to_string(size);
  }
};

struct RunOptions {
  std::chrono::milliseconds warmup{2000};
  std::chrono::milliseconds measure{10000};
  engine::srtp::SrtpProfile profile = engine::srtp::SrtpProfile::AeadAes128Gcm;
  bool lean = false;             // baseline without the SFU loop's extra system calls
  std::string binary_dir;        // the build directory: its vorn-webrtc-sfu and bench/ programs
  bool verbose = false;
};

struct RunResult {
  bool ok = false;
  std::string note;                    // why a figure is missing
  double forwarded_per_second = NAN;   // packets out of the forwarder, counted where they arrive
  double cpu_ms_per_1000 = NAN;        // forwarder CPU per 1,000 forwarded packets
  double delay_p50_ms = NAN;           // send (stamp) to arrival, at the generator
  double delay_p99_ms = NAN;
  double loss_percent = NAN;
  double frames_complete = NAN;        // SFU: share of sent frames that arrived whole, percent
  double rss_per_peer_kib = NAN;       // SFU: resident memory per connected peer, media flowing
  double send_buffers_kib = NAN;       // SFU: of which its send buffers, slots filled as counted
  double idle_rss_per_peer_kib = NAN;  // SFU: the same with every peer connected, before media
  double idle_send_buffers_kib = NAN;  // SFU: of which its send buffers, no slot filled yet
  double add_peer_stall_ms = NAN;      // SFU: how long one add_peer kept the loop from serving
  double add_peer_lost = NAN;          // SFU: packets lost meanwhile
  double ping_ms = NAN;                // SFU: a ping's round trip on the control socket, under load
  double peers_connected = NAN;        // SFU: peers whose connection came up
  double offers_answered = NAN;        // SFU: its offers on the data channel that the peers answered
  // The matrix pairs each SFU run with a baseline run of the same point.
  double baseline_cpu_ms_per_1000 = NAN;
  double cpu_ratio = NAN;              // SFU over baseline, CPU per forwarded packet
  uint64_t arrived = 0;                // packets (baseline) or samples (SFU) that arrived
};

// The points of the issue: rooms of 2, 5, 10 and 25; one publisher to 1, 10, 100 and 300.
std::vector<Point> default_matrix();
// "room:2,room:5,fanout:100"; none when a point is not of that form.
std::optional<std::vector<Point>> parse_points(std::string_view text);

// The command line of the forwarding benchmarks: the options they all take (--points, --runs,
// --seconds, --warmup, --build-dir) and the flags that only some of them take.
enum class Flag { Profile, Lean, Saturation, NoMatrix };

struct CommandLine {
  std::vector<Point> points = default_matrix();
  RunOptions options;  // --profile and --lean land here
  int runs = 3;
  bool matrix = true;       // cleared by --no-matrix
  bool saturation = false;  // --saturation
};

// Reads argv for `program`, which takes `flags` beyond the common options. On anything it does
// not take, prints why (or the usage) to standard error and returns none: the program exits 2.
std::optional<CommandLine> parse_command_line(int argc, char** argv, std::string_view program,
                                              std::initializer_list<Flag> flags);

}  // namespace vorn::bench
