#!/usr/bin/env bash
# Whole-process cost of quorvel-relay sending one event to a live receiver,
# beside starting /bin/true, measured with hyperfine.
#
#   bench/relay.sh [build-dir] [runs]      (defaults: build, 300)
#
# Prints the median and mean of each command and the ratio of the medians.
set -euo pipefail

BUILD_DIR=${1:-build}
RUNS=${2:-300}
RELAY="$BUILD_DIR/QuorvelRelay/quorvel-relay"
SERVER="$BUILD_DIR/bench/hook_channel_bench"
for f in "$RELAY" "$SERVER"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $BUILD_DIR)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/bootstrap)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qvrelay.XXXXXX)
SOCKET="$WORK/run/quorvel.sock"
"$SERVER" --serve "$SOCKET" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
cleanup() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.05; done
[ -S "$SOCKET" ] || { echo "receiver did not start"; cat "$WORK/server.log"; exit 1; }

hyperfine -N --warmup 30 --runs "$RUNS" --export-json "$WORK/result.json" \
  --command-name "/bin/true" "/bin/true" \
  --command-name "quorvel-relay" \
  "$RELAY --agent claude --state working --session-id bench --input-tokens 1200 --output-tokens 340 --model claude-3-5-sonnet --socket $SOCKET"

python3 - "$WORK/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
t, r = results["/bin/true"], results["quorvel-relay"]
for name, x in (("/bin/true", t), ("quorvel-relay", r)):
    print(f"{name:14s} median {x['median']*1000:7.3f} ms  mean {x['mean']*1000:7.3f} ms  runs {len(x['times'])}")
print(f"ratio of medians (relay / true): {r['median'] / t['median']:.2f}")
PY
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
grep -E "received" "$WORK/server.log" || true
