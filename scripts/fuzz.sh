#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and ASan+UBSan in build-fuzz/,
# writes their seed corpora with the project's own seed writer, and fuzzes
# each target in turn (one job: the machine is shared).
#   scripts/fuzz.sh [SECONDS]   fuzz each target for SECONDS (default 600)
#   scripts/fuzz.sh --smoke     a 30-second run of each target
# New corpus entries go to build-fuzz/fuzz/work/<target>/, crashes to
# build-fuzz/fuzz/artifacts/<target>/; keep a crash input as a regression
# seed in fuzz/regressions/<target>/ once it is fixed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="$(realpath -m "${BUILD_DIR:-build-fuzz}")"
jobs="${JOBS:-2}"
seconds=600
case "${1:-}" in
  --smoke) seconds=30 ;;
  "") ;;
  *) seconds="$1" ;;
esac

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZQ_BUILD_FUZZERS=ON -DZQ_SANITIZE=address -DZQ_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" -j "$jobs" --target zq_fuzz_container zq_fuzz_net_spec zq_fuzz_seeds
fuzz_dir="$build_dir/fuzz"
"$fuzz_dir/zq_fuzz_seeds" "$fuzz_dir/corpus"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in container net_spec; do
  work="$fuzz_dir/work/$target"
  artifacts="$fuzz_dir/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  run_dir="$fuzz_dir/run/$target"
  mkdir -p "$run_dir"
  inputs=("$work" "$fuzz_dir/corpus/$target")
  [ -d "$here/fuzz/regressions/$target" ] && inputs+=("$here/fuzz/regressions/$target")
  max_len=4096
  [ "$target" = net_spec ] && max_len=65536
  printf '\n=== fuzzing %s for %s s ===\n' "$target" "$seconds"
  # The container target writes its scratch file into the current folder.
  (cd "$run_dir" && "$fuzz_dir/zq_fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" \
     -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "${inputs[@]}")
done
