#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, running or testing needs.
# Idempotent: when everything is present it only checks and returns.
#   scripts/install-deps.sh          build and run
#   scripts/install-deps.sh --test   also what the tests need (test oracles, browser)
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libssl-dev libusrsctp-dev libogg-dev libfmt-dev zlib1g-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev opus-tools libsrtp2-dev libopus-dev clang-16
             libclang-rt-16-dev chromium firefox-esr iproute2 nftables util-linux)
  # The browser tests need Node.js with npm; keep one that is already installed.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
