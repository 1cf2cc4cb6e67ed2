#!/usr/bin/env bash
# The Debian package of the whole project (cmake/DebianPackage.cmake): built
# with cpack from this build tree, then
#  - cmake --install to a prefix of its own writes nothing outside it;
#  - its name, contents (libraries, tools, models, plugin, Python package,
#    the zq-watch unit and configuration) and copyright file are checked;
#  - its dependencies: every library a binary in it needs is in the package or
#    comes from a Debian package its Depends names, so that apt-get brings
#    everything on a fresh Debian 12;
#  - it is installed with apt-get install ./zq-audio_*.deb into a throwaway
#    copy of this machine (an overlay over / in a private mount namespace, so
#    this machine is left as it was), where zq-detect on the sample prints
#    what the build tree's zq-detect prints, the Python package and the
#    GStreamer plugin load from the system's python3 and gst-inspect-1.0,
#    the zq-watch unit passes systemd-analyze verify and the service's user
#    and state folder exist; then it is purged.
# The install part needs root and overlay mounts; without them it is skipped
# (exit 77) after the checks above.
# usage: debian_package_test.sh BUILD_DIR SOURCE_DIR VERSION LICENSE_SPDX
set -euo pipefail
build_dir="$(cd "$1" && pwd)" source_dir="$(cd "$2" && pwd)" version="$3" licence="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d /tmp/zq-deb-test.XXXXXX)"
# The mounts end with their namespace; what stays is files.
trap 'rm -rf --one-file-system "$work"' EXIT

# cmake --install into a folder of one's own writes nothing outside it, the
# service's files included (DIR/etc/zq-watch, DIR/var/lib/zq-watch, DIR/lib/systemd).
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log" 2>&1 || fail "cmake --install: $(cat "$work/install.log")"
outside="$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$work/prefix/" || true)"
[ -z "$outside" ] || fail "cmake --install --prefix wrote outside the prefix: $outside"
if [ -x "$build_dir/bin/zq-watch" ]; then
  grep -qx "ExecStart=$work/prefix/bin/zq-watch $work/prefix/etc/zq-watch/zq-watch.yaml" \
    "$work/prefix/lib/systemd/system/zq-watch.service" || fail "the unit of a prefix install: $(cat "$work/prefix/lib/systemd/system/zq-watch.service")"
  grep -qx "state: $work/prefix/var/lib/zq-watch" "$work/prefix/etc/zq-watch/zq-watch.yaml" || fail "the configuration's state folder"
  [ -d "$work/prefix/var/lib/zq-watch" ] || fail "no state folder under the prefix"
  # A second install keeps the configuration someone edited.
  echo "# edited" >> "$work/prefix/etc/zq-watch/zq-watch.yaml"
  cmake --install "$build_dir" --prefix "$work/prefix" > /dev/null 2>&1
  tail -1 "$work/prefix/etc/zq-watch/zq-watch.yaml" | grep -qx "# edited" || fail "cmake --install replaced an edited configuration"
fi

# Build the package from what is built.
(cd "$build_dir" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || fail "cpack: $(tail -20 "$work/cpack.log")"
deb="$work/out/zq-audio_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Contents: what the build made is in it.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' > "$work/contents"
expect=(opt/zq-audio/lib/libzq_audio_analytics.so.1 opt/zq-audio/lib/libzq_memory.so.1
        opt/zq-audio/lib/libzq_events.so.1 opt/zq-audio/lib/libzq_audio_io.so.1
        opt/zq-audio/bin/zq-detect opt/zq-audio/bin/zq-container opt/zq-audio/share/zq_audio.bin
        opt/zq-audio/include/zq/zq_audio_analytics.h opt/zq-audio/lib/pkgconfig/zq_events.pc
        opt/zq-audio/python/zq_audio/__init__.py opt/zq-audio/python/zq_audio/scan/__main__.py
        usr/bin/zq-detect usr/share/doc/zq-audio/copyright etc/ld.so.conf.d/zq-audio.conf
        usr/lib/python3/dist-packages/zq_audio.pth)
[ -f "$build_dir/share/home/zq_audio.bin" ] && expect+=(opt/zq-audio/share/home/zq_audio.bin)
[ -f "$build_dir/lib/gstreamer-1.0/libgstzqaudio.so" ] &&
  expect+=(opt/zq-audio/lib/gstreamer-1.0/libgstzqaudio.so "$(pkg-config --variable=pluginsdir gstreamer-1.0 | sed 's|^/||')/libgstzqaudio.so")
watch=0
if [ -x "$build_dir/bin/zq-watch" ]; then
  watch=1
  expect+=(opt/zq-audio/bin/zq-watch usr/bin/zq-watch lib/systemd/system/zq-watch.service
           etc/zq-watch/zq-watch.yaml var/lib/zq-watch/ usr/lib/sysusers.d/zq-watch.conf)
fi
for path in "${expect[@]}"; do
  grep -qxF "$path" "$work/contents" || fail "the package has no $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/zq-watch/zq-watch.yaml ||
  fail "/etc/zq-watch/zq-watch.yaml is not a conffile"
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
grep -q "^License: $licence\$" "$work/root/usr/share/doc/zq-audio/copyright" ||
  fail "the copyright file does not name $licence"

# Dependencies: each library a binary of the package needs is in the package
# or belongs to a Debian package that Depends names.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u > "$work/depends"
: > "$work/missing"
/sbin/ldconfig -p > "$work/ld-cache"
while IFS= read -r -d '' file; do
  readelf -h "$file" > /dev/null 2>&1 || continue
  for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -n "$(find "$work/root" -name "$needed" -print -quit)" ] && continue
    path="$(awk -v n="$needed" '$1 == n && /x86-64/ {print $NF; exit}' "$work/ld-cache")"
    [ -n "$path" ] || { echo "$file needs $needed, found nowhere" >> "$work/missing"; continue; }
    owner="$( (dpkg -S "$(readlink -f "$path")" || dpkg -S "$path") 2> /dev/null | sed -n '1s/:.*//p')" || true
    [ -n "$owner" ] || { echo "$file needs $needed ($path), which no Debian package holds" >> "$work/missing"; continue; }
    grep -qxF "$owner" "$work/depends" || echo "$file needs $needed from $owner, not in Depends" >> "$work/missing"
  done
done < <(find "$work/root" -type f -print0)
[ ! -s "$work/missing" ] || fail "dependencies: $(sort -u "$work/missing")"
echo "Depends: $(tr '\n' ' ' < "$work/depends")"

# What the build tree's zq-detect prints for the sample, to compare with the install's.
sample="$source_dir/data/sample/zq_sample.wav"
(cd "$(dirname "$sample")" && "$build_dir/bin/zq-detect" --format text "$(basename "$sample")") > "$work/expected.txt" 2>&1

# Install into a throwaway copy of this machine.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2> /dev/null; then
  echo "SKIP: installing needs root and a mount namespace"
  exit 77
fi
mkdir -p "$work/upper" "$work/overlay-work" "$work/merged"
cat > "$work/inside.sh" <<'INSIDE'
set -euo pipefail
cd /root/zq-deb-test
fail() { echo "FAIL (installed): $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
echo "--- apt-get install ./$(ls *.deb)"
apt-get install -y --no-install-recommends "./$(ls *.deb)" > apt.log 2>&1 || fail "apt-get install: $(tail -20 apt.log)"
grep -E "^(Setting up|Unpacking) zq-audio" apt.log
echo "--- zq-detect --format text zq_sample.wav"
zq-detect --format text zq_sample.wav > detect.txt 2>&1 || fail "zq-detect: $(cat detect.txt)"
cat detect.txt
diff expected.txt detect.txt || fail "the installed zq-detect prints other incidents than the build tree's"
echo "--- python3 (Debian's, no PYTHONPATH): zq_audio"
env -u PYTHONPATH -u ZQ_AUDIO_LIBRARY_DIR /usr/bin/python3 -c '
import sys, zq_audio, zq_audio._native as n
print(zq_audio.__file__, n.native().events_lib._name, len(zq_audio.detect_file("zq_sample.wav")), "incidents")' \
  > python.txt 2>&1 || fail "python3: $(cat python.txt)"
cat python.txt
grep -q "^/opt/zq-audio/python/zq_audio/__init__.py /opt/zq-audio/lib/libzq_events.so" python.txt || fail "zq_audio is not the package's"
[ "$(awk '{print $3}' python.txt)" = "$(grep -c ' s  *(' detect.txt)" ] || fail "Python and zq-detect disagree"
if [ -f plugin ]; then
  echo "--- gst-inspect-1.0 zqaudiodetect (Debian's plugin folder)"
  env -u GST_PLUGIN_PATH GST_REGISTRY=/root/zq-deb-test/registry.bin gst-inspect-1.0 zqaudiodetect > gst.txt 2>&1 ||
    fail "gst-inspect-1.0: $(cat gst.txt)"
  grep -E "^ +(Filename|License) " gst.txt
fi
if [ -f watch ]; then
  echo "--- systemd-analyze verify zq-watch.service"
  systemd-analyze verify /lib/systemd/system/zq-watch.service > verify.txt 2>&1 || fail "systemd-analyze verify: $(cat verify.txt)"
  [ ! -s verify.txt ] || fail "systemd-analyze verify warns: $(cat verify.txt)"
  echo "(no complaint)"
  echo "--- the service's user, state folder and configuration"
  getent passwd zq-watch || fail "no user zq-watch"
  stat -c '%U:%G %a %n' /var/lib/zq-watch
  [ "$(stat -c %U /var/lib/zq-watch)" = zq-watch ] || fail "/var/lib/zq-watch is not zq-watch's"
  zq-watch --check /etc/zq-watch/zq-watch.yaml || fail "the installed configuration is refused"
fi
echo "--- dpkg --purge zq-audio"
dpkg --purge zq-audio > purge.log 2>&1 || fail "purge: $(cat purge.log)"
[ ! -e /usr/bin/zq-detect ] && [ ! -e /opt/zq-audio/lib/libzq_events.so.1 ] || fail "files left after purge"
! getent passwd zq-watch > /dev/null || fail "user zq-watch left after purge"
! /sbin/ldconfig -p | grep -q /opt/zq-audio || fail "ld.so's cache still lists /opt/zq-audio"
echo "removed"
INSIDE
setup="$work/setup.sh"
cat > "$setup" <<SETUP
set -euo pipefail
mount -t overlay overlay -o lowerdir=/,upperdir="$work/upper",workdir="$work/overlay-work" "$work/merged"
touch "$work/mounted"
for fs in proc sys dev dev/pts; do mount --rbind "/\$fs" "$work/merged/\$fs"; done
mkdir -p "$work/merged/root/zq-deb-test"
cp "$deb" "$sample" "$work/expected.txt" "$work/inside.sh" "$work/merged/root/zq-deb-test/"
[ -f "$build_dir/lib/gstreamer-1.0/libgstzqaudio.so" ] && touch "$work/merged/root/zq-deb-test/plugin"
[ "$watch" -eq 1 ] && touch "$work/merged/root/zq-deb-test/watch"
chroot "$work/merged" /bin/bash /root/zq-deb-test/inside.sh
SETUP
set +e
unshare -m --propagation private bash "$setup" 2>&1
status=$?
set -e
if [ ! -e "$work/mounted" ]; then
  echo "SKIP: no overlay mount of / here, so the package was not installed"
  exit 77
fi
[ "$status" -eq 0 ] || fail "installing the package (exit $status; see above)"
echo "the package installs, runs and is purged"
