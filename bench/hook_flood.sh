#!/usr/bin/env bash
# The hook channel against the running application, each figure beside a bare
# C receiver measured in the same run:
#   - start-up to the hook socket accepting (goal <= 100 ms), and launch to
#     the first event answered beside the bare receiver's (goal <= 3 x, and
#     every run under 200 ms at load 10)
#   - throughput with 1,000 connections in flight from one client: >= 0.9 x
#     the bare receiver's rate, the same whether the application holds 10,
#     1,000, 10,000 or 20,000 sessions; the receiver's CPU per event beside the
#     bare one's (100,000 events a round, five rounds: a shorter flood lasts a
#     fraction of a second on a fast machine, too short to measure)
#   - 1,000 relay processes started at once: every event arrives
# Runs on private buses (scripts/dbus-env), each application in its own
# temporary HOME.
#   bench/hook_flood.sh [build dir] [relays] [startup runs] [flood events]
# QUORVEL=<path> measures another Quorvel program, e.g. an installed one
# (default: the build's QuorvelApp/Quorvel, the front program).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
RELAYS="${2:-1000}"
RUNS="${3:-15}"
EVENTS="${4:-100000}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$RELAYS" "$RUNS" "$EVENTS"
fi
for f in QuorvelApp/Quorvel QuorvelRelay/quorvel-relay bench/bare_receiver bench/hook_flood; do
  [ -x "$BUILD_DIR/$f" ] || { echo "missing $BUILD_DIR/$f: build first (scripts/build)" >&2; exit 1; }
done
APP="${QUORVEL:-$BUILD_DIR/QuorvelApp/Quorvel}"
echo "Quorvel program: $APP"
"$BUILD_DIR/bench/hook_flood" startup --app "$APP" --bare "$BUILD_DIR/bench/bare_receiver" \
  --runs "$RUNS"
# The same on X11 (an Xvfb of our own, no tray: the main window opens), when Xvfb is installed.
if command -v Xvfb >/dev/null; then
  XHOME=$(mktemp -d /tmp/qvx-XXXXXX)
  # A display of its own: QUORVEL_BENCH_XDISPLAY=:N, else the first free one.
  if [ -n "${QUORVEL_BENCH_XDISPLAY:-}" ]; then
    Xvfb "$QUORVEL_BENCH_XDISPLAY" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    echo "${QUORVEL_BENCH_XDISPLAY#:}" > "$XHOME/display"
    sleep 1
  else
    Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$XHOME/display" >/dev/null 2>&1 &
    XVFB_PID=$!
  fi
  for _ in $(seq 100); do [ -s "$XHOME/display" ] && break; sleep 0.05; done
  if [ -s "$XHOME/display" ]; then
    echo
    DISPLAY=":$(head -1 "$XHOME/display")" "$BUILD_DIR/bench/hook_flood" startup --app "$APP" \
      --bare "$BUILD_DIR/bench/bare_receiver" --runs "$RUNS" --platform xcb
  fi
  kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null || true
  rm -rf "$XHOME"
fi
echo
"$BUILD_DIR/bench/hook_flood" flood --app "$APP" --bare "$BUILD_DIR/bench/bare_receiver" \
  --connections 1000 --events "$EVENTS" --rounds 5
echo
"$BUILD_DIR/bench/hook_flood" relays --app "$APP" --bare "$BUILD_DIR/bench/bare_receiver" \
  --relay "$BUILD_DIR/QuorvelRelay/quorvel-relay" --relays "$RELAYS"
