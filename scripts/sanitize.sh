#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and runs
# the whole test suite there, browser tests included (they start the instrumented program).
# Any finding ends the process that made it with a non-zero status, so its test fails.
#   scripts/sanitize.sh [ctest arguments...]
# VORN_JOBS limits the build and test parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
(cd tests/browser && npm ci --silent --no-audit --no-fund)
jobs="${VORN_JOBS:-$(nproc)}"
# -fno-sanitize-recover: an undefined-behaviour report aborts instead of scrolling past.
# No vptr check: it probes memory through a pipe, so with every descriptor taken (as a control
# test does on purpose) it reports each virtual call as one on an invalid object.
# -Wno-maybe-uninitialized: g++ 12 gives false ones inside the instrumented standard library.
flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags="$flags -Wno-maybe-uninitialized"
# The program tests start the binary with an empty environment, so these options reach only the
# test executables themselves; the compiled-in defaults (abort on the first error, leak check at
# exit) hold everywhere.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BENCH=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -fno-sanitize=vptr" >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" "$@"
