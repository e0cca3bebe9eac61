#!/usr/bin/env bash
# Builds the core's unit tests with sanitizers and runs them: AddressSanitizer with
# UndefinedBehaviorSanitizer for every core module, ThreadSanitizer for the capture and state
# tests, whose threads share the most. No window or program is built. Expects what scripts/test.sh
# starts (packages, test servers, cupsd).
set -euo pipefail
cd "$(dirname "$0")/.."

run_sanitized() {
  local sanitizer=$1 dir=$2 labels=$3
  shift 3
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMTRACE_SANITIZE="$sanitizer" \
    -DBRIMTRACE_BUILD_PROGRAM=OFF -DBRIMTRACE_BUILD_BENCH=OFF >&2
  cmake --build "$dir" -j"$(nproc)" "$@" >&2
  # The accept-failure test exhausts the process's file descriptors, which leaves the sanitizer
  # runtime itself unable to read /proc (false vptr reports); the thousand-client load test
  # measures throughput, which instrumentation slows beyond its bounds.
  local select=(-E '^web_|AFailedAcceptIsRecorded|AThousandClientsAtOnce')
  [ -n "$labels" ] && select+=(-L "$labels")
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 "${select[@]}")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_sanitized address,undefined build-asan ''
run_sanitized thread build-tsan '^(capture|state)$' --target tests_capture --target tests_state
