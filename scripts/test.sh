#!/usr/bin/env bash
# Installs what is missing, starts the services the tests use, builds, and runs every test.
# Arguments, if any, are a command run after the tests pass while those services still run (CI
# runs the sanitizer builds so). A cupsd this script started is stopped when it ends; one that was
# running before is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh

# Test servers from the npm registry, pinned by the lock file and taken from the cache that
# setup.sh filled.
if [ -f tests/fixtures/package-lock.json ]; then
  (cd tests/fixtures && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

scheduler_running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

started_cupsd=""
stop_started_cupsd() {
  [ -n "$started_cupsd" ] || return 0
  kill -TERM "$started_cupsd" 2>/dev/null || return 0
  # cupsd finishes its jobs' bookkeeping on SIGTERM; one that hangs is not waited for long.
  for _ in $(seq 1 50); do
    kill -0 "$started_cupsd" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$started_cupsd" 2>/dev/null || true
  wait "$started_cupsd" 2>/dev/null || true
}
trap stop_started_cupsd EXIT

# A real CUPS scheduler for the printer and forwarding tests. Started in the foreground (-f) as
# this script's child, so that its process id is known and it can be stopped at the end.
if ! scheduler_running; then
  cupsd -f &
  started_cupsd=$!
  deadline=$((SECONDS + 20))
  until scheduler_running; do
    if ! kill -0 "$started_cupsd" 2>/dev/null; then
      wait "$started_cupsd" || true
      started_cupsd=""
      echo "test.sh: cupsd exited at start; see /var/log/cups/error_log" >&2
      exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "test.sh: the CUPS scheduler did not answer within 20 s of starting cupsd;" \
        "see /var/log/cups/error_log" >&2
      exit 1
    fi
    sleep 0.2
  done
fi

scripts/build.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 900)
if [ $# -gt 0 ]; then
  "$@"
fi
