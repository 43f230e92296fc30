#!/usr/bin/env bash
# The application started over a large usage journal (a sparse file of NULs,
# as a disk that lost its data leaves one): how soon it answers a hook event,
# how soon it exits on SIGTERM sent while the journal is still being read, and
# the highest resident memory seen, beside the same run over an empty journal
# (the anchor). Each run has its own temporary HOME; no bus is needed.
#
#   bench/journal_load.sh [build dir] [journal GiB]      (defaults: build, 1)
#
# QUORVEL=<path> measures another application binary (default: the build's
# libexec/quorvel/Quorvel, started directly).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
GIB="${2:-1}"
APP="${QUORVEL:-$BUILD_DIR/libexec/quorvel/Quorvel}"
[ -x "$APP" ] || { echo "missing $APP: build first (scripts/build)" >&2; exit 1; }
echo "journal load: $APP (load average $(cut -d' ' -f1-3 /proc/loadavg))"
for bytes in 0 $((GIB << 30)); do
  for term in never 0.15; do
    WORK=$(mktemp -d /tmp/qvjournal.XXXXXX)
    /usr/bin/python3 - "$APP" "$WORK" "$bytes" "$term" <<'PY'
import json, os, signal, socket, subprocess, sys, time
app, work, size, term = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = {k: v for k, v in os.environ.items() if k != 'DBUS_SESSION_BUS_ADDRESS'}
for name in ('HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR', 'XDG_STATE_HOME'):
    env[name] = os.path.join(work, name.lower())
    os.makedirs(env[name], mode=0o700)
env['QT_QPA_PLATFORM'] = 'offscreen'
data = os.path.join(env['XDG_DATA_HOME'], 'Quorvel')
os.makedirs(data)
with open(os.path.join(data, 'usage_store.json.journal'), 'wb') as f:
    f.truncate(size)
sock = os.path.join(data, 'run', 'quorvel.sock')
start = time.monotonic()
app_process = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
answered = termed = None
peak = 0
while time.monotonic() - start < 120 and app_process.poll() is None:
    try:
        for line in open(f'/proc/{app_process.pid}/status'):
            if line.startswith('VmRSS'):
                peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    now = time.monotonic() - start
    if answered is None:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(0.05)
            s.connect(sock)
            s.sendall(json.dumps({"agent": "claude", "state": "working", "session_id": "bench"}).encode())
            s.settimeout(60)
            if s.recv(64).startswith(b'{"ok":true}'):
                answered = time.monotonic() - start
            s.close()
        except OSError:
            pass
    if termed is None and ((term == 'never' and answered is not None) or (term != 'never' and now >= float(term))):
        app_process.send_signal(signal.SIGTERM)
        termed = time.monotonic()
    time.sleep(0.01)
if app_process.poll() is None:
    app_process.kill()
app_process.wait()
exit_after = time.monotonic() - termed if termed else float('nan')
first = f'{answered:6.2f} s' if answered is not None else '   never'
when = 'after the first answer' if term == 'never' else f'at {term} s'
print(f'  journal {size >> 20:5d} MiB   first hook event answered {first}   SIGTERM {when:>22}: exit {exit_after:5.2f} s later   peak RSS {peak >> 10:5d} MiB')
PY
    rm -rf "$WORK"
  done
done
echo "  goal: over any journal, hook events are answered and SIGTERM honoured as over an empty one, in bounded memory (load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
