#!/usr/bin/env bash
# What reading the agents' logs costs in the real application, measured from
# outside with the scheduler's own counts (/proc/PID/task/*/schedstat, summed
# over the app's threads; /proc/PID/stat's utime+stime, which also keeps
# threads that ended, beside it):
#   1. start-up on an empty home (the figure the others are net of);
#   2. cold ingest: the app started on a generated tree of agents' logs
#      (usage_ingest_bench --generate-only, 200 MB by default: Claude Code
#      projects and Codex rollouts, as realistic as the logs users have),
#      until its CPU settles; anchor: `cat` of the same bytes;
#   3. restart on that history (the store and the readers' positions saved by
#      the cold run's stop);
#   4. a 100 MB line without a line end in the newest log (a writer that died
#      mid-line) while another log gets one message a second: CPU over 30 s,
#      and how long each message takes to reach the usage journal;
#   5. stop inside an 8 GB log without line ends: SIGTERM to exit.
# QUORVEL_BENCH_MEGABYTES sets the tree's size (200), QUORVEL_BENCH_SHAPE its
# shape (default, or many-logs: see usage_ingest_bench); QUORVEL_BENCH_COLD_ONLY=1
# stops after the cold ingest.
# The load average is printed with every figure. Runs on private buses
# (scripts/dbus-env) with temporary homes and an empty process list.
#   bench/app_ingest.sh [build dir] [tree dir (made when missing)]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
TREE="${2:-}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$TREE"
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
WORK=$(mktemp -d /tmp/qvingest-XXXXXX)
APP=""
cleanup() {
  [ -n "$APP" ] && kill "$APP" 2>/dev/null && wait "$APP" 2>/dev/null
  [ -n "${APPENDER:-}" ] && kill "$APPENDER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/proc"
if [ -z "$TREE" ]; then TREE=$WORK/tree; fi
if [ ! -d "$TREE/.claude/projects" ]; then
  "$BUILD_DIR/bench/usage_ingest_bench" --megabytes "${QUORVEL_BENCH_MEGABYTES:-200}" \
    --shape "${QUORVEL_BENCH_SHAPE:-default}" --keep "$TREE" --generate-only
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
sched_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'; }
TICKS=$(getconf CLK_TCK)
stat_ms() { awk -v hz="$TICKS" '{printf "%.0f\n", ($14 + $15) * 1000 / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }

new_home() {
  local home=$WORK/$1
  mkdir -p "$home/.config/Quorvel" "$home/.local/share"
  echo '{"deepLidProtectionEnabled": false, "hasCompletedOnboarding": true}' > "$home/.config/Quorvel/Quorvel.json"
  echo "$home"
}
start_app() {
  local home=$1
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
    QT_QPA_PLATFORM=offscreen QUORVEL_PROC_ROOT=$WORK/proc "$BUILD_DIR/QuorvelApp/Quorvel" >>"$home/app.log" 2>&1 &
  APP=$!
}
stop_app() {
  kill -TERM "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
  APP=""
}
# Waits until the app's CPU moves less than 3 ms in a second, three seconds
# running; prints "<schedstat ms> <stat ms>" from start to then.
settle() {
  local prev=-1 now quiet=0
  while [ "$quiet" -lt 3 ]; do
    sleep 1
    now=$(sched_ns "$APP")
    if [ "$prev" -ge 0 ] && [ $((now - prev)) -lt 3000000 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    prev=$now
  done
  echo "$((now / 1000000)) $(stat_ms "$APP")"
}
run_until_settled() {  # home -> "<schedstat ms> <stat ms>"
  start_app "$1"
  local r
  r=$(settle)
  stop_app
  echo "$r"
}

echo "build: $BUILD_DIR"
LOGS=("$TREE/.claude/projects")
[ -d "$TREE/.codex/sessions" ] && LOGS+=("$TREE/.codex/sessions")
echo "tree: $TREE ($(du -scm "${LOGS[@]}" | tail -1 | cut -f1) MB in $(find "${LOGS[@]}" -type f | wc -l) files;" \
     "Codex: $(find "${LOGS[@]:1}" -type f 2>/dev/null | wc -l) files)"

# 1. start-up alone
read -r base_s base_t < <(run_until_settled "$(new_home empty)")
echo "start-up on an empty home: ${base_s} ms (schedstat), ${base_t} ms (stat); load $(load)"

# Anchor: cat of the same bytes, three times (the files in the page cache,
# as the app finds them): the least.
cat_ms=$(/usr/bin/python3 - "${LOGS[@]}" <<'PY'
import os, resource, subprocess, sys
files = [os.path.join(d, f) for root in sys.argv[1:] for d, _, fs in os.walk(root) for f in fs]
runs = []
for _ in range(3):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True)
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    runs.append((r.ru_utime + r.ru_stime) - (r0.ru_utime + r0.ru_stime))
print(round(min(runs) * 1000))
PY
)
echo "anchor: cat of the same bytes (least of 3): ${cat_ms} ms; load $(load)"

# 2. cold ingest, 3. restart
home=$(new_home ingest)
mkdir -p "$home/.claude"
cp -al "$TREE/.claude/projects" "$home/.claude/projects"
if [ -d "$TREE/.codex/sessions" ]; then mkdir -p "$home/.codex"; cp -al "$TREE/.codex/sessions" "$home/.codex/sessions"; fi
read -r cold_s cold_t < <(run_until_settled "$home")
events=$(grep -c '' "$home/.local/share/Quorvel/usage_store.json.journal" 2>/dev/null || true)
echo "cold ingest: ${cold_s} ms (schedstat), ${cold_t} ms (stat); net of start-up: $((cold_s - base_s)) ms," \
     "$((cold_t - base_t)) ms ($(awk -v n=$((cold_s - base_s)) -v c="$cat_ms" 'BEGIN {printf "%.2f", n / c}') x cat);" \
     "load $(load)"
[ "${QUORVEL_BENCH_COLD_ONLY:-}" = 1 ] && exit 0
read -r again_s again_t < <(run_until_settled "$home")
echo "restart on that history: ${again_s} ms (schedstat), ${again_t} ms (stat); net of start-up:" \
     "$((again_s - base_s)) ms, $((again_t - base_t)) ms; load $(load)"

# 4. a 100 MB unterminated line beside a log that grows by a message a second
home=$(new_home partial)
logs=$home/.claude/projects/p
mkdir -p "$logs"
: > "$logs/live.jsonl"
printf '{"type":"assistant","message":{"content":"' > "$logs/dead.jsonl"
head -c 100000000 /dev/zero | tr '\0' 'x' >> "$logs/dead.jsonl"
start_app "$home"
settle >/dev/null
journal=$home/.local/share/Quorvel/usage_store.json.journal
s0=$(sched_ns "$APP")
/usr/bin/python3 - "$logs/live.jsonl" "$journal" <<'PY'
import json, os, sys, time
log, journal = sys.argv[1], sys.argv[2]
size = lambda: os.path.getsize(journal) if os.path.exists(journal) else 0
delays = []
start = time.monotonic()
for i in range(30):
    before = size()
    line = {"type": "assistant", "sessionId": "live", "timestamp": "2026-01-01T00:00:00Z",
            "message": {"id": "m%d" % i, "model": "claude-sonnet-4-5", "usage": {"input_tokens": 10, "output_tokens": i + 1}}}
    t0 = time.monotonic()
    with open(log, "a") as f:
        f.write(json.dumps(line) + "\n")
    while size() == before and time.monotonic() - t0 < 5:
        time.sleep(0.005)
    delays.append(time.monotonic() - t0)
    time.sleep(max(0, start + i + 1 - time.monotonic()))
delays.sort()
print("appends reach the journal: median %.0f ms, max %.0f ms (%d appends)" % (
    1000 * delays[len(delays) // 2], 1000 * delays[-1], len(delays)))
PY
s1=$(sched_ns "$APP")
echo "100 MB unterminated line, one message a second: $(((s1 - s0) / 1000000)) ms CPU in 30 s; load $(load)"
stop_app

# 5. stop inside an 8 GB log without line ends (a hole: made at once)
home=$(new_home huge)
mkdir -p "$home/.claude/projects/p"
truncate -s 8G "$home/.claude/projects/p/huge.jsonl"
start_app "$home"
sleep 1
t0=$(date +%s%N)
stop_app
t1=$(date +%s%N)
echo "stop inside an 8 GB log without line ends, 1 s after start: exit $(((t1 - t0) / 1000000)) ms after SIGTERM; load $(load)"
grep -h "did not stop" "$home/app.log" || true
