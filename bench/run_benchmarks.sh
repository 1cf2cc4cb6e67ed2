#!/usr/bin/env bash
# Builds the benchmarks, runs both executables with repetitions and writes
# docs/benchmarks.md (medians, baselines, ratios, the machine); DOC=FILE
# writes elsewhere.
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
doc="${DOC:-$here/docs/benchmarks.md}"
# The archive scan's section is measured apart (bench/scan_throughput.py) and kept.
scan_section="$(sed -n '/^<!-- scan:begin -->$/,/^<!-- scan:end -->$/p' "$doc" 2>/dev/null || true)"
# So is zq-watch's (bench/zq_watch_scale.py).
watch_section="$(sed -n '/^<!-- zq-watch scale: begin -->$/,/^<!-- zq-watch scale: end -->$/p' "$doc" 2>/dev/null || true)"
# And the scan against zq-detect on dense audio (bench/scan_dense.py).
dense_section="$(sed -n '/^<!-- scan-dense:begin -->$/,/^<!-- scan-dense:end -->$/p' "$doc" 2>/dev/null || true)"
# And the model search's analysis times (model/search.py).
model_section="$(sed -n '/^<!-- model search: begin -->$/,/^<!-- model search: end -->$/p' "$doc" 2>/dev/null || true)"
{
  echo "# Benchmarks"
  echo
  echo "Written by \`bench/run_benchmarks.sh\` (Google Benchmark, $repetitions repetitions, medians); every"
  echo "figure stands beside a baseline measured in the same run, so the ratios hold on a noisy machine."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
  echo "- Compiler: $(c++ --version | head -1); build type RelWithDebInfo"
  echo "- Command: \`bench/run_benchmarks.sh\` (raw results in \`build/bench-results/\`)"
  echo
  /usr/bin/python3 "$here/bench/report.py" "$out_dir/zq_bench_front_end.json" "$out_dir/zq_bench_engine.json"
  if [ -n "$scan_section" ]; then printf '\n%s\n' "$scan_section"; fi
  if [ -n "$watch_section" ]; then printf '\n%s\n' "$watch_section"; fi
  if [ -n "$dense_section" ]; then printf '\n%s\n' "$dense_section"; fi
  if [ -n "$model_section" ]; then printf '\n%s\n' "$model_section"; fi
} > "$doc"
cat "$doc"
