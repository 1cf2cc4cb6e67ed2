#!/usr/bin/python3
"""Writes what the container and the parity test are made from: the exported
weights (zq_weights.bin), the JSON network description, the labels, the
thresholds and the parity fixtures (held-out windows with PyTorch's logits,
one of them part digital silence so that the input floor is exercised), in
model/ for the street model and model/home/ for the home model."""
import argparse
import json
import os
import shutil
import sys

import numpy as np
import torch

import dataset
import net
import sources
import train

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
PARITY_WINDOWS = 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trained", default="")
    parser.add_argument("--variant", choices=sorted(sources.VARIANTS), default="street")
    parser.add_argument("--seed", type=int, default=20221005)
    args = parser.parse_args()
    torch.set_num_threads(1)
    trained = args.trained or train.trained_folder(args.variant, False)
    classes = sources.VARIANTS[args.variant]
    out = model_folder(args.variant)
    os.makedirs(out, exist_ok=True)

    model = net.load(os.path.join(trained, "net.pt"))
    net.write_weights(os.path.join(out, "zq_weights.bin"), net.exported_tensors(model))
    shutil.copyfile(os.path.join(trained, "thresholds.json"),
                    os.path.join(out, "zq_audio_thresholds.json"))
    if out != HERE:
        shutil.copyfile(os.path.join(HERE, "zq_audio_model_info.json"),
                        os.path.join(out, "zq_audio_model_info.json"))

    with open(os.path.join(out, "zq_audio_spec.json"), "w") as f:
        json.dump({"inputs": ["input"], "outputs": ["logits"], "input_format": "NHWC",
                   "input_data_type": "FLOAT_32", "output_data_type": "FLOAT_32"}, f, indent=2)
        f.write("\n")
    with open(os.path.join(out, "zq_audio_labels.json"), "w") as f:
        json.dump(classes, f)
        f.write("\n")

    # Parity fixtures: held-out windows of different classes, and one whose
    # second half is digital silence.
    data = dataset.load_side(dataset.feature_path("test", False), classes)
    rng = np.random.default_rng(args.seed)
    picks = []
    for label in rng.permutation(8)[:PARITY_WINDOWS]:
        idx = np.nonzero(data["y"] == label)[0]
        picks.append(int(idx[rng.integers(len(idx))]))
    windows = data["x"][picks].astype(np.float32)
    silent_end = windows[:1].copy()
    silent_end[:, 48:, :] = dataset.SILENT_LOG_MEL
    windows = np.concatenate([windows, silent_end])
    with torch.no_grad():
        logits = model(torch.from_numpy(windows)).numpy().astype("<f4")
    fixtures = os.path.join(out, "fixtures")
    os.makedirs(fixtures, exist_ok=True)
    windows.astype("<f4").tofile(os.path.join(fixtures, "parity_windows.f32"))
    logits.tofile(os.path.join(fixtures, "parity_logits.f32"))
    shutil.copyfile(os.path.join(trained, "training.txt"), os.path.join(out, "training.txt"))
    return 0


def model_folder(variant):
    """Where a variant's committed files live."""
    return HERE if variant == "street" else os.path.join(HERE, variant)


if __name__ == "__main__":
    sys.exit(main())
