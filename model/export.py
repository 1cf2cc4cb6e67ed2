#!/usr/bin/python3
"""Writes what the container and the parity test are made from: the exported
weights (model/zq_weights.bin), the JSON network description, the labels,
and the parity fixtures (a few held-out windows with PyTorch's logits)."""
import argparse
import json
import os
import shutil
import sys

import numpy as np
import torch

import net
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
PARITY_WINDOWS = 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trained", default=os.path.join(CACHE, "trained"))
    parser.add_argument("--seed", type=int, default=20221005)
    args = parser.parse_args()
    torch.set_num_threads(1)

    model = net.load(os.path.join(args.trained, "net.pt"))
    net.write_weights(os.path.join(HERE, "zq_weights.bin"), net.exported_tensors(model))

    with open(os.path.join(HERE, "zq_audio_spec.json"), "w") as f:
        json.dump({"inputs": ["input"], "outputs": ["logits"], "input_format": "NHWC",
                   "input_data_type": "FLOAT_32", "output_data_type": "FLOAT_32"}, f, indent=2)
        f.write("\n")
    with open(os.path.join(HERE, "zq_audio_labels.json"), "w") as f:
        json.dump(sources.CLASSES, f)
        f.write("\n")

    # Parity fixtures: held-out windows of different classes.
    data = np.load(os.path.join(CACHE, "features", "test.npz"))
    rng = np.random.default_rng(args.seed)
    picks = []
    for label in rng.permutation(8)[:PARITY_WINDOWS]:
        idx = np.nonzero(data["y"] == label)[0]
        picks.append(int(idx[rng.integers(len(idx))]))
    windows = data["x"][picks].astype(np.float32)
    with torch.no_grad():
        logits = model(torch.from_numpy(windows)).numpy().astype("<f4")
    fixtures = os.path.join(HERE, "fixtures")
    os.makedirs(fixtures, exist_ok=True)
    windows.astype("<f4").tofile(os.path.join(fixtures, "parity_windows.f32"))
    logits.tofile(os.path.join(fixtures, "parity_logits.f32"))
    shutil.copyfile(os.path.join(args.trained, "training.txt"),
                    os.path.join(HERE, "training.txt"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
