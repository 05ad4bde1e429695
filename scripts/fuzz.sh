#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds (default 60) on a scratch corpus, starting from its seeds
# in fuzz/corpus/<target> (real browser traffic) where it has them.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh --test
# A build directory configured earlier with another compiler cannot switch: start it afresh.
if [[ -f build-fuzz/CMakeCache.txt ]] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF >/dev/null
cmake --build build-fuzz
# Undefined behaviour is reported and passed over unless told otherwise: make it a crash.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  mkdir -p "build-fuzz/corpus/$name"
  echo "== $name for ${seconds}s"
  seeds=()
  [[ -d "fuzz/corpus/$name" ]] && seeds=("fuzz/corpus/$name")
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "build-fuzz/corpus/$name" "${seeds[@]}"
done
