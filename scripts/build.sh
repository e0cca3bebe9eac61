#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR): everything, or only the targets named after
# --target. Build output goes to standard error, so a caller's standard output stays its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
targets=()
if [ "${1:-}" = "--target" ]; then
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  [ "${1:-}" = "--" ] && shift
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >&2
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}" >&2
