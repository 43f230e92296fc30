#!/usr/bin/env bash
# The hook channel against the running application, each figure beside a bare
# C receiver measured in the same run:
#   - start-up to the hook socket accepting (goal <= 100 ms)
#   - 1,000 relays started at once: every event arrives, >= 8,000 events/s, and
#     the same rate whether the application holds 10, 1,000 or 10,000 sessions
# Runs on private buses (scripts/dbus-env), each application in its own
# temporary HOME.
#   bench/hook_flood.sh [build dir] [relays] [startup runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
RELAYS="${2:-1000}"
RUNS="${3:-15}"
if [ "${INSIDE_DBUS_ENV:-}" != 1 ]; then
  INSIDE_DBUS_ENV=1 exec scripts/dbus-env -- "$0" "$BUILD_DIR" "$RELAYS" "$RUNS"
fi
for f in QuorvelApp/Quorvel QuorvelRelay/quorvel-relay bench/bare_receiver bench/hook_flood; do
  [ -x "$BUILD_DIR/$f" ] || { echo "missing $BUILD_DIR/$f: build first (scripts/build)" >&2; exit 1; }
done
"$BUILD_DIR/bench/hook_flood" startup --app "$BUILD_DIR/QuorvelApp/Quorvel" --bare "$BUILD_DIR/bench/bare_receiver" \
  --runs "$RUNS"
echo
"$BUILD_DIR/bench/hook_flood" flood --app "$BUILD_DIR/QuorvelApp/Quorvel" --bare "$BUILD_DIR/bench/bare_receiver" \
  --relay "$BUILD_DIR/QuorvelRelay/quorvel-relay" --relays "$RELAYS"
