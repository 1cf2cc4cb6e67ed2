#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and ASan+UBSan in build-fuzz/,
# writes their seed corpora with the project's own seed writers, and fuzzes
# each target in turn with one job (the machine is shared).
#   scripts/fuzz.sh [SECONDS] [TARGET...]  fuzz each TARGET (default: all) for
#                                          SECONDS (default 1800)
#   scripts/fuzz.sh --smoke                60 seconds of every target (CI)
# With KEEP_GOING=1 a target keeps fuzzing after a finding (libFuzzer's fork
# mode with one job), so a long run collects every crash it meets.
# Targets: container, net_spec (serialisation), model (backend load and
# forward), engine (zqAudio_Init and zqAudio_Process on container bytes).
# New corpus entries go to build-fuzz/fuzz/work/<target>/, crash inputs to
# build-fuzz/fuzz/artifacts/<target>/ (cleared when the target starts) and a
# log per target to
# build-fuzz/fuzz/logs/. Exits non-zero when any target found something;
# keep a crash input as a regression seed in fuzz/regressions/<target>/ once
# it is fixed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="$(realpath -m "${BUILD_DIR:-build-fuzz}")"
jobs="${JOBS:-2}"
all_targets=(container net_spec model engine)
seconds=1800
targets=()
case "${1:-}" in
  --smoke) seconds=60; shift ;;
  "") ;;
  *) seconds="$1"; shift ;;
esac
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_BUILD_FUZZERS=ON -DZQ_SANITIZE=address -DZQ_BUILD_BENCHMARKS=OFF >/dev/null
build_targets=(zq_fuzz_seeds zq_fuzz_model_seeds)
for target in "${targets[@]}"; do build_targets+=("zq_fuzz_$target"); done
cmake --build "$build_dir" -j "$jobs" --target "${build_targets[@]}"
fuzz_dir="$build_dir/fuzz"
"$fuzz_dir/zq_fuzz_seeds" "$fuzz_dir/corpus"
"$fuzz_dir/zq_fuzz_model_seeds" "$fuzz_dir/corpus"

# Oversized allocations fail as they do without the sanitizer (null or
# std::bad_alloc) instead of ending the run: a model may declare tensors of
# any size, and refusing them is the code's job. Real memory growth is still
# caught by -rss_limit_mb.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside the uninstrumented TensorFlow Lite prebuilt are not ours.
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp"
failed=()
keep_going=()
[ "${KEEP_GOING:-0}" = 1 ] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
mkdir -p "$fuzz_dir/logs"
for target in "${targets[@]}"; do
  work="$fuzz_dir/work/$target"
  artifacts="$fuzz_dir/artifacts/$target"
  run_dir="$fuzz_dir/run/$target"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$run_dir"
  inputs=("$work" "$fuzz_dir/corpus/$target")
  [ -d "$here/fuzz/regressions/$target" ] && inputs+=("$here/fuzz/regressions/$target")
  case "$target" in
    net_spec) max_len=65536 ;;
    model|engine) max_len=16384 ;;
    *) max_len=4096 ;;
  esac
  log="$fuzz_dir/logs/$target.log"
  printf '\n=== fuzzing %s for %s s (log %s) ===\n' "$target" "$seconds" "$log"
  # Targets write their scratch files into the current folder.
  if (cd "$run_dir" && "$fuzz_dir/zq_fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" \
        -rss_limit_mb=2048 -malloc_limit_mb=1048576 -timeout=10 -print_final_stats=1 \
        ${keep_going[@]+"${keep_going[@]}"} -artifact_prefix="$artifacts/" "${inputs[@]}") >"$log" 2>&1 &&
     [ -z "$(ls -A "$artifacts")" ]; then
    grep -E '^#[0-9]+' "$log" | tail -1 || true
    grep -E '^Done |^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
  else
    echo "FINDING in $target: see $log and $artifacts/"
    grep -E "==ERROR|ERROR: libFuzzer|SUMMARY: |^    #[0-9]" "$log" | head -30 || true
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
echo "fuzzing finished without findings"
