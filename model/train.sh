#!/usr/bin/env bash
# Rebuilds the bundled models from scratch: decodes the real-recording corpus,
# gathers recordings from Debian packages, leaves out background recordings in
# which the YAMNet tagger hears one of our classes, synthesises the rest, renders
# scenes and computes the engine's features with the product's own code (and
# YAMNet's view of every training window), trains with a fixed seed, chooses
# per-class thresholds on the validation split (each model's false-event
# budget over every side's background, cross-validated with a second network
# trained on the other side's, and checked by leaving each side out), exports
# the weights, writes
# the TFLite file, packs the containers and regenerates docs/model.md. Two
# models come out of the same features: the street model (model/zq_audio.bin,
# installed as share/zq_audio.bin) and the home model (model/home/zq_audio.bin,
# share/home/zq_audio.bin), whose classes have a baby crying in the siren's
# place (model/sources.py VARIANTS).
#
#   model/train.sh [--permissive-only] [--variants street,home] [--arch NAME] [CORPUS_DIR]
#
# The network is v8's: sep-1 of the architecture search (model/search_nets.py,
# a 3 x 3 convolution and seven depthwise-separable layers), trained with
# YAMNet's view in the targets of every window and kept as the mean of its
# last 12 epochs' weights. --arch NAME trains another network of the search
# (v7 is the previous bundled network); the export, the graph and the
# container take its layers as they are.
# CORPUS_DIR defaults to ../shared/corpus (beside the checkout). With
# --permissive-only only recordings under permissive licences are used; that
# model is evaluated into model/.cache/permissive.json (quoted by the next
# full run's docs/model.md) and not bundled.
# YAMNET_DIR (default ../shared/models/yamnet) holds yamnet_spectra_in.tflite.
# Needs model/install-training-deps.sh once (Debian 12). Not run by CI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build-model}"
python=/usr/bin/python3
jobs="${JOBS:-2}"

permissive=()
arch=(--arch sep-1)
corpus_dir="$root/../shared/corpus"
variants=street,home
usage="usage: model/train.sh [--permissive-only] [--variants street,home] [--arch NAME] [CORPUS_DIR]"
while [ $# -gt 0 ]; do
  case "$1" in
    --permissive-only) permissive=(--permissive-only) ;;
    --variants) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; variants=$2; shift ;;
    --arch) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; arch=(--arch "$2"); shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) corpus_dir="$1" ;;
  esac
  shift
done
case ",$variants," in
  *,street,*) ;;
  *) echo "train.sh: the street model is always built (docs/model.md is its report)" >&2; exit 2 ;;
esac
if [ ! -f "$corpus_dir/manifest.tsv" ]; then
  echo "train.sh: no corpus at $corpus_dir (give its folder; model/assemble_corpus.py builds one)" >&2
  exit 1
fi
corpus_dir="$(cd "$corpus_dir" && pwd)"

if ! "$python" -c "import torch, numpy, scipy" 2>/dev/null; then
  echo "train.sh: PyTorch, NumPy or SciPy missing: run model/install-training-deps.sh" >&2
  exit 1
fi
for tool in sox ffmpeg apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "train.sh: $tool missing: run model/install-training-deps.sh" >&2; exit 1; }
done

# v8's training: YAMNet's view on every window, the mean of the last epochs kept.
recipe=(--distill-windows all --average-last 12)

cd "$here"
mkdir -p .cache
# Wall time per stage: a stage served from the cache takes seconds, so the
# file keeps each stage's longest time, which is the time it takes from
# scratch.
timing=.cache/timing.txt
touch "$timing"
stage() {  # stage NAME COMMAND...: runs it and records its wall time
  local name=$1 began took old
  shift
  began=$(date +%s)
  "$@"
  took=$(($(date +%s) - began))
  if [ ${#permissive[@]} -eq 0 ]; then
    old=$(awk -v n="$name" '$1 == n {print $2}' "$timing")
    if [ -z "$old" ] || [ "$took" -gt "$old" ]; then
      { grep -v "^$name " "$timing" || true; echo "$name $took"; } >"$timing.new"
      mv "$timing.new" "$timing"
    fi
  fi
  return 0
}

stage build cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_BENCHMARKS=ON >/dev/null
stage build_tools cmake --build "$build" -j "$jobs" --target zq-features zq-model zq-container
stage decode_corpus "$python" corpus.py --corpus "$corpus_dir" --jobs "$jobs"
stage debian_recordings "$python" prepare_data.py
# YAMNet, the pretrained AudioSet tagger, checks the background recordings for
# events of our classes and gives its view of every training window, which
# the training targets of background windows take in (distillation).
yamnet_dir="${YAMNET_DIR:-$root/../shared/models/yamnet}"
if [ ! -f "$yamnet_dir/yamnet_spectra_in.tflite" ]; then
  echo "train.sh: no YAMNet at $yamnet_dir (yamnet_spectra_in.tflite of google-coral/coralmicro," \
    "Apache-2.0; set YAMNET_DIR)" >&2
  exit 1
fi
if [ -f "$yamnet_dir/yamnet_test_audio.bin" ]; then
  "$python" teacher.py --check --model-dir "$yamnet_dir"  # our front end against its vectors
fi
stage teacher "$python" teacher.py --scan --model-dir "$yamnet_dir" --corpus "$corpus_dir" \
  --jobs "$jobs"
# The training side in one process, validation and held-out in another.
features_all() {
  local pids=() sides rc=0
  for sides in train val,test; do
    "$python" dataset.py --features-tool "$build/bin/zq-features" --corpus "$corpus_dir" \
      --teacher-dir "$yamnet_dir" --sides "$sides" "${permissive[@]}" \
      >".cache/features-${sides/,/-}.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  [ $rc -eq 0 ] || { tail -n 20 .cache/features-*.log >&2; return 1; }
}
stage features features_all
if [ ${#permissive[@]} -ne 0 ]; then
  stage training "$python" train.py "${permissive[@]}" "${arch[@]}" "${recipe[@]}"
  "$python" evaluate.py --features-tool "$build/bin/zq-features" --corpus "$corpus_dir" \
    --permissive-only
  echo "train.sh: permissive-only figures in model/.cache/permissive.json"
  exit 0
fi
# Each model's false-event budget is cross-validated over background
# recordings: a second network of the same recipe and classes, trained with
# the training and validation sides' background swapped, scores the training
# side's background, which the shipped network heard; the shipped network
# scores the validation and held-out sides', which it never heard. The second
# network only measures.
fold_folder() {  # fold_folder VARIANT: where its swapped-background network goes
  if [ "$1" = street ]; then echo .cache/trained-bgswap; else echo ".cache/trained-$1-bgswap"; fi
}
stage features_fold "$python" dataset.py --features-tool "$build/bin/zq-features" \
  --corpus "$corpus_dir" --teacher-dir "$yamnet_dir" --sides train --swap-background \
  >.cache/features-bgswap.log 2>&1
# The variants and their folds train side by side, one thread each.
IFS=, read -r -a variant_list <<<"$variants"
train_all() {
  local pids=() v rc=0
  for v in "${variant_list[@]}"; do
    "$python" train.py --variant "$v" "${arch[@]}" "${recipe[@]}" >".cache/training-$v.log" 2>&1 &
    pids+=($!)
    "$python" train.py --variant "$v" "${arch[@]}" "${recipe[@]}" --swap-background \
      --out "$(fold_folder "$v")" >".cache/training-$v-bgswap.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  [ $rc -eq 0 ] || { tail -n 20 .cache/training-*.log >&2; return 1; }
}
stage training train_all
for v in "${variant_list[@]}"; do
  folder=.; [ "$v" = street ] || folder=$v
  stage "thresholds_$v" "$python" evaluate.py --features-tool "$build/bin/zq-features" \
    --corpus "$corpus_dir" --variant "$v" --thresholds-only --fold-network "$(fold_folder "$v")" \
    --held-out-background
  "$python" export.py --variant "$v"
  "$build/bin/zq-model" --weights "$folder/zq_weights.bin" -o ".cache/zq_audio-$v.tflite"
  "$build/bin/zq-container" pack -o "$folder/zq_audio.bin" --model ".cache/zq_audio-$v.tflite" \
    --spec "$folder/zq_audio_spec.json" --labels "$folder/zq_audio_labels.json" \
    "thresholds=$folder/zq_audio_thresholds.json" "model_info=$folder/zq_audio_model_info.json"
done
cp .cache/zq_audio-street.tflite .cache/zq_audio.tflite

# Inference time with the new model in place (share/ is refreshed from
# model/zq_audio.bin by the build).
bench_json=.cache/bench.json
rm -f "$bench_json"
if cmake --build "$build" -j "$jobs" --target zq_share_model zq_bench_engine >/dev/null 2>&1; then
  "$build/bin/zq_bench_engine" --benchmark_filter='BM_Analysis' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$bench_json" \
    --benchmark_out_format=json >/dev/null || rm -f "$bench_json"
fi
rm -f .cache/home-report.md
for v in "${variant_list[@]}"; do
  [ "$v" = street ] && continue
  "$python" evaluate.py --features-tool "$build/bin/zq-features" --corpus "$corpus_dir" \
    --variant "$v" --model-file "$v/zq_audio.bin" --tflite-file ".cache/zq_audio-$v.tflite" \
    --fold-network "$(fold_folder "$v")" --held-out-background
done
"$python" evaluate.py --features-tool "$build/bin/zq-features" --corpus "$corpus_dir" \
  --variant street --model-file zq_audio.bin --tflite-file .cache/zq_audio.tflite \
  --bench-json "$bench_json" --fold-network "$(fold_folder street)" --held-out-background
echo "train.sh: model/zq_audio.bin, model/home/zq_audio.bin and docs/model.md written"
