#!/usr/bin/env bash
# The application's resident memory over identical rounds (build/bench/hook_flood
# memory), on private buses, on one of three desktops:
#   offscreen  no display (the main window opens offscreen)
#   x11        an Xvfb of its own with openbox, no tray (the main window opens)
#   tray       the same with a tray host (trayer): the tray icon, and the
#              popover opened and closed by clicks on the icon (xdotool)
#   bench/memory_rounds.sh [offscreen|x11|tray] [build dir] [hook_flood memory options...]
# e.g. bench/memory_rounds.sh tray build --rounds 4 --popovers 167
# QUORVEL=<path> measures another Quorvel program (default: the build's
# QuorvelApp/Quorvel). QUORVEL_BENCH_XDISPLAY=:N gives the display a number
# of its own (default: the first free one).
set -euo pipefail
cd "$(dirname "$0")/.."
MODE="${1:-tray}"
BUILD_DIR="${2:-build}"
shift $(( $# < 2 ? $# : 2 ))
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$MODE" "$BUILD_DIR" "$@"
fi
APP="${QUORVEL:-$BUILD_DIR/QuorvelApp/Quorvel}"
for f in "$APP" "$BUILD_DIR/bench/hook_flood"; do
  [ -x "$f" ] || { echo "missing $f: build first (scripts/build)" >&2; exit 1; }
done
if [ "$MODE" = offscreen ]; then
  exec "$BUILD_DIR/bench/hook_flood" memory --app "$APP" --platform offscreen "$@"
fi
for p in Xvfb openbox; do
  command -v "$p" >/dev/null || { echo "$MODE needs $p" >&2; exit 1; }
done
[ "$MODE" != tray ] || for p in trayer xdotool; do
  command -v "$p" >/dev/null || { echo "tray needs $p" >&2; exit 1; }
done

XHOME=$(mktemp -d /tmp/qvm-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$XHOME"
}
trap cleanup EXIT
if [ -n "${QUORVEL_BENCH_XDISPLAY:-}" ]; then
  Xvfb "$QUORVEL_BENCH_XDISPLAY" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  echo "${QUORVEL_BENCH_XDISPLAY#:}" > "$XHOME/display"
else
  Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$XHOME/display" >/dev/null 2>&1 &
  pids+=($!)
fi
for _ in $(seq 100); do [ -s "$XHOME/display" ] && break; sleep 0.05; done
[ -s "$XHOME/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$XHOME/display")"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox >/dev/null 2>&1 &
pids+=($!)
if [ "$MODE" = tray ]; then
  trayer --edge top --align right --widthtype pixel --width 100 --height 24 >/dev/null 2>&1 &
  pids+=($!)
  set -- --popovers 167 "$@"
fi
sleep 1
"$BUILD_DIR/bench/hook_flood" memory --app "$APP" --platform xcb "$@"
