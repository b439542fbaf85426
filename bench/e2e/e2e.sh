#!/usr/bin/env bash
# The end-to-end bench: the built program (build/dev by default) against the development service,
# under a virtual display, a private session bus, and a private gnome-keyring and home. Prints the
# program's figures beside curl command lines and a kept libcurl connection, and the goals.
#   bench/e2e/e2e.sh [build folder]
# OMBRIX_BENCH_DRAIN_ROUNDS (2), OMBRIX_BENCH_DIRECTIVE_ROUNDS (40) and OMBRIX_BENCH_UPLOAD_ROUNDS
# (5) set the rounds. The service takes the dev origin's port; the bench waits while it is taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
if [ -z "${OMBRIX_E2E_BENCH_INSIDE:-}" ]; then
  export OMBRIX_E2E_BENCH_INSIDE=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$build"
fi

home=$(mktemp -d /tmp/ombrix-e2e-bench-XXXXXX)
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
# The stand-in Zalo bridge adds no messages of its own while the drain is measured.
export OMBRIX_ZALO_INTERVAL_MS=86400000

# A login keyring of its own, unlocked with a throwaway password.
exec 3< <(printf 'throwaway-bench-password')
gnome-keyring-daemon --foreground --unlock --components=secrets <&3 >/dev/null 2>&1 &
keyring=$!
cleanup() {
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for _ in $(seq 1 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done

"$build/bench/e2e/e2e_bench"
