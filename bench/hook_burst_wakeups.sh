#!/usr/bin/env bash
# How often the application's hook receiver thread wakes after a burst of
# relays: per second over the window that follows the burst (a connection's
# read deadline is 10 s, so anything scheduled for connections already gone
# shows there), beside a bare C receiver given the same burst in the same
# run. Wakeups are voluntary context switches of the thread
# (/proc/PID/task/TID/status); the load average is printed with the figures.
# Runs on private buses (scripts/dbus-env) with a temporary HOME.
#   bench/hook_burst_wakeups.sh [build dir] [window seconds] [parallel loops] [relays per loop]
# QUORVEL_BENCH_GAP: seconds between two relays of one loop (default 0.02,
# spreading the burst over a few seconds as agents do).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
WINDOW="${2:-20}"
LOOPS="${3:-8}"
PER_LOOP="${4:-100}"
GAP="${QUORVEL_BENCH_GAP:-0.02}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$WINDOW" "$LOOPS" "$PER_LOOP"
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
for f in QuorvelApp/Quorvel QuorvelRelay/quorvel-relay bench/bare_receiver; do
  [ -x "$BUILD_DIR/$f" ] || { echo "missing $BUILD_DIR/$f: build first (scripts/build)" >&2; exit 1; }
done
HOME_DIR=$(mktemp -d /tmp/qvburst-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT
export HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config XDG_DATA_HOME=$HOME_DIR/.local/share \
       XDG_STATE_HOME=$HOME_DIR/.local/state QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME/Quorvel" "$HOME_DIR/proc"
echo '{"deepLidProtectionEnabled": false, "hasCompletedOnboarding": true}' > "$XDG_CONFIG_HOME/Quorvel/Quorvel.json"
SOCKET=$XDG_DATA_HOME/Quorvel/run/quorvel.sock

switches() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/task/$2/status"; }

# A burst of relays at the socket, then the receiving thread's wakeups per
# second over the window; prints "<label>: ..." lines.
burst_then_count() {
  local label=$1 pid=$2 tid=$3 data_home=$4 t0 t1 a b total=0 profile="" during
  during=$(switches "$pid" "$tid")
  t0=$(date +%s.%N)
  local loops=()
  for l in $(seq "$LOOPS"); do
    ( for i in $(seq "$PER_LOOP"); do
        sleep "$GAP"
        XDG_DATA_HOME=$data_home "$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent claude --state working \
          --session-id "burst-$l-$i" </dev/null >/dev/null 2>&1 || true
      done ) &
    loops+=($!)
  done
  wait "${loops[@]}"
  t1=$(date +%s.%N)
  a=$(switches "$pid" "$tid")
  during=$((a - during))
  for _ in $(seq "$WINDOW"); do
    sleep 1
    b=$(switches "$pid" "$tid")
    profile+="$((b - a)) "
    total=$((total + b - a))
    a=$b
  done
  echo "$label: $((LOOPS * PER_LOOP)) relays in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s, $during wakeups meanwhile;" \
       "then $(awk -v n=$total -v w="$WINDOW" 'BEGIN { printf "%.2f", n / w }') wakeups/s over ${WINDOW} s" \
       "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  per second: $profile"
}

# The anchor: a receiver that blocks in accept() and keeps nothing per connection.
BARE_DATA=$HOME_DIR/bare
mkdir -p -m 700 "$BARE_DATA/Quorvel/run"
"$BUILD_DIR/bench/bare_receiver" "$BARE_DATA/Quorvel/run/quorvel.sock" --quiet &
BARE=$!
PIDS+=("$BARE")

QUORVEL_PROC_ROOT=$HOME_DIR/proc "$BUILD_DIR/QuorvelApp/Quorvel" >"$HOME_DIR/app.log" 2>&1 &
APP=$!
PIDS+=("$APP")
for _ in $(seq 200); do [ -S "$SOCKET" ] && [ -S "$BARE_DATA/Quorvel/run/quorvel.sock" ] && break; sleep 0.05; done
[ -S "$SOCKET" ] || { echo "the app did not open its hook socket" >&2; exit 1; }
sleep 5   # start-up settles
TID=""
for t in /proc/"$APP"/task/*; do [ "$(cat "$t/comm")" = hookreceiver ] && TID=${t##*/}; done
[ -n "$TID" ] || { echo "no hookreceiver thread in the app" >&2; exit 1; }

a=$(switches "$APP" "$TID"); sleep "$WINDOW"; b=$(switches "$APP" "$TID")
echo "app receiver at rest: $(awk -v n=$((b - a)) -v w="$WINDOW" 'BEGIN { printf "%.2f", n / w }') wakeups/s over ${WINDOW} s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
burst_then_count "bare receiver (anchor)" "$BARE" "$BARE" "$BARE_DATA"
burst_then_count "app receiver" "$APP" "$TID" "$XDG_DATA_HOME"
