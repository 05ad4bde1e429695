#!/usr/bin/env bash
# Sets up, builds everything and runs the whole test suite (unit, program and browser tests), in
# CI once more under the sanitizers, then the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
(cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --silent --no-audit --no-fund)
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=$werror >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
# CI runs the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# VORN_SANITIZE=1 asks for that run elsewhere, VORN_SANITIZE=0 skips it.
sanitize="${VORN_SANITIZE:-}"
[[ -z "$sanitize" && "${CI:-}" == "true" ]] && sanitize=1
if [[ "$sanitize" == "1" ]]; then
  scripts/sanitize.sh
fi
# The fuzz targets, each for a bounded time on its seeds (VORN_FUZZ_SECONDS, default 60; 0 skips).
fuzz_seconds="${VORN_FUZZ_SECONDS:-60}"
[[ "$fuzz_seconds" == 0 ]] || scripts/fuzz.sh "$fuzz_seconds"
