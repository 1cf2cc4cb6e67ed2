#!/usr/bin/env bash
# The main job: installs dependencies, builds, and detects events in the
# bundled recording with the bundled model.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="${BUILD_DIR:-build}"

./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what this job runs: the detector and the model it loads (the test
# command builds the rest).
cmake --build "$build_dir" -j "$(nproc)" --target zq-detect zq_share_model

detect="$build_dir/bin/zq-detect"
recording="data/sample/zq_sample.wav"
if [ ! -x "$detect" ] || [ ! -f "$recording" ] || [ ! -f "$build_dir/share/zq_audio.bin" ]; then
  echo "run-main: the build is in place, but the detector is not there yet:" >&2
  [ -x "$detect" ] || echo "  missing $detect (the zq-detect tool)" >&2
  [ -f "$recording" ] || echo "  missing $recording (the bundled recording)" >&2
  [ -f "$build_dir/share/zq_audio.bin" ] || echo "  missing $build_dir/share/zq_audio.bin (the bundled model)" >&2
  exit 1
fi
"$detect" --format text --plot "$build_dir/zq_sample_timeline.png" "$recording"
echo "timeline picture: $build_dir/zq_sample_timeline.png"
