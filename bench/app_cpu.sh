#!/usr/bin/env bash
# The application's cost at rest, with one working session and per change of
# state, measured from outside: CPU as a share of one core from the
# scheduler's own counts (/proc/PID/task/*/schedstat, summed over the threads
# alive at both ends of the window), wakeups per second (voluntary context
# switches: each is one sleep, so one wakeup; per thread and summed over its
# threads) and, apart, preemptions (involuntary switches, which the machine's
# load makes),
# memory, and how often the app opens its settings file (it should only when
# the file changed: counted with inotify from outside, so the app is not
# slowed).
#
# The app runs in a private PID namespace when one can be made, so that it sees
# only its own processes and nothing else on the machine makes it "work"; else
# it reads a process list of its own (QUORVEL_PROC_ROOT pointing at an empty
# directory). Anchors (`sleep`, `systemd-inhibit` holding an idle lock on the
# same private bus, and bench/bare_lister, a bare C program that lists the same
# processes once a second) are measured over the same window, and the load
# average is printed with the figures; at rest the app's CPU is also given as a
# multiple of the bare lister's (goal <= 1.5 x).
# Runs on private buses (scripts/dbus-env) with a temporary HOME.
# With QUORVEL_BENCH_SESSIONS=N the app is first given N idle hook sessions
# (one event each, straight to its socket) and measured at rest with them.
# With QUORVEL_BENCH_MACHINE_LIST=1 the app reads the machine's whole /proc
# instead (to see what the scan costs on this machine; agents running here
# then count).
#
# Display: by default the app runs offscreen, where there is no tray, so its
# main window is open. QUORVEL_BENCH_DISPLAY=xvfb starts an Xvfb of its own
# (a free display number, or QUORVEL_BENCH_XDISPLAY=:N) and with
# QUORVEL_BENCH_TRAY=trayer (the default when trayer is installed) an XEmbed
# tray host on it, so no window is shown; QUORVEL_BENCH_TRAY=none leaves the
# tray out and the main window opens. The X server's and the tray host's CPU
# is printed beside the app's.
#
# State changes, as a user's agent makes them: QUORVEL_BENCH_FLIPS=N (default
# 100) runs of the relay (quorvel-relay, as an agent's hook starts it) that
# flip one session between working and idle, QUORVEL_BENCH_FLIP_RATE per
# second (default 10); the app's CPU over those seconds (all its threads,
# from the scheduler's counts), less its at-rest rate over the same time,
# divided by N, is the cost of one state change. Measure it as a user meets
# it with QUORVEL_BENCH_DISPLAY=xvfb (a tray host, no window shown).
#
# Changes that start or end a hold: QUORVEL_BENCH_HOLD_FLIPS=N (default 40)
# more flips, QUORVEL_BENCH_HOLD_RATE per second (default 2), with the release
# delay set to 0, so each working flip starts a hold and each idle flip ends
# it; each tells the user (a notice to the mock notification server, and the
# chime). Its main thread's CPU (the thread the UI and the evaluation run on)
# and all threads' CPU per change are printed beside those of the state
# changes above (within a hold: the first flip starts it, the release delay
# keeps it). The chime: QUORVEL_BENCH_SOUND=pulseaudio starts a PulseAudio of
# our own (a null sink, its socket in the temporary HOME) for the app; by
# default there is none, and libcanberra falls back to ALSA.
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
APP=""
cleanup() {
  # The app first: in a PID namespace it is not the child of the unshare we
  # started, and unshare waits for it.
  [ -n "$APP" ] && kill "$APP" 2>/dev/null || true
  # The bare lister is the first process of its namespace, which a SIGTERM
  # from outside does not end (it has no handler for it).
  [ -n "${LISTER_NS_PID:-}" ] && [ -n "${LISTER_PID:-}" ] && kill -KILL "$LISTER_PID" 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT
export HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config XDG_DATA_HOME=$HOME_DIR/.local/share \
       XDG_STATE_HOME=$HOME_DIR/.local/state
mkdir -p "$XDG_CONFIG_HOME/Quorvel" "$HOME_DIR/proc"

# The display: offscreen (no tray: the main window is open), or an Xvfb of our
# own with or without a tray host.
XVFB_PID=""
TRAY_PID=""
DISPLAY_MODE="${QUORVEL_BENCH_DISPLAY:-offscreen}"
if [ "$DISPLAY_MODE" = xvfb ]; then
  command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
  if [ -n "${QUORVEL_BENCH_XDISPLAY:-}" ]; then
    Xvfb "$QUORVEL_BENCH_XDISPLAY" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=$QUORVEL_BENCH_XDISPLAY
  else
    Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$HOME_DIR/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$HOME_DIR/display" ] && break; sleep 0.05; done
    [ -s "$HOME_DIR/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -1 "$HOME_DIR/display")"
  fi
  PIDS+=("$XVFB_PID")
  for _ in $(seq 100); do xprop -root >/dev/null 2>&1 && break; sleep 0.05; done
  TRAY="${QUORVEL_BENCH_TRAY:-$(command -v trayer >/dev/null && echo trayer || echo none)}"
  if [ "$TRAY" = trayer ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 --transparent false >/dev/null 2>&1 &
    TRAY_PID=$!
    PIDS+=("$TRAY_PID")
    sleep 1
  fi
  export QT_QPA_PLATFORM=xcb
  DISPLAY_DESC="Xvfb $DISPLAY, tray host: $TRAY$([ "$TRAY" = none ] && echo ' (the main window is open)' || echo ' (no window shown)')"
else
  export QT_QPA_PLATFORM=offscreen
  DISPLAY_DESC="offscreen (no tray: the main window is open)"
fi
echo '{"deepLidProtectionEnabled": false, "hasCompletedOnboarding": true}' > "$XDG_CONFIG_HOME/Quorvel/Quorvel.json"

# The sound server the chime goes to, if any.
SOUND_DESC="none (libcanberra falls back to ALSA)"
if [ "${QUORVEL_BENCH_SOUND:-none}" = pulseaudio ]; then
  command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
  mkdir -p "$HOME_DIR/pulse"
  XDG_RUNTIME_DIR=$HOME_DIR/pulse pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load=module-null-sink "--load=module-native-protocol-unix auth-anonymous=1 socket=$HOME_DIR/pulse/native" \
    >"$HOME_DIR/pulse.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -S "$HOME_DIR/pulse/native" ] && break; sleep 0.05; done
  [ -S "$HOME_DIR/pulse/native" ] || { echo "pulseaudio did not start:" >&2; cat "$HOME_DIR/pulse.log" >&2; exit 1; }
  export PULSE_SERVER=unix:$HOME_DIR/pulse/native
  SOUND_DESC="PulseAudio $(pulseaudio --version | awk '{print $2}') (null sink)"
fi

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
  NS_PID=$!
  PIDS+=("$NS_PID")
  APP=""
  for _ in $(seq 100); do
    APP=$(pgrep -P "$NS_PID" | head -1 || true)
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
# A bare C program that lists the same processes once a second (each one's
# stat line), seeing what the app sees: in a namespace of its own, the same
# empty list, or the machine's.
LISTER_PID=""
if [ -x "$BUILD_DIR/bench/bare_lister" ]; then
  if [ ${#NS[@]} -gt 0 ]; then
    "${NS[@]}" "$BUILD_DIR/bench/bare_lister" &
    LISTER_NS_PID=$!
    PIDS+=("$LISTER_NS_PID")
    for _ in $(seq 100); do
      LISTER_PID=$(pgrep -P "$LISTER_NS_PID" | head -1 || true)
      [ -n "$LISTER_PID" ] && break
      sleep 0.05
    done
  elif [ "${QUORVEL_BENCH_MACHINE_LIST:-}" = 1 ]; then
    "$BUILD_DIR/bench/bare_lister" /proc &
    LISTER_PID=$!
  else
    "$BUILD_DIR/bench/bare_lister" "$HOME_DIR/proc" &
    LISTER_PID=$!
  fi
  [ -n "$LISTER_PID" ] && PIDS+=("$LISTER_PID")
fi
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

# Nanoseconds on a CPU, per thread from the scheduler: "<tid> <ns>" lines.
thread_cpu() { local t; for t in /proc/"$1"/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)"; done; }
# Nanoseconds on a CPU of the main thread alone (its id is the process's).
main_cpu() { cut -d' ' -f1 "/proc/$1/task/$1/schedstat" 2>/dev/null || echo 0; }
# CPU between two thread_cpu readings, in ns, over the threads present in both.
cpu_between() { awk 'NR == FNR { a[$1] = $2; next } ($1 in a) { s += $2 - a[$1] } END { printf "%.0f", s }' <(echo "$1") <(echo "$2"); }
# Context switches over all threads (voluntary: each is one sleep, so one
# wakeup; involuntary: the thread was running and was put off the CPU).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
preemptions() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/nonvoluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
# One line per thread: "<tid> <name> <switches>".
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^Name:/ {sub(/^Name:[ \t]*/, ""); n = $0} /^voluntary_ctxt_switches/ {s += $2}
                           END {gsub(/ /, "_", n); print tid, n, s + 0}' "$t/status" 2>/dev/null || true
  done
}
TICKS=$(getconf CLK_TCK)
# Own and reaped children's CPU, in clock ticks (coarse, but it counts children
# and threads that ended within the window).
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

declare -A C0 T0 W0 P0 REST_CPU REST_WAKE
targets() {
  local t=("app:$APP" "sleep:$SLEEP_PID")
  [ -n "$LISTER_PID" ] && t+=("bare-lister:$LISTER_PID")
  [ -n "$INHIBIT_PID" ] && t+=("systemd-inhibit:$INHIBIT_PID")
  [ -n "$XVFB_PID" ] && t+=("Xvfb:$XVFB_PID")
  [ -n "$TRAY_PID" ] && t+=("trayer:$TRAY_PID")
  echo "${t[@]}"
}
measure() {
  local label=$1 who cpu wake
  local threads0 opens0 main0
  threads0=$(thread_switches "$APP")
  main0=$(main_cpu "$APP")
  opens0=$(settings_opens)
  for t in $(targets); do C0[$t]=$(thread_cpu "${t#*:}"); T0[$t]=$(cpu_ticks "${t#*:}"); W0[$t]=$(switches "${t#*:}"); P0[$t]=$(preemptions "${t#*:}"); done
  sleep "$WINDOW"
  local threads1 opens1
  threads1=$(thread_switches "$APP")
  opens1=$(settings_opens)
  [ "$label" = "at rest" ] && REST_MAIN=$(( $(main_cpu "$APP") - main0 ))
  echo "$label (window ${WINDOW} s, load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for t in $(targets); do
    who=${t%%:*}
    cpu=$(cpu_between "${C0[$t]}" "$(thread_cpu "${t#*:}")")
    wake=$(( $(switches "${t#*:}") - W0[$t] ))
    if [ "$label" = "at rest" ]; then REST_CPU[$who]=$cpu; REST_WAKE[$who]=$wake; fi
    awk -v l="$who" -v c="$cpu" -v w="$wake" -v win="$WINDOW" -v rc="${REST_CPU[$who]:-}" -v rw="${REST_WAKE[$who]:-}" \
        -v t=$(( $(cpu_ticks "${t#*:}") - T0[$t] )) -v hz="$TICKS" -v p=$(( $(preemptions "${t#*:}") - P0[$t] )) \
      'BEGIN { printf "  %-16s cpu %7.3f %% of one core (%.3f %% by ticks, incl. children), %6.2f wakeups/s, %5.2f preempted/s", l,
                      100 * c / 1e9 / win, 100 * t / hz / win, w / win, p / win
               if (rc != "" && l != "sleep") printf "   (%+.3f %% and %+.2f wakeups/s beyond at rest)", 100 * (c - rc) / 1e9 / win, (w - rw) / win
               printf "\n" }'
  done
  # Per thread (threads that came or went during the window count from 0 / to their end).
  awk -v win="$WINDOW" 'NR == FNR { a[$1] = $3; next }
       { d = $3 - a[$1]; if (d > 0) printf "    thread %-7s %-18s %6.2f wakeups/s\n", $1, $2, d / win }' \
    <(echo "$threads0") <(echo "$threads1")
  echo "  app RSS $(awk -v k="$(rss_kib "$APP")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
  echo "  settings file opened $((opens1 - opens0)) times in the window (unchanged file)"
}

echo "isolation: $ISOLATION"
echo "display: $DISPLAY_DESC"
echo "sound server: $SOUND_DESC"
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
if [ -n "$LISTER_PID" ] && [ -n "${REST_CPU[bare-lister]:-}" ]; then
  awk -v a="${REST_CPU[app]}" -v b="${REST_CPU[bare-lister]}" \
    'BEGIN { if (b > 0) printf "  at rest the app takes %.2f x the bare lister'"'"'s CPU (goal <= 1.5 x)\n", a / b }'
fi

"$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent claude --state working --session-id bench
measure "one working session"
# Back at rest (that session idle) before the flips, so that each flip changes
# what the user sees: the tray's pose, its tooltip and the menu.
"$BUILD_DIR/QuorvelRelay/quorvel-relay" --agent claude --state idle --session-id bench

# flips N RATE SESSION TEXT: N runs of the relay flipping one session between
# working and idle, RATE a second; prints the app's CPU per flip beyond its
# at-rest rate, all threads and the main thread alone.
flips() {
  local n=$1 rate=$2 session=$3 text=$4 cpu0 main0 t0 t1 cpu main
  cpu0=$(thread_cpu "$APP")
  main0=$(main_cpu "$APP")
  t0=$(date +%s.%N)
  /usr/bin/python3 - "$BUILD_DIR/QuorvelRelay/quorvel-relay" "$SOCKET" "$n" "$rate" "$session" <<'PY'
import subprocess, sys, time
relay, path, count, rate, session = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
start = time.monotonic()
for i in range(count):
    state = "working" if i % 2 == 0 else "idle"
    subprocess.run([relay, "--agent", "claude", "--state", state, "--session-id", session, "--pid", "424242",
                    "--socket", path], stdin=subprocess.DEVNULL, check=False)
    delay = start + (i + 1) / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
PY
  sleep 1  # what the last flip queued runs
  t1=$(date +%s.%N)
  cpu=$(cpu_between "$cpu0" "$(thread_cpu "$APP")")
  main=$(( $(main_cpu "$APP") - main0 ))
  awk -v c="$cpu" -v rc="${REST_CPU[app]}" -v m="$main" -v rm="$REST_MAIN" -v win="$WINDOW" -v t0="$t0" -v t1="$t1" \
      -v n="$n" -v r="$rate" -v text="$text" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { d = t1 - t0; rest = rc / win * d; mrest = rm / win * d
             printf "%d %s at %g/s (load average %s)\n", n, text, r, load
             printf "  app cpu %.1f ms over %.1f s (main thread %.1f ms); at rest over the same time %.1f ms (main thread %.1f ms)\n",
                    c / 1e6, d, m / 1e6, rest / 1e6, mrest / 1e6
             printf "  one change: %.3f ms of app CPU, %.3f ms of it on the main thread\n", (c - rest) / 1e6 / n, (m - mrest) / 1e6 / n }'
}

# State changes: one session flipped between working and idle by the relay,
# one run per change.
FLIPS="${QUORVEL_BENCH_FLIPS:-100}"
FLIP_RATE="${QUORVEL_BENCH_FLIP_RATE:-10}"
if [ "$FLIPS" -gt 0 ]; then
  SOCKET="$XDG_DATA_HOME/Quorvel/run/quorvel.sock"
  flips "$FLIPS" "$FLIP_RATE" "flip" "state changes by the relay"
fi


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

# Changes that start or end a hold: no release delay, so every flip is one.
HOLD_FLIPS="${QUORVEL_BENCH_HOLD_FLIPS:-40}"
if [ "$HOLD_FLIPS" -gt 0 ]; then
  SOCKET="$XDG_DATA_HOME/Quorvel/run/quorvel.sock"
  echo '{"deepLidProtectionEnabled": false, "hasCompletedOnboarding": true, "releaseDelaySeconds": 0.0}' > "$SETTINGS_FILE.new"
  mv "$SETTINGS_FILE.new" "$SETTINGS_FILE"
  sleep 3
  # A first hold and its notices (the sound's first play) before the count.
  flips 2 2 "hold-warm" "warm-up changes" >/dev/null
  flips "$HOLD_FLIPS" "${QUORVEL_BENCH_HOLD_RATE:-2}" "hold" "changes that start or end a hold (notice and chime each)"
  echo "  notices the server got: $(dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
    /org/freedesktop/Notifications org.freedesktop.DBus.Mock.GetCalls 2>/dev/null | grep -c 'string "Notify"' || true)"
fi
echo "peak RSS $(awk -v k="$(hwm_kib "$APP")" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
