#!/usr/bin/env bash
# Installs the Windows build into a fresh prefix, checks the tree (bin/ DLLs,
# lib/ import libraries, include/zq/, share/zq_audio.bin and share/home/), builds
# examples/detect_wav.c with MinGW against the installed import library and
# runs it under Wine on the bundled recording, from a folder outside the
# tree, with the DLLs found through PATH and no model folder given. Every
# frame's result must equal the Linux build's, byte for byte.
#   usage: install_parity_test.sh WIN_BUILD_DIR SOURCE_DIR LINUX_BUILD_DIR MINGW_CC WINE
# Exits 77 (skipped) when no Linux build is named.
set -euo pipefail
build_dir="$1"
source_dir="$2"
linux_dir="$3"
mingw_cc="$4"
wine="$5"
recording="$source_dir/data/sample/zq_sample.wav"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

# Stripped, as shipped.
cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
for f in bin/zq_audio_analytics.dll bin/zq_memory.dll bin/tensorflowlite_c.dll bin/zq-container.exe \
         lib/libzq_audio_analytics.dll.a lib/libzq_memory.dll.a lib/libtensorflowlite_c.dll.a \
         include/zq/zq_audio_analytics.h include/zq/zq_memory.h share/zq_audio.bin share/home/zq_audio.bin; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# Two hosts: linked with MinGW's -l on the import library, and built by
# CMake through the installed package.
mkdir -p "$work/host"
"$mingw_cc" -std=c99 -Wall -Wextra -Werror -I"$prefix/include/zq" "$source_dir/examples/detect_wav.c" \
  -L"$prefix/lib" -lzq_audio_analytics -o "$work/host/detect_wav.exe"
cmake -S "$source_dir/examples" -B "$work/example" \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -Dzq_audio_analytics_DIR="$prefix/lib/cmake/zq_audio_analytics" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/example" >/dev/null
cp "$work/example/detect_wav.exe" "$work/host/detect_wav_cmake.exe"

export WINEDEBUG=-all WINEPREFIX="$build_dir/wine-prefix" WINEPATH="Z:$prefix/bin"
# run_windows ARGS...: the host under Wine in its own folder; console line
# ends ("\r\n" in text mode) become "\n".
run_windows() { (cd "$work/host" && "$wine" "$@") | tr -d '\r'; }
# Wine maps drive Z: to the host's root.
run_windows detect_wav.exe "Z:$recording" --frames > "$work/windows.txt"
run_windows detect_wav_cmake.exe "Z:$recording" --frames > "$work/windows_cmake.txt"
for model in share/zq_audio.bin share/home/zq_audio.bin; do
  "$wine" "$prefix/bin/zq-container.exe" verify "Z:$prefix/$model" >/dev/null
done

if [ -z "$linux_dir" ] || [ ! -d "$linux_dir/lib" ]; then
  echo "no Linux build to compare with (ZQ_LINUX_REFERENCE_DIR); comparison skipped" >&2
  exit 77
fi
for model in share/zq_audio.bin share/home/zq_audio.bin; do
  cmp "$prefix/$model" "$linux_dir/$model" ||
    { echo "the Linux build bundles a different $model" >&2; exit 1; }
done
cc -std=c99 -Wall -Wextra -Werror -I"$source_dir/audio_analytics/include" "$source_dir/examples/detect_wav.c" \
  -L"$linux_dir/lib" -lzq_audio_analytics -Wl,-rpath,"$linux_dir/lib" -o "$work/detect_wav_linux"
"$work/detect_wav_linux" "$recording" --frames > "$work/linux.txt"

frames="$(wc -l < "$work/linux.txt")"
events="$(awk '$4 == 1' "$work/linux.txt" | wc -l)"
classified="$(awk '$5 == 2' "$work/linux.txt" | wc -l)"
[ "$frames" -gt 0 ] && [ "$events" -gt 0 ] ||
  { echo "the Linux reference has no events; nothing to compare" >&2; exit 1; }
for windows in windows windows_cmake; do
  if ! diff -u "$work/linux.txt" "$work/$windows.txt" > "$work/diff.txt"; then
    echo "Windows ($windows) and Linux results differ:" >&2
    head -n 40 "$work/diff.txt" >&2
    exit 1
  fi
done
echo "Windows install: $frames frame records ($events events, $classified classified) equal the Linux build's"
