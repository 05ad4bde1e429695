#!/bin/sh
# Runs one browser test file (or a plain script such as capture-offers.mjs) with Node inside
# a network namespace of its own that has only loopback: no packet can leave the machine and
# Chromium's only candidate is 127.0.0.1. A test may add a veth pair whose two ends stay in the
# namespace (Firefox needs one) and loss rules (lib/netns.mjs). Usable from any working
# directory (CTest runs it from the build directory with absolute paths).
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 <file.test.mjs | script.mjs> [args...]" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
file=$1
shift
case $file in
  /*) ;;
  *) file=$(pwd)/$file ;;
esac

# Install the locked packages once. CTest may start several browser tests at once: the lock
# keeps them from running npm ci in the same folder together.
# puppeteer-core never downloads a browser; the variable keeps it so should that change.
export PUPPETEER_SKIP_DOWNLOAD=1
packages_present() {
  [ -f "$here/node_modules/playwright-core/package.json" ] && [ -f "$here/node_modules/puppeteer-core/package.json" ]
}
install_packages() {
  packages_present && return 0
  (cd "$here" && npm ci --silent --no-audit --no-fund >/dev/null)
}
if ! packages_present; then
  lock=${TMPDIR:-/tmp}/vorn-browser-npm-ci.lock
  if command -v flock >/dev/null 2>&1; then
    exec 9>"$lock"
    flock 9
  fi
  install_packages || {
    echo "run.sh: npm ci failed in $here" >&2
    exit 1
  }
  exec 9>&-
fi

case $file in
  *.test.mjs) set -- node --test "$file" "$@" ;;
  *) set -- node "$file" "$@" ;;
esac

# The namespace needs unshare's privileges (root here, or unprivileged user namespaces). A PID
# namespace of its own, killed with the test, takes Chromium and the program along when a time
# limit kills the test runner. VORN_NETNS tells lib/netns.mjs that it may change this namespace.
# Its own /proc keeps /proc/<pid> right for the processes inside (LeakSanitizer reads it in the
# sanitizer build).
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -p -f --mount-proc --kill-child sh -c 'ip link set lo up && export VORN_NETNS=1 && exec "$@"' sh "$@"
else
  exec unshare -r -n -p -f --mount-proc --kill-child sh -c 'ip link set lo up && export VORN_NETNS=1 && exec "$@"' sh "$@"
fi
