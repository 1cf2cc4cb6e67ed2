#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/ against the
# installed CMake package and the pkg-config file, and runs the example on the
# bundled recording with the installed default model; the installed tools
# run from the prefix too.
#   usage: installed_example_test.sh BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
# SANITIZER_FLAGS: the flags the libraries were built with, which a program
# linking them needs as well (an ASan library wants the ASan runtime first).
set -euo pipefail
build_dir="$1"
source_dir="$2"
sanitize_flags="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in lib/libzq_audio_analytics.so lib/libzq_memory.so include/zq/zq_audio_analytics.h \
         lib/cmake/zq_audio_analytics/zq_audio_analyticsConfig.cmake lib/pkgconfig/zq_audio_analytics.pc \
         share/zq_audio.bin bin/zq-detect bin/zq-container; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

cmake -S "$source_dir/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$sanitize_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitize_flags" >/dev/null
cmake --build "$work/example" >/dev/null
# The installed library finds its neighbours (RUNPATH $ORIGIN) and its model in ../share.
out="$(LD_LIBRARY_PATH="$prefix/lib" "$work/example/detect_wav" "$source_dir/data/sample/zq_sample.wav")"
echo "$out"
echo "$out" | grep -q "loud" || { echo "the example reported no loud sound" >&2; exit 1; }

# pkg-config route, compiled as plain C.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -std=c99 -Wall -Wextra -Werror $sanitize_flags \
  "$source_dir/examples/detect_wav.c" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zq_audio_analytics) \
  -Wl,-rpath,"$prefix/lib" -o "$work/detect_wav_pc"
"$work/detect_wav_pc" "$source_dir/data/sample/zq_sample.wav" >/dev/null
# The installed tools find their libraries and the default model on their own.
"$prefix/bin/zq-container" verify "$prefix/share/zq_audio.bin" >/dev/null
events="$("$prefix/bin/zq-detect" --quiet --format csv "$source_dir/data/sample/zq_sample.wav")"
echo "$events" | grep -q ",classified," ||
  { echo "the installed zq-detect reported no classified sound" >&2; exit 1; }
echo "installed package: ok"
