#!/usr/bin/env bash
# Builds the core's unit tests with sanitizers and runs them: AddressSanitizer with
# UndefinedBehaviorSanitizer for every core module, ThreadSanitizer for every module that runs
# threads: capture, state, the service client and automatic upload, the window's command thread
# and lanes, and the headless host's output writer. No window or program is built. Expects what
# scripts/test.sh starts (packages, test servers, cupsd).
set -euo pipefail
cd "$(dirname "$0")/.."

# run_sanitized <sanitizer> <build dir> <program ON|OFF> <ctest selection> [-- build arguments]
# The lanes and the headless writer are tested in folders that are configured only with the
# program; only test programs that do not run the program are built, never the program itself
# (a test whose program is not built is left out by ctest's label selection).
run_sanitized() {
  local sanitizer=$1 dir=$2 program=$3 selection=$4
  shift 4
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMTRACE_SANITIZE="$sanitizer" \
    -DBRIMTRACE_BUILD_PROGRAM="$program" -DBRIMTRACE_BUILD_BENCH=OFF >&2
  cmake --build "$dir" -j"$(nproc)" "$@" >&2
  # The accept-failure test exhausts the process's file descriptors, which leaves the sanitizer
  # runtime itself unable to read /proc (false vptr reports); the thousand-client load test
  # measures throughput, which instrumentation slows beyond its bounds.
  local exclude='^web_|AFailedAcceptIsRecorded|AThousandClientsAtOnce'
  if [ -z "$selection" ]; then
    (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 -E "$exclude")
  else
    # Whole folders by label, single suites by name: ctest ANDs -L with -R, so each is a run.
    local label=${selection%%;*} names=${selection#*;}
    (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 -E "$exclude" -L "$label")
    (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 900 -E "$exclude" -R "$names")
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_sanitized address,undefined build-asan OFF ''
run_sanitized thread build-tsan ON '^(capture|state|service)$;^(LineWriterTest|CommandLanesTest|CommandThreadTest)\.' \
  --target unit_tests_capture --target unit_tests_state --target unit_tests_service \
  --target line_writer_test --target command_lanes_test
