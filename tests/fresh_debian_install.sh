#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: debootstrap makes a minimal
# bookworm (minbase) in a folder, the package is installed there with
# apt-get install ./zq-audio_*.deb, which must bring every dependency from
# Debian's archive, and zq-detect runs on the bundled sample, the Python
# package and the plugin load, the zq-watch unit passes systemd-analyze
# verify. Heavy (it downloads a Debian system) and needs the network, so it
# is run by hand, not by CI (whose debian_package test installs into an
# overlay of the test machine instead):
#   tests/fresh_debian_install.sh build/zq-audio_*_amd64.deb [MIRROR]
# Needs root (chroot, mounts).
set -euo pipefail
deb="$(readlink -f "$1")"
mirror="${2:-http://deb.debian.org/debian}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ -f "$deb" ] || { echo "usage: $0 zq-audio_VERSION_amd64.deb [MIRROR]" >&2; exit 2; }
root="$(mktemp -d /tmp/zq-fresh-debian.XXXXXX)"
cleanup() {
  for fs in dev/pts dev sys proc; do umount "$root/$fs" 2> /dev/null || umount -l "$root/$fs" 2> /dev/null || true; done
  # Never through a mount that is still there (the bound /dev is this machine's).
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
echo "--- debootstrap --variant=minbase bookworm"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 || { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
for fs in proc sys dev dev/pts; do mount --bind "/$fs" "$root/$fs"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/test"
cp "$deb" "$here/data/sample/zq_sample.wav" "$root/root/test/"
chroot "$root" /bin/bash -euo pipefail -c '
cd /root/test
export DEBIAN_FRONTEND=noninteractive
echo "--- a fresh Debian $(cat /etc/debian_version): $(dpkg-query -W | wc -l) packages"
apt-get update -qq
echo "--- apt-get install ./$(ls *.deb)"
apt-get install -y ./*.deb > apt.log 2>&1 || { tail -30 apt.log; exit 1; }
grep -E "^(Setting up zq-audio|[0-9]+ upgraded)" apt.log
echo "--- zq-detect --format text zq_sample.wav"
zq-detect --format text zq_sample.wav
echo "--- python3 -c \"import zq_audio; ...\""
python3 -c "import zq_audio; print(zq_audio.__file__, len(zq_audio.detect_file(\"zq_sample.wav\")), \"incidents\")"
echo "--- gst-inspect-1.0 zqaudiodetect"
gst-inspect-1.0 zqaudiodetect | grep -E "^ +(Filename|License|Version) "
echo "--- zq-watch --check /etc/zq-watch/zq-watch.yaml"
zq-watch --check /etc/zq-watch/zq-watch.yaml
echo "--- the service user"
getent passwd zq-watch
echo "--- systemd-analyze verify zq-watch.service (systemd installed for it)"
apt-get install -y --no-install-recommends systemd > systemd.log 2>&1 || { tail -20 systemd.log; exit 1; }
systemd-analyze verify /lib/systemd/system/zq-watch.service
echo "(no complaint)"
'
echo "the package installs and runs on a fresh Debian 12"
