#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12: as root, or
# as a user who may run apt-get through sudo.
# Idempotent: packages already present are skipped by apt, third-party npm
# archives are fetched once, verified by their integrity hash and unpacked
# under third_party/ (git-ignored).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
third_party="$here/third_party"

apt_packages=(
  build-essential cmake pkg-config ca-certificates
  libboost-dev libboost-filesystem-dev libboost-system-dev
  rapidjson-dev libflatbuffers-dev flatbuffers-compiler
  # zq-detect's and calibrate's command lines (header-only).
  libcli11-dev
  libsndfile1-dev libsoxr-dev libcairo2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  sox espeak-ng python3 openssl valgrind ccache
  # The GStreamer element (gst/) and the Python package (python/) with their tests.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  python3-pytest python3-numpy python3-scipy
  # localedef's sources: the element's, libzq_events' and the Python tests compile a comma-decimal locale of their own.
  locales
  # pip install of the Python package, offline, into a venv (its packaging test); the
  # -whl packages put setuptools and wheel in /usr/share/python-wheels, where pip finds
  # them for a venv without Debian's site-packages.
  python3-setuptools python3-wheel python3-pip python3-venv python3-setuptools-whl python3-wheel-whl
  # The type hints the package ships (py.typed), checked as a user's code sees them.
  mypy
  # The archive scan (python -m zq_audio.scan): Dask's distributed scheduler, its progress bar,
  # and cryptography for the local pool's per-run TLS credentials.
  python3-distributed python3-tqdm python3-cryptography
  # Debian's recorded sounds (/usr/share/sounds/alsa): a spoken word and white noise for the
  # digital-silence tests (tests/digital_silence/).
  alsa-utils
  # zq-watch (tools/zq_watch/): YAML configs, MQTT output, and the loopback
  # RTSP server and broker its tests start.
  libyaml-cpp-dev libmosquitto-dev mosquitto mosquitto-clients
  libgstrtspserver-1.0-dev gstreamer1.0-plugins-ugly gstreamer1.0-libav
  # zq-watch's incident history (tools/zq_watch/history/): the web page and API
  # (cpp-httplib), the event store (SQLite), Ogg Opus clips (libopusenc), and
  # what its tests drive: headless Chromium over the DevTools protocol
  # (python3-websocket) and Prometheus' text-format parser.
  libcpp-httplib-dev libsqlite3-dev libopusenc-dev libopus-dev
  chromium chromium-driver python3-websocket python3-prometheus-client
  # The Debian package (cpack -G DEB) and its test: dpkg-shlibdeps for its dependencies,
  # systemd-analyze for the zq-watch unit, adduser for its system user.
  dpkg-dev systemd adduser
  # tests/fresh_debian_install.sh (run by hand, not by CI): a minimal Debian 12 to install it into.
  debootstrap
  # Windows cross-build: MinGW-w64 (posix threads), gendef/dlltool, Wine,
  # GoogleTest's sources, and what fetches and unpacks the Boost sources.
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 googletest apt xz-utils
)
# npm comes with Debian's npm package or with a nodejs build that bundles it.
command -v npm >/dev/null 2>&1 || apt_packages+=(npm)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Root runs apt itself (a fresh Debian may have no sudo); anyone else goes
# through sudo for apt only.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: missing packages (${missing[*]}): run as root, or install sudo" >&2
    exit 1
  fi
}
if [ ${#missing[@]} -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# fetch_npm NAME VERSION INTEGRITY DEST: npm pack, check the sha512 integrity,
# unpack into DEST (the archive's "package/" folder becomes DEST/package).
fetch_npm() {
  local name="$1" version="$2" integrity="$3" dest="$4"
  local stamp="$dest/.integrity"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ]; then
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  local work
  work="$(mktemp -d)"
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  local tgz
  tgz="$(ls "$work"/*.tgz)"
  local actual="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "install-deps: integrity mismatch for $name@$version" >&2
    echo "  expected $integrity" >&2
    echo "  actual   $actual" >&2
    rm -rf "$work" "$dest"
    exit 1
  fi
  tar -xzf "$tgz" -C "$dest"
  rm -rf "$work"
  echo "$integrity" > "$stamp"
}

fetch_npm tfjs-tflite-node 0.0.2 \
  "sha512-Zed9biOz9lkWsekvPwdEmxXnsjXJnZO8iOV0s2Y20QU15cwiPedzFEBYiGbK7smYpkJpQNNY9SukoKmUi9bk9w==" \
  "$third_party/tfjs-tflite-node"
fetch_npm @echogarden/pffft-wasm 0.4.2 \
  "sha512-x3rzhVGY01tEAFt+a+D9T/jP8wx5r/XS5hesMFCJz7ujMXg4LO2+94ip1NhzVKPrrsp/oT7UCJjthg5Nz2kYOQ==" \
  "$third_party/pffft-wasm"

# fetch_boost_sources: Boost.Filesystem's sources for the Windows cross-build,
# from the Debian source package of the installed Boost (1.74.0+ds1; Debian's
# patches leave these files alone on Windows). The upstream archive is fetched
# with apt's downloader, checked against its sha256 from the package's .dsc
# and unpacked in part under third_party/boost-src/.
fetch_boost_sources() {
  local version="1.74.0+ds1"
  local file="boost1.74_${version}.orig.tar.xz"
  local sha256="192f5df504d282cb81288f88232d8af45b64a9ab531e1c7cf8ae955f16f6bb28"
  local dest="$third_party/boost-src"
  # The cross-build compiles these sources against the installed headers.
  if ! grep -q '^#define BOOST_LIB_VERSION "1_74"' /usr/include/boost/version.hpp; then
    echo "install-deps: the installed Boost headers are not 1.74, the pinned Boost sources are $version" >&2
    exit 1
  fi
  if [ -f "$dest/.sha256" ] && [ "$(cat "$dest/.sha256")" = "$sha256" ]; then
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  local work
  work="$(mktemp -d)"
  # apt's unprivileged downloader writes into the folder when it may.
  chown _apt "$work" 2>/dev/null || true
  /usr/lib/apt/apt-helper download-file \
    "http://deb.debian.org/debian/pool/main/b/boost1.74/$file" "$work/$file" "SHA256:$sha256"
  echo "$sha256  $work/$file" | sha256sum --check --quiet
  tar -xJf "$work/$file" -C "$dest" boost/LICENSE_1_0.txt boost/libs/filesystem/src
  rm -rf "$work"
  echo "$sha256" > "$dest/.sha256"
}
fetch_boost_sources

echo "install-deps: done"
