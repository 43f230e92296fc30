#!/usr/bin/env bash
# The helper under a flood of acquires, each with a new lease id, from one
# client: how many log lines and state-file writes it costs, and how long.
# "cycle" sends each acquire's release after it (every request starts or
# ends a lease).
# Runs the build's helper on private buses (scripts/dbus-env, logind mocked)
# on a socket in a temporary directory; the flood comes from this user (root
# and the helper's own user are always granted a lease).
#   bench/helper_flood.sh [build dir] [acquires] [acquire|cycle]
# QUORVEL_HELPER=<path> measures another helper program.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
ACQUIRES="${2:-20000}"
MODE="${3:-acquire}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -t logind -- "$0" "$BUILD_DIR" "$ACQUIRES" "$MODE"
fi
HELPER="${QUORVEL_HELPER:-$BUILD_DIR/QuorvelHelper/quorvel-helper}"
[ -x "$HELPER" ] || { echo "missing $HELPER: build first (scripts/build)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed to count the state-file writes" >&2; exit 1; }
DIR=$(mktemp -d /tmp/helper-flood.XXXXXX)
PID=""
# strace passes no signal on to the helper: stop the helper itself (strace's child) on a failed run.
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    for c in $(pgrep -P "$PID"); do kill "$c"; done
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT
SOCK="$DIR/h.sock"
QUORVEL_HELPER_SOCKET="$SOCK" strace -f -qq -e trace=rename,renameat,renameat2 -o "$DIR/renames" \
  "$HELPER" 2>"$DIR/log" &
PID=$!  # strace, whose child is the helper
for _ in $(seq 100); do [ -S "$SOCK" ] && break; sleep 0.1; done
[ -S "$SOCK" ] || { echo "the helper did not come up:" >&2; cat "$DIR/log" >&2; exit 1; }
echo "helper: $HELPER; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$SOCK" "$ACQUIRES" "$MODE" <<'PY'
import json, socket, sys, time
path, n, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ok = refused = 0
def ask(request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    s.sendall(json.dumps(request).encode())
    reply = json.loads(s.recv(8192))
    s.close()
    return reply
start = time.monotonic()
for i in range(n):
    reply = ask({"command": "acquire", "leaseId": "FLOOD-%d" % i, "ttlSeconds": 60})
    ok += reply.get("ok") is True
    refused += reply.get("ok") is not True
    if mode == "cycle":
        ask({"command": "release", "leaseId": "FLOOD-%d" % i})
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(b'{"command":"uninstall"}')  # releases, then the helper exits
s.recv(8192)
s.close()
print("%d acquires (%s) in %.1f s: %d granted, %d refused" % (n, mode, time.monotonic() - start, ok, refused))
PY
wait "$PID" || true
echo "log lines: $(wc -l <"$DIR/log") ($(wc -c <"$DIR/log") bytes)"
[ -z "${SHOW_LOG:-}" ] || cat "$DIR/log"
echo "state-file writes: $(grep -c 'quorvel-helper-state.json' "$DIR/renames" || true)"
