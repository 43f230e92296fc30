#!/usr/bin/env bash
# The application's cost at rest and with one working session, measured from
# outside over a window of SECONDS (default 60): CPU as a share of one core,
# counting the CPU of its children too (utime+stime+cutime+cstime), wakeups per
# second (voluntary + involuntary context switches, per thread and summed over
# its threads), memory, and how often the app opens its settings file (it
# should only when the file changed: counted with inotify from outside, so
# the app is not slowed).
#
# The app runs in a private PID namespace when one can be made, so that it sees
# only its own processes and nothing else on the machine makes it "work"; else
# it reads a process list of its own (QUORVEL_PROC_ROOT pointing at an empty
# directory). An anchor (`sleep`, and `systemd-inhibit` holding an idle lock on
# the same private bus) is measured over the same window, and the load average
# is printed with the figures.
# Runs on private buses (scripts/dbus-env) with a temporary HOME.
# With QUORVEL_BENCH_SESSIONS=N the app is first given N idle hook sessions
# (one event each, straight to its socket) and measured at rest with them.
# With QUORVEL_BENCH_MACHINE_LIST=1 the app reads the machine's whole /proc
# instead (to see what the scan costs on this machine; agents running here
# then count).
#   bench/app_cpu.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
WINDOW="${2:-60}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$WINDOW"
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
HOME_DIR=$(mktemp -d /tmp/qvbench-XXXXXX)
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

# A private PID namespace (as root, or through a user namespace mapping our own uid).
NS=()
if [ "${QUORVEL_BENCH_MACHINE_LIST:-}" = 1 ]; then
  :
elif [ "$(id -u)" = 0 ] && unshare -pf --mount-proc true 2>/dev/null; then
  NS=(unshare -pf --mount-proc)
elif unshare -Upf --map-current-user --mount-proc true 2>/dev/null; then
  NS=(unshare -Upf --map-current-user --mount-proc)
fi
if [ ${#NS[@]} -gt 0 ]; then
  ISOLATION="private PID namespace (${NS[*]})"
  "${NS[@]}" "$BUILD_DIR/QuorvelApp/Quorvel" >"$HOME_DIR/app.log" 2>&1 &
  PIDS+=($!)
  APP=""
  for _ in $(seq 100); do
    APP=$(pgrep -P "${PIDS[0]}" | head -1 || true)
    [ -n "$APP" ] && break
    sleep 0.05
  done
  [ -n "$APP" ] || { echo "the app did not start" >&2; exit 1; }
  PIDS+=("$APP")  # killing unshare alone leaves the app running, and the wait below hanging
elif [ "${QUORVEL_BENCH_MACHINE_LIST:-}" = 1 ]; then
  ISOLATION="none: the machine's /proc ($(ls /proc | grep -c '^[0-9]') processes)"
  "$BUILD_DIR/QuorvelApp/Quorvel" >"$HOME_DIR/app.log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
else
  ISOLATION="fixed process list (QUORVEL_PROC_ROOT, empty)"
  QUORVEL_PROC_ROOT=$HOME_DIR/proc "$BUILD_DIR/QuorvelApp/Quorvel" >"$HOME_DIR/app.log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
fi

# Anchors over the same windows.
sleep 100000 &
SLEEP_PID=$!
PIDS+=("$SLEEP_PID")
INHIBIT_PID=""
if command -v systemd-inhibit >/dev/null; then
  systemd-inhibit --what=idle --who=anchor --why=anchor --mode=block sleep 100000 >/dev/null 2>&1 &
  INHIBIT_PID=$!
  PIDS+=("$INHIBIT_PID")
fi

# Every open of the settings file, one line each, seen through inotify.
SETTINGS_FILE="$XDG_CONFIG_HOME/Quorvel/Quorvel.json"
OPENS_LOG="$HOME_DIR/settings-opens"
: > "$OPENS_LOG"
/usr/bin/python3 - "$XDG_CONFIG_HOME/Quorvel" "$OPENS_LOG" <<'PY' &
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
IN_OPEN = 0x20
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_OPEN) < 0:
    sys.exit("inotify unavailable")
out = open(sys.argv[2], "a", buffering=1)
while True:
    data = os.read(fd, 65536)
    i = 0
    while i < len(data):
        _, _, _, n = struct.unpack_from("iIII", data, i)
        name = data[i + 16:i + 16 + n].rstrip(b"\0").decode(errors="replace")
        i += 16 + n
        if name == "Quorvel.json":
            out.write("open\n")
PY
PIDS+=($!)
settings_opens() { wc -l < "$OPENS_LOG"; }

TICKS=$(getconf CLK_TCK)
# Own and reaped children's CPU, in clock ticks.
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Context switches over all threads (voluntary: each is one sleep, so one
# wakeup; involuntary: the thread was running and was put off the CPU).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
# One line per thread: "<tid> <name> <switches>".
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^Name:/ {sub(/^Name:[ \t]*/, ""); n = $0} /ctxt_switches/ {s += $2}
                           END {gsub(/ /, "_", n); print tid, n, s + 0}' "$t/status" 2>/dev/null || true
  done
}
# Time on a CPU in nanoseconds, summed over the threads alive now (the
# scheduler's own count, no tick sampling; children are not included).
sched_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

declare -A C0 W0 S0
measure() {
  local label=$1 who
  local targets=("app:$APP" "sleep:$SLEEP_PID")
  [ -n "$INHIBIT_PID" ] && targets+=("systemd-inhibit:$INHIBIT_PID")
  local threads0 opens0
  threads0=$(thread_switches "$APP")
  opens0=$(settings_opens)
  for t in "${targets[@]}"; do C0[$t]=$(cpu_ticks "${t#*:}"); W0[$t]=$(switches "${t#*:}"); S0[$t]=$(sched_ns "${t#*:}"); done
  sleep "$WINDOW"
  local threads1 opens1
  threads1=$(thread_switches "$APP")
  opens1=$(settings_opens)
  echo "$label (window ${WINDOW} s, load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for t in "${targets[@]}"; do
    who=${t%%:*}
    awk -v l="$who" -v t=$(( $(cpu_ticks "${t#*:}") - C0[$t] )) -v w=$(( $(switches "${t#*:}") - W0[$t] )) \
        -v ns=$(( $(sched_ns "${t#*:}") - S0[$t] )) -v hz="$TICKS" -v win="$WINDOW" \
      'BEGIN { printf "  %-16s cpu %7.3f %% of one core (incl. children), %7.3f %% by schedstat (its threads), %6.2f wakeups/s\n",
                      l, 100 * t / hz / win, 100 * ns / 1e9 / win, w / win }'
  done
  # Per thread (threads that came or went during the window count from 0 / to their end).
  awk -v win="$WINDOW" 'NR == FNR { a[$1] = $3; next }
       { d = $3 - a[$1]; if (d > 0) printf "    thread %-7s %-18s %6.2f wakeups/s\n", $1, $2, d / win }' \
    <(echo "$threads0") <(echo "$threads1")
  echo "  app RSS $(awk -v k="$(rss_kib "$APP")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
  echo "  settings file opened $((opens1 - opens0)) times in the window (unchanged file)"
}

echo "isolation: $ISOLATION"
sleep 5   # start-up settles (first scan, usage readers, version probes)
if [ "${QUORVEL_BENCH_SESSIONS:-0}" -gt 0 ]; then
  SOCKET="$XDG_DATA_HOME/Quorvel/run/quorvel.sock"
  /usr/bin/python3 - "$SOCKET" "$QUORVEL_BENCH_SESSIONS" <<'PY'
import socket, sys, threading
path, count = sys.argv[1], int(sys.argv[2])
nxt = iter(range(count)); lock = threading.Lock()
def work():
    while True:
        with lock:
            i = next(nxt, None)
        if i is None:
            return
        msg = '{"agent":"claude","state":"idle","session_id":"bench-%d","pid":%d}' % (i, 100000 + i)
        while True:
            try:
                s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(path)
                s.sendall(msg.encode()); s.shutdown(socket.SHUT_WR); s.recv(64); s.close(); break
            except OSError:
                pass
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
PY
  echo "preloaded $QUORVEL_BENCH_SESSIONS idle hook sessions"
  sleep 10  # the evaluations queued by the preload settle
fi
measure "at rest"
"$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent claude --state working --session-id bench
measure "one working session"

# Hook events and an edit of the settings file: the file is read again only
# after it changed.
opens0=$(settings_opens)
for i in $(seq 50); do
  "$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent codex --state working --session-id "burst-$i"
  "$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent codex --state idle --session-id "burst-$i"
done
sleep 2
echo "100 hook events: settings file opened $(( $(settings_opens) - opens0 )) times"
opens0=$(settings_opens)
echo '{"deepLidProtectionEnabled": false, "hasCompletedOnboarding": true, "batteryFloorPercent": 25}' > "$SETTINGS_FILE.new"
mv "$SETTINGS_FILE.new" "$SETTINGS_FILE"
sleep 3
echo "one edit of the settings file by another program: opened $(( $(settings_opens) - opens0 )) times in the next 3 s"
echo "peak RSS $(awk -v k="$(hwm_kib "$APP")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
