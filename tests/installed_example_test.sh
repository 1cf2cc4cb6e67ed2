#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/ against the
# installed CMake package and the pkg-config files, and runs the examples on
# the bundled recording with the installed default model: detect_incidents
# (engine + libzq_events) must print exactly the incidents zq-detect prints;
# the installed tools run from the prefix too.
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
         lib/libzq_events.so lib/libzq_events.so.1 include/zq/zq_events.h lib/pkgconfig/zq_events.pc \
         lib/cmake/zq_audio_analytics/zq_audio_analyticsConfig.cmake lib/pkgconfig/zq_audio_analytics.pc \
         share/zq_audio.bin share/home/zq_audio.bin bin/zq-detect bin/zq-container lib/libzq_audio_io.so include/zq/zq_audio_io.h \
         lib/pkgconfig/zq_audio_io.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

cmake -S "$source_dir/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$sanitize_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitize_flags" >/dev/null
cmake --build "$work/example" >/dev/null
# The installed library finds its neighbours (RUNPATH $ORIGIN) and its model in ../share.
out="$(LD_LIBRARY_PATH="$prefix/lib" "$work/example/detect_wav" "$source_dir/data/sample/zq_sample.wav")"
echo "$out"
# A here-string, not a pipe: grep -q stops reading at its first match, and
# under pipefail the writer's SIGPIPE would fail a passing check.
grep -q "loud" <<<"$out" || { echo "the example reported no loud sound" >&2; exit 1; }

# The incidents host: the same lines as zq-detect's incidents, from the
# CMake build and from the pkg-config one.
sample="$source_dir/data/sample/zq_sample.wav"
expected="$("$prefix/bin/zq-detect" --quiet --format csv "$sample" | grep '^incident,')"
[ -n "$expected" ] || { echo "zq-detect reported no incident" >&2; exit 1; }
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -std=c99 -Wall -Wextra -Werror $sanitize_flags \
  "$source_dir/examples/detect_incidents.c" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zq_events) \
  -Wl,-rpath,"$prefix/lib" -o "$work/detect_incidents_pc"
for host in "$work/example/detect_incidents" "$work/detect_incidents_pc"; do
  got="$(LD_LIBRARY_PATH="$prefix/lib" "$host" "$sample")"
  if [ "$got" != "$expected" ]; then
    echo "$host printed other incidents than zq-detect:" >&2
    diff <(echo "$expected") <(echo "$got") >&2 || true
    exit 1
  fi
done
echo "$expected"

# pkg-config route, compiled as plain C.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -std=c99 -Wall -Wextra -Werror $sanitize_flags \
  "$source_dir/examples/detect_wav.c" $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zq_audio_analytics) \
  -Wl,-rpath,"$prefix/lib" -o "$work/detect_wav_pc"
"$work/detect_wav_pc" "$source_dir/data/sample/zq_sample.wav" >/dev/null
# The audio file reader through its own pkg-config file, as plain C.
cat > "$work/read_audio.c" <<'C'
#include <stdio.h>
#include <zq_audio_io.h>
int main(int argc, char **argv) {
  char error[256] = "";
  zqAudioIoInfo info;
  zqAudioIoReader *reader = zqAudioIo_Open(argc > 1 ? argv[1] : NULL, 8000, &info, error, sizeof error);
  if (reader == NULL) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  int16_t block[ZQ_AUDIO_IO_BLOCK_SAMPLES];
  int32_t count = 0;
  long long total = 0;
  while (zqAudioIo_Read(reader, block, ZQ_AUDIO_IO_BLOCK_SAMPLES, &count, error, sizeof error) == ZQ_AUDIO_IO_OK &&
         count > 0) {
    total += count;
  }
  zqAudioIo_Close(reader);
  printf("%lld %lld\n", total, (long long)info.expectedSamples);
  return 0;
}
C
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -std=c99 -Wall -Wextra -Werror $sanitize_flags "$work/read_audio.c" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zq_audio_io) -Wl,-rpath,"$prefix/lib" \
  -o "$work/read_audio"
read -r got expected <<<"$("$work/read_audio" "$source_dir/data/sample/zq_sample.wav")"
[ "$got" -gt 0 ] && [ $((got - expected)) -ge -1 ] && [ $((got - expected)) -le 1 ] ||
  { echo "the installed audio reader read $got samples, expected $expected" >&2; exit 1; }
# The installed tools find their libraries and the default model on their own;
# both bundled models are usable.
for model in share/zq_audio.bin share/home/zq_audio.bin; do
  "$prefix/bin/zq-container" verify "$prefix/$model" >/dev/null
done
events="$("$prefix/bin/zq-detect" --quiet --format csv "$source_dir/data/sample/zq_sample.wav")"
grep -q ",classified," <<<"$events" ||
  { echo "the installed zq-detect reported no classified sound" >&2; exit 1; }
# The GStreamer element and the Python package work from the prefix (a
# sanitizer build's plugin and libraries cannot load into these programs).
if [ -z "$sanitize_flags" ] && [ -e "$prefix/lib/gstreamer-1.0/libgstzqaudio.so" ]; then
  GST_REGISTRY="$work/registry.bin" GST_PLUGIN_PATH="$prefix/lib/gstreamer-1.0" gst-inspect-1.0 zqaudiodetect >/dev/null
  messages="$(GST_REGISTRY="$work/registry.bin" GST_PLUGIN_PATH="$prefix/lib/gstreamer-1.0" \
    gst-launch-1.0 -m filesrc location="$source_dir/data/sample/zq_sample.wav" ! decodebin ! audioconvert ! \
    audioresample ! zqaudiodetect ! fakesink)"
  grep -q "kind=(string)classified" <<<"$messages" ||
    { echo "the installed GStreamer element reported no classified sound" >&2; exit 1; }
fi
if [ -z "$sanitize_flags" ] && [ -e "$prefix/python/zq_audio/__init__.py" ]; then
  env -u ZQ_AUDIO_LIBRARY_DIR PYTHONPATH="$prefix/python" /usr/bin/python3 -c \
    'import sys, zq_audio; sys.exit(0 if any(e.kind == "classified" for e in zq_audio.detect_file(sys.argv[1])) else 1)' \
    "$source_dir/data/sample/zq_sample.wav" ||
    { echo "the installed Python package reported no classified sound" >&2; exit 1; }
fi
echo "installed package: ok"
