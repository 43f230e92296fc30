#!/usr/bin/env bash
# The application's CPU use and memory, measured from outside over a window of
# SECONDS (default 60): at rest (no agents) and with one working session.
# Runs on private buses (scripts/dbus-env) with a temporary HOME.
#   bench/app_cpu.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
WINDOW="${2:-60}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$WINDOW"
fi
HOME_DIR=$(mktemp -d /tmp/qvbench-XXXXXX)
trap 'kill "$APP" 2>/dev/null || true; wait "$APP" 2>/dev/null || true; rm -rf "$HOME_DIR"' EXIT
export HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config XDG_DATA_HOME=$HOME_DIR/.local/share \
       XDG_STATE_HOME=$HOME_DIR/.local/state QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME/Quorvel"
echo '{"deepLidProtectionEnabled": false}' > "$XDG_CONFIG_HOME/Quorvel/Quorvel.json"
"$BUILD_DIR/QuorvelApp/Quorvel" >"$HOME_DIR/app.log" 2>&1 &
APP=$!
TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$APP/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$APP/status"; }
measure() {
  local label=$1 before after
  before=$(cpu_ticks)
  sleep "$WINDOW"
  after=$(cpu_ticks)
  awk -v l="$label" -v t=$((after - before)) -v hz="$TICKS" -v w="$WINDOW" -v rss="$(rss_kib)" \
    'BEGIN { printf "%-22s cpu %.3f s over %d s = %.3f %% of one core, RSS %.1f MiB\n", l, t / hz, w, 100 * t / hz / w, rss / 1024 }'
}
sleep 3   # start-up settles
measure "at rest"
"$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent claude --state working --session-id bench
measure "one working session"
echo "peak RSS $(awk -v k="$(hwm_kib)" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
