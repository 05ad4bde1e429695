#!/usr/bin/env bash
# Sets up, builds (Release) and starts the SFU with its defaults; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target vorn-webrtc-sfu
exec build/vorn-webrtc-sfu "$@"
