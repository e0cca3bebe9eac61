#!/usr/bin/env bash
# Runs the relay benchmark and prints the RAW proxy's figures as ratios to socat's, measured in
# the same run: in process, then through the real headless program (against socat's default
# buffer, socat -b 65536 and a bare relay, the first byte's floor).
# Usage: bench/capture_relay_compare.sh [build dir]   (default: build)
set -euo pipefail
build_dir=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/capture_relay_bench" --benchmark_format=json --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def pick(prefix):
    return next(b for b in runs if b["name"].startswith(prefix))
t = pick("Relay_Throughput")
print(f"throughput  proxy {t['proxy_MiB/s']:8.1f} MiB/s  socat {t['socat_MiB/s']:8.1f} MiB/s  "
      f"proxy/socat {t['proxy/socat']:.2f}")
f = pick("ConnectToFirstByte")
print(f"first byte  proxy {f['proxy_us']:8.1f} us     socat {f['socat_us']:8.1f} us     "
      f"proxy/socat {f['proxy/socat']:.2f}")
PY
/usr/bin/python3 "$(dirname "$0")/capture_relay_program.py" "$build_dir"
