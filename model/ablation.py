#!/usr/bin/python3
"""The teacher ablation: one network trained (briefly, the same settings
otherwise) without YAMNet's view in its targets, with it on background
windows only, and with it on every window; each scored by macro recall at
3 % of background scenes given a class on the validation and the held-out
side. Writes .cache/ablation.json; docs/model.md quotes it (study.py
--report). --score NAME=FOLDER scores a network train.py has already trained
with that setting (a full-length run) instead of training one.

    ablation.py [--arch NAME] [--epochs N] [--samples-per-epoch N]
    ablation.py --score "every window=.cache/trained" --score "none=..." ...
"""
import argparse
import json
import os
import sys

import torch

import dataset
import evaluate
import net
import search
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
SETTINGS = {"none": ["--distill", "0"],
            "background windows": ["--distill-windows", "background"],
            "every window": ["--distill-windows", "all"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", default="v7")
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--samples-per-epoch", type=int, default=24000)
    parser.add_argument("--only", default="", help="one of the settings, by name")
    parser.add_argument("--score", action="append", default=[],
                        help="SETTING=FOLDER: score train.py's network in FOLDER (net.pt) as "
                             "the given setting's entry, without training")
    args = parser.parse_args()
    torch.set_num_threads(1)
    path = os.path.join(CACHE, "ablation.json")
    results = json.load(open(path)) if os.path.exists(path) else {}
    sides = {s: dataset.load_side(dataset.feature_path(s, False), sources.CLASSES)
             for s in ("val", "test")}
    for item in args.score:
        name, folder = item.split("=", 1)
        if name not in SETTINGS:
            sys.exit("ablation.py: --score takes one of: " + ", ".join(SETTINGS))
        model = net.load(os.path.join(folder, "net.pt"))
        training = evaluate.read_training(folder)
        kept = training.get("chosen_epoch", "")
        entry = {"training": "%s, %s x %s windows, %s %s" % (
            training.get("arch", args.arch), training.get("epochs"),
            training.get("samples_per_epoch"),
            "mean of epochs" if "-" in kept else "epoch", kept)}
        for side, data in sides.items():
            entry[side] = search.recall_at_background(model, data, 0.03)[0]
        # Full-length entries sit beside the short trainings' under their own key.
        results["%s|%s" % (name, entry["training"])] = entry
        print(name, entry, flush=True)
        search.save_results(path, results)
    if args.score:
        return 0
    for name, flags in SETTINGS.items():
        if args.only and name != args.only:
            continue
        folder = os.path.join(CACHE, "ablation", "%s-%s" % (args.arch, name.split()[0]))
        model = search.train_briefly(args.arch, args.epochs, args.samples_per_epoch, folder,
                                     flags)
        entry = {"training": "%s, %d x %d windows" % (args.arch, args.epochs,
                                                      args.samples_per_epoch)}
        for side, data in sides.items():
            entry[side] = search.recall_at_background(model, data, 0.03)[0]
        results[name] = entry
        print(name, entry, flush=True)
        search.save_results(path, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
