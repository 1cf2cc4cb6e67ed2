#!/usr/bin/env bash
# Installs what the model-training recipe needs on Debian 12. Training is not part
# of the build or of CI; only run this on a machine that retrains model/zq_audio.bin.
set -euo pipefail

packages=(
  python3
  python3-numpy
  python3-scipy
  python3-torch
  apt-file
  dpkg-dev
  sox
  ffmpeg
  libsox-fmt-base
  vorbis-tools
  espeak-ng
  cmake
  g++
)

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${packages[@]}"
$sudo apt-file update
