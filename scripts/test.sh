#!/usr/bin/env bash
# The test command: installs dependencies, configures, builds and runs every
# test through ctest, then repeats the suite under the sanitizers:
#   1. build/        RelWithDebInfo, every test
#   2. build-asan/   ASan+UBSan, every test
#   3. build-tsan/   TSan, the tests labelled "threads"
#   4. build-fuzz/   clang + libFuzzer, a short run of every fuzz target
#   5. build-windows/ Windows x86-64 DLLs and tests cross-built with MinGW-w64,
#                    each test program run once under Wine
# ZQ_TEST_STAGES selects stages (default "main asan tsan fuzz windows"); JOBS
# the parallelism.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${JOBS:-$(nproc)}"
stages="${ZQ_TEST_STAGES:-main asan tsan fuzz windows}"
export CTEST_OUTPUT_ON_FAILURE=1

stage() { printf '\n=== %s (%s) ===\n' "$1" "$(date -u +%H:%M:%S)"; }
has_stage() { [[ " $stages " == *" $1 "* ]]; }

./scripts/install-deps.sh

if has_stage main; then
  stage "main build and tests"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$jobs"
  ctest --test-dir build -j "$jobs"
fi

if has_stage asan; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=address -DZQ_BUILD_BENCHMARKS=OFF
  cmake --build build-asan -j "$jobs"
  # allocator_may_return_null: an impossible allocation fails as it does
  # without the sanitizer (null or std::bad_alloc), which the code handles.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp" \
    ctest --test-dir build-asan -j "$jobs" -LE "nosanitize"
fi

if has_stage tsan; then
  stage "ThreadSanitizer (threaded tests)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_SANITIZE=thread -DZQ_BUILD_BENCHMARKS=OFF
  cmake --build build-tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp" \
    ctest --test-dir build-tsan -j "$jobs" -L threads
fi

if has_stage fuzz; then
  if [ -x scripts/fuzz.sh ]; then
    stage "fuzz smoke"
    ./scripts/fuzz.sh --smoke
  fi
fi
if has_stage windows; then
  stage "Windows x86-64 (MinGW-w64 cross-build, tests under Wine)"
  # The Linux library is the reference the Windows install is compared with.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$jobs" --target zq_audio_analytics zq_share_model
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCHMARKS=OFF -DZQ_LINUX_REFERENCE_DIR="$here/build"
  cmake --build build-windows -j "$jobs"
  # Wine's prefix is made once here, not by the first of several programs at once.
  WINEDEBUG=-all WINEPREFIX="$here/build-windows/wine-prefix" /usr/lib/wine/wine64 wineboot --init
  # Wine now and then fails to start one of several programs launched at once
  # (it ends within milliseconds, printing nothing). A failed test is run
  # once more, alone, with its output; a fault of ours fails both times.
  if ! ctest --test-dir build-windows -j "$jobs"; then
    echo "Running the failed Windows tests again, one at a time:"
    ctest --test-dir build-windows --rerun-failed --output-on-failure
  fi
  WINEPREFIX="$here/build-windows/wine-prefix" /usr/lib/wine/wineserver -k || true
fi

stage "all tests passed"
