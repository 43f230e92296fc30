#!/usr/bin/env bash
# The helper under a flood of acquires, each with a new lease id, from one
# client: how many log lines and state-file writes it costs, and how long.
# "cycle" sends each acquire's release after it (every request starts or
# ends a lease).
# Runs the build's helper on private buses (scripts/dbus-env, logind mocked)
# on a socket in a temporary directory; the flood comes from this user (root
# and the helper's own user are always granted a lease).
#   bench/helper_flood.sh [build dir] [acquires] [acquire|cycle]
# "other-user" (as root) is the lid lease under another user's flood: a user
# with an active local session (uid 65533, in logind's mock) takes a 60 s
# lease and renews it every second as the application does (the test client
# quorvel-lease-probe, built with the tests), while another user (65534, no
# session) holds [connections] silent connections to the shared socket,
# opening a new one as soon as one is closed; a third user (65532) meanwhile
# asks for the status on the shared socket once a second, as a client without
# a socket of its own would. Says how many renewals got through, how many of
# the third user's requests did, and how often the helper let the lease lapse.
# Load the machine yourself (a parallel build, busy loops) for the figures
# that matter.
#   sudo bench/helper_flood.sh [build dir] [connections] other-user [seconds]
# QUORVEL_HELPER=<path> measures another helper program.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
ACQUIRES="${2:-20000}"
MODE="${3:-acquire}"
SECONDS_TO_RUN="${4:-120}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -t logind -- "$0" "$BUILD_DIR" "$ACQUIRES" "$MODE" "$SECONDS_TO_RUN"
fi
HELPER="${QUORVEL_HELPER:-$BUILD_DIR/QuorvelHelper/quorvel-helper}"
[ -x "$HELPER" ] || { echo "missing $HELPER: build first (scripts/build)" >&2; exit 1; }

if [ "$MODE" = other-user ]; then
  [ "$(id -u)" = 0 ] || { echo "other-user needs root (it acts as other users)" >&2; exit 1; }
  PROBE="$BUILD_DIR/tests/quorvel-lease-probe"
  [ -x "$PROBE" ] || { echo "missing $PROBE: build the tests first" >&2; exit 1; }
  DIR=$(mktemp -d /tmp/helper-flood.XXXXXX)
  chmod 0755 "$DIR"
  PIDS=()
  cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$DIR"
  }
  trap cleanup EXIT
  cp "$PROBE" "$DIR/probe"
  chmod 0755 "$DIR/probe"
  SOCK="$DIR/h.sock"
  dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock.AddSession string:d1 string:seat0 uint32:65533 string:desk boolean:true >/dev/null
  QUORVEL_HELPER_SOCKET="$SOCK" "$HELPER" 2>"$DIR/log" &
  PIDS+=($!)
  OWN="$DIR/h-users/65533.sock"
  for _ in $(seq 150); do [ -S "$OWN" ] && break; sleep 0.1; done
  [ -S "$SOCK" ] || { echo "the helper did not come up:" >&2; cat "$DIR/log" >&2; exit 1; }
  [ -S "$OWN" ] || echo "note: the helper serves no socket of the desktop user's own (an older helper?)"
  as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
  # The flood, in processes of up to 10,000 connections each (their limit on
  # open files raised while still root; a hard limit may not allow more).
  cat >"$DIR/flood.py" <<'PY'
import select, socket, sys
path, n = sys.argv[1], int(sys.argv[2])
live, poller, first = {}, select.poll(), True
while True:
    while len(live) < n:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
        except OSError:
            s.close()
            break  # the queue is full: try again once the helper closed some
        live[s.fileno()] = s
        poller.register(s, select.POLLIN)
    if first:
        print("flooding, %d connections open" % len(live), flush=True)
        first = False
    for fd, _ in poller.poll(5):
        poller.unregister(fd)
        live.pop(fd).close()
PY
  FLOODERS=$(( (ACQUIRES + 9999) / 10000 ))
  for i in $(seq "$FLOODERS"); do
    per=$(( ACQUIRES / FLOODERS ))
    prlimit --nofile=$((per + 100)) -- setpriv --reuid=65534 --regid=65534 --clear-groups \
      /usr/bin/python3 "$DIR/flood.py" "$SOCK" "$per" >"$DIR/flood$i.out" 2>&1 &
    PIDS+=($!)
  done
  for i in $(seq "$FLOODERS"); do
    for _ in $(seq 600); do grep -q flooding "$DIR/flood$i.out" 2>/dev/null && break; sleep 0.1; done
    grep -q flooding "$DIR/flood$i.out" || { echo "the flood did not start:" >&2; cat "$DIR/flood$i.out" >&2; exit 1; }
  done
  echo "helper: $HELPER; $ACQUIRES connections from uid 65534 in $FLOODERS processes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  as 65532 /usr/bin/python3 - "$SOCK" "$SECONDS_TO_RUN" >"$DIR/shared.out" <<'PY' &
import json, socket, sys, time
path, seconds = sys.argv[1], int(sys.argv[2])
ok = 0
for i in range(seconds):
    start = time.monotonic()
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(1)
        s.connect(path)
        s.sendall(b'{"command":"status"}')
        ok += json.loads(s.recv(8192)).get("ok") is True
        s.close()
    except (OSError, ValueError):
        pass
    time.sleep(max(0.0, 1 - (time.monotonic() - start)))
print(ok, seconds)
PY
  SHARED_PID=$!
  PIDS+=($SHARED_PID)
  as 65533 "$DIR/probe" "$SOCK" DESK 60 "$SECONDS_TO_RUN" 1000 >"$DIR/probe.out" || true
  wait "$SHARED_PID" || true
  granted=$(grep -c '^ok$' "$DIR/probe.out" || true)
  total=$(wc -l <"$DIR/probe.out")
  read -r shared_ok shared_total <"$DIR/shared.out"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "desktop user (own socket): $granted of $total acquire/renewals granted"
  grep -v '^ok$' "$DIR/probe.out" | sort | uniq -c | sed 's/^/  not granted: /' || true
  grep -v 'Serving uid\|serving uid\|Daemon active\|Daemon stopping\|Refused\|Removing' "$DIR/log" | sort | uniq -c | sed 's/^/  helper: /' || true
  echo "third user (shared socket): $shared_ok of $shared_total status requests answered"
  echo "lapsed leases: $(grep -c 'Lease expired' "$DIR/log" || true)"
  [ -z "${SHOW_LOG:-}" ] || cat "$DIR/log"
  exit 0
fi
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
