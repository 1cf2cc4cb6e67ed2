#!/usr/bin/env bash
# The main job: installs dependencies, builds, and detects events in the
# bundled recording with the bundled model.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="${BUILD_DIR:-build}"

./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Every user-facing artefact (libraries, zq-detect, zq-container, the
# GStreamer plugin when GStreamer is there, the model), so that the README's
# next commands (gst-inspect-1.0, cmake --install, the Python package) work;
# not the tests or benchmarks, which the test command builds.
cmake --build "$build_dir" -j "$(nproc)" --target zq_user_artefacts

detect="$build_dir/bin/zq-detect"
# The short demo recording and a minute of real recordings over street noise
# (data/sample/README.md says what is where and under which licences).
recordings=(data/sample/zq_sample.wav data/sample/zq_street_scene.wav)
missing=0
[ -x "$detect" ] || { echo "run-main: missing $detect (the zq-detect tool)" >&2; missing=1; }
[ -f "$build_dir/share/zq_audio.bin" ] || { echo "run-main: missing $build_dir/share/zq_audio.bin (the bundled model)" >&2; missing=1; }
for recording in "${recordings[@]}"; do
  [ -f "$recording" ] || { echo "run-main: missing $recording (a bundled recording)" >&2; missing=1; }
done
[ "$missing" -eq 0 ] || exit 1
"$detect" --format text --plot "$build_dir/{name}_timeline.png" "${recordings[@]}"
echo "timeline pictures: $build_dir/zq_sample_timeline.png $build_dir/zq_street_scene_timeline.png"
