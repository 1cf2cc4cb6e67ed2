#!/usr/bin/env bash
# Rebuilds the bundled model from scratch: gathers the recordings from Debian
# packages, synthesises the rest, computes the engine's features with the
# product's own code, trains with a fixed seed, exports the weights, writes
# the TFLite file, packs model/zq_audio.bin and regenerates docs/model.md.
# Needs model/install-training-deps.sh once (Debian 12). Not run by CI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build-model}"
python=/usr/bin/python3
jobs="${JOBS:-2}"

if ! "$python" -c "import torch, numpy, scipy" 2>/dev/null; then
  echo "train.sh: PyTorch, NumPy or SciPy missing: run model/install-training-deps.sh" >&2
  exit 1
fi
for tool in sox apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "train.sh: $tool missing: run model/install-training-deps.sh" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target zq-features zq-model zq-container

cd "$here"
"$python" prepare_data.py
"$python" dataset.py --features-tool "$build/bin/zq-features"
"$python" train.py
"$python" export.py
"$build/bin/zq-model" --weights zq_weights.bin -o .cache/zq_audio.tflite
"$build/bin/zq-container" pack -o zq_audio.bin --model .cache/zq_audio.tflite \
  --spec zq_audio_spec.json --labels zq_audio_labels.json

# Inference time with the new model in place (share/ is refreshed from
# model/zq_audio.bin by the build).
bench_json=.cache/bench.json
rm -f "$bench_json"
if cmake --build "$build" -j "$jobs" --target zq_share_model zq_bench_engine >/dev/null 2>&1; then
  "$build/bin/zq_bench_engine" --benchmark_filter='BM_Analysis' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$bench_json" \
    --benchmark_out_format=json >/dev/null || rm -f "$bench_json"
fi
"$python" evaluate.py --features-tool "$build/bin/zq-features" --model-file zq_audio.bin \
  --tflite-file .cache/zq_audio.tflite --bench-json "$bench_json" >/dev/null
echo "train.sh: model/zq_audio.bin and docs/model.md written"
