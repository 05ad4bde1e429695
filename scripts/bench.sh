#!/usr/bin/env bash
# The forwarding benchmark in one command: builds the release tree, then prints the matrix
# (rooms of 2, 5, 10 and 25; one publisher to 1, 10, 100 and 300 subscribers; the SFU beside
# the baseline forwarder, three runs of 10 s each) and the saturation sweep.
#
#   scripts/bench.sh                      the whole matrix and the sweep (about half an hour)
#   scripts/bench.sh --quick              one run of 3 s of a room of 2 and of 1 -> 10, no sweep
#   scripts/bench.sh <forward_matrix options>, e.g. --points room:2 --runs 1 --seconds 3
#   scripts/bench.sh --help               this text and forward_matrix's options
#
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --help || "${1:-}" == -h ]]; then
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
  echo "forward_matrix options:"
  echo "  --points room:N,fanout:N,...  --runs N  --seconds S  --warmup S  --saturation  --no-matrix  --build-dir DIR"
  exit 0
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target forward_matrix
if (($# == 0)); then set -- --saturation; fi
if [[ "$1" == --quick ]]; then set -- --points room:2,fanout:10 --runs 1 --seconds 3 --warmup 1; fi
exec build/bench/forward_matrix --build-dir build "$@"
