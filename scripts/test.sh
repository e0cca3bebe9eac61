#!/usr/bin/env bash
# Installs what is missing, starts the services the tests use, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-format.sh

# Test servers from the npm registry, pinned by the lock file and taken from the cache that
# setup.sh filled.
if [ -f tests/fixtures/package-lock.json ]; then
  (cd tests/fixtures && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# A real CUPS scheduler for the printer and forwarding tests.
if ! lpstat -r 2>/dev/null | grep -q "scheduler is running"; then
  cupsd
  for _ in $(seq 1 50); do
    lpstat -r 2>/dev/null | grep -q "scheduler is running" && break
    sleep 0.2
  done
fi

scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 900
