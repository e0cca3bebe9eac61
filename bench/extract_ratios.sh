#!/usr/bin/env bash
# Barcode extraction next to its floors, measured in the same run: for each corpus, the median
# time of extraction, of one memchr pass counting '^', and of one plain memchr pass, and the
# ratio of extraction to the '^' count (the goal is at most 1.5).
# Usage: bench/extract_ratios.sh [build dir] [repetitions]   (defaults: build, 9)
set -euo pipefail
build_dir=${1:-build}
repetitions=${2:-9}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build_dir/bench/extract_barcodes_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  >/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
names = {"2": "64 MiB dense labels", "1": "8 MiB labels, graphics", "0": "8 MiB labels, no graphics"}
median = {}
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    if run.get("aggregate_name") != "median":
        continue
    kind, corpus = run["run_name"].split("/corpus:")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    median[(kind, corpus)] = run["cpu_time"] * scale
print(f"{'corpus':26} {'memchr ^ ms':>11} {'memchr ms':>9} {'extract ms':>10} {'ratio':>5}")
for corpus, name in names.items():
    floor = median[("BM_MemchrCountCarets", corpus)]
    plain = median[("BM_MemchrFloor", corpus)]
    extract = median[("BM_ExtractBarcodes", corpus)]
    print(f"{name:26} {floor:11.2f} {plain:9.2f} {extract:10.2f} {extract / floor:5.2f}")
PY
