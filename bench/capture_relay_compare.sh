#!/usr/bin/env bash
# Runs the relay benchmark and prints the RAW proxy's figures as ratios to socat's, measured in
# the same run. Usage: bench/capture_relay_compare.sh [build dir]   (default: build)
set -euo pipefail
build_dir=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/capture_relay_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def pick(prefix, relay):
    return next(b for n, b in runs.items() if n.startswith(prefix) and f"relay:{relay}" in n)
proxy, socat = pick("Relay_Throughput", 0), pick("Relay_Throughput", 1)
print(f"throughput  proxy {proxy['bytes_per_second'] / 2**20:8.1f} MiB/s   "
      f"socat {socat['bytes_per_second'] / 2**20:8.1f} MiB/s   "
      f"proxy/socat {proxy['bytes_per_second'] / socat['bytes_per_second']:.2f}")
proxy, socat = pick("ConnectToFirstByte", 0), pick("ConnectToFirstByte", 1)
print(f"first byte  proxy {proxy['real_time']:8.1f} {proxy['time_unit']}        "
      f"socat {socat['real_time']:8.1f} {socat['time_unit']}        "
      f"proxy/socat {proxy['real_time'] / socat['real_time']:.2f}")
PY
