#!/usr/bin/env bash
# The forwarding benchmark in one command: builds the release tree, then prints the matrix
# (rooms of 2, 5, 10 and 25; one publisher to 1, 10, 100 and 300 subscribers; the SFU beside
# the baseline forwarder, three runs of 10 s each) and the saturation sweep.
#
#   scripts/bench.sh                      the whole matrix and the sweep (takes a while)
#   scripts/bench.sh <forward_matrix options>, e.g. --points room:2 --runs 1 --seconds 3
#
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target forward_matrix
if (($# == 0)); then set -- --saturation; fi
exec build/bench/forward_matrix --build-dir build "$@"
