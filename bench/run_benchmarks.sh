#!/usr/bin/env bash
# Builds the benchmarks, runs both executables with repetitions and prints
# the tables of docs/benchmarks.md (medians, baselines, ratios).
#   bench/run_benchmarks.sh [BUILD_DIR] [OUT_DIR]
# Defaults: build/ and build/bench-results/. Run on a quiet machine; the
# load average at the start of each executable is printed with the tables.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$here/build}"
out_dir="${2:-$build_dir/bench-results}"
repetitions="${REPETITIONS:-5}"
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-2}" --target bench
mkdir -p "$out_dir"
for exe in zq_bench_front_end zq_bench_engine; do
  "$build_dir/bin/$exe" --benchmark_repetitions="$repetitions" \
    --benchmark_out="$out_dir/$exe.json" --benchmark_out_format=json >"$out_dir/$exe.txt" 2>&1
done
python3 "$here/bench/report.py" "$out_dir/zq_bench_front_end.json" "$out_dir/zq_bench_engine.json"
