#!/usr/bin/python3
"""Sets networks side by side on the same held-out windows: the bundled
model as committed (model/zq_weights.bin), networks trained by this recipe
(train.py output folders) and YAMNet (its scores of the same windows, which
dataset.py keeps beside the features). For each, macro recall (scene level,
classes 1-7, corpus sources weighed equally) at the single threshold that
gives a class to 1 %, 3 % and 5 % of the held-out background scenes; once
over every held-out source and once over the sources held out whole
(corpus.UNSEEN_SOURCES: no recording of them was trained on), with
per-source recall at 3 %. Writes .cache/study.json and
.cache/study-report.md (docs/model.md takes it in).

    study.py --net v8=.cache/trained --net deep-1=.cache/search/deep-1 ...
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

import corpus
import dataset
import evaluate
import net
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
SHARES = (0.01, 0.03, 0.05)
# How the false-event table names each side's background stream.
SIDE_NAMES = {"val": "validation", "test": "held-out", "train": "training side"}


V7 = "v7"
# Macro recall differences within this are the noise of a few scenes: "level".
LEVEL = 0.02


def bundled_scorer(folder=HERE, weights=""):
    """The exported network in `weights`, or in folder/zq_weights.bin."""
    tensors = net.read_weights(weights or os.path.join(folder, "zq_weights.bin"))
    return lambda x: net.exported_forward(tensors, x)


def unseen_cells(classes):
    return {(classes.index(c), o) for c, o in corpus.UNSEEN_SOURCES if c in classes}


def curve(data, p, classes):
    """{share: {macro, macro_unseen, per_class, cells, threshold}}."""
    unseen = unseen_cells(classes)
    out = {}
    for share in SHARES:
        t = evaluate.threshold_at_background_share(data, p, share)
        cells = evaluate.figures(data, evaluate.decide(p, [t] * 7))
        per_class, mac = evaluate.macro(cells)
        only = {k: v for k, v in cells.items() if k in unseen or k[0] == 0}
        _, mac_unseen = evaluate.macro(only)
        out[str(share)] = {"threshold": t, "macro": mac, "macro_unseen": mac_unseen,
                           "per_class": per_class,
                           "cells": {"%d|%s" % k: v for k, v in cells.items()}}
    return out


def yamnet_probabilities(data):
    s = data["teacher"].astype(np.float32).copy()
    s[:, 0] = 0.0
    return s


def trained_groups(manifests):
    """Recording groups on the training side of the given manifests
    (comma-separated paths: those the bundled model was built with)."""
    import csv
    groups = set()
    for path in manifests.split(","):
        with open(path, encoding="utf-8") as f:
            groups |= {r["group"] for r in csv.DictReader(f, delimiter="\t")
                       if r["split"] == "train"}
    return groups


def heard_background_origins(trained, side):
    """{origin: share of its seconds} for the background sources with a
    recording on this split's `side` (test or its capture-condition copies)
    among the groups in `trained`, the share being that of the side's seconds
    of the source those recordings hold."""
    split = side.split("-")[0]
    heard, total = {}, {}
    for r in corpus.all_rows(corpus.DEFAULT_CORPUS, False):
        if r["class"] == "background" and r["split"] == split:
            seconds = float(r.get("seconds") or 0.0)
            total[r["origin"]] = total.get(r["origin"], 0.0) + seconds
            if r["group"] in trained:
                heard[r["origin"]] = heard.get(r["origin"], 0.0) + seconds
    return {o: heard[o] / total[o] if total[o] else 1.0 for o in heard}


SECTION = "## Towards v8: network search and unseen sources"


def _scales():
    """The share of the recipe's scene counts each side's features hold
    (dataset.py --scale), from the scenes in them."""
    out = []
    for side in dataset.SIDES:
        path = dataset.feature_path(side, False)
        if not os.path.exists(path):
            continue
        scenes = len(np.unique(np.load(path)["scene"])) - dataset.SILENT_WINDOWS[side]
        out.append("%s %d scenes with windows of the recipe's %d rendered" % (
            side, scenes, sum(dataset.SCENES[side].values())))
    return ", ".join(out)


def _f3(v):
    return "-" if v is None or (isinstance(v, float) and np.isnan(v)) else "%.3f" % v


def report():
    """The section of docs/model.md on the v8 work, from what .cache holds:
    search.json (search.py), study-street-test.json (this script),
    ablation.json. Parts whose measurements are missing say so."""
    lines = [SECTION, ""]
    lines.append(
        "Work towards the next model, measured by `model/search.py`, `model/ablation.py` and "
        "`model/study.py` on this split (sources listed in `corpus.UNSEEN_SOURCES` held out "
        "whole, a quarter of the training side's background moved to validation). The budget "
        "for one analysis is now 2 ms of CPU at 16 kHz on one core (features and network, "
        "`zq_bench_engine` BM_AnalysisFrame), the container at most 2 MB. v7 network "
        "stays bundled until a network beats it on unseen sources at equal background false "
        "positives; the tables below say how far each candidate got (\"What ships\" at the "
        "end says which did). The search, the teacher "
        "ablation and the networks marked \"0.6 of the training scenes\" were trained on "
        "features of 0.6 of the recipe's training scenes (`dataset.py --scale 0.6`); the "
        "candidate marked \"all training scenes\" and every validation and held-out figure use "
        "the recipe's full counts (%s). Validation and held-out sides are those of this split, "
        "not of the report above.\n" % _scales())
    search_path = os.path.join(CACHE, "search.json")
    lines.append("### Network search\n")
    if os.path.exists(search_path):
        search = json.load(open(search_path))
        lines.append(
            "Budget: one analysis (features and network) <= 2 ms of CPU at 16 kHz on one core, "
            "container <= 2 MB. Each candidate is packed as a container and timed through the "
            "engine (`zq_bench_engine`, BM_AnalysisFrame/16000: a whole analysis through the "
            "exported API, median CPU time of %s), beside the bundled container in the same "
            "run (%.0f us). `search.py --timing-only` times untrained candidates (the time does "
            "not depend on the weights' values). Validation macro recall is at the single "
            "threshold that gives a class to 3 %% of validation background scenes, after a short "
            "training (the epochs and windows shown), so it ranks the families rather than "
            "predicting a full training's figure. The machine was shared with other "
            "work, so the times run high; the ratio to the v7 row is the steadier figure.\n" % ("%d repetitions" % search.get("repetitions", 5),
                            search["bundled_us"]))
        rows = []
        v7_us = search["archs"].get("v7", {}).get("analysis_us", search["bundled_us"])
        for name, e in search["archs"].items():
            kind = name.split("-")[0]
            family = {"v7": "plain, v7 (4 convolutions)", "wide": "plain, wider",
                      "deep": "plain, deeper (8 convolutions, BN folded)",
                      "sep": "depthwise-separable (1 + 7 layers)"}.get(kind, kind)
            within = e["analysis_us"] <= 2000.0 and e["container_bytes"] <= 2 * 2 ** 20
            rows.append([name, family, "%.1f M" % (e["macs"] / 1e6), "%d k" % (e["params"] / 1000),
                         "%.2f MB" % (e["container_bytes"] / 2 ** 20),
                         "%.0f (%.2f x v7)" % (e["analysis_us"], e["analysis_us"] / v7_us),
                         "yes" if within else "no",
                         _f3(e.get("val_macro_recall_at_3")),
                         "%s x %s" % (e["epochs"], e["samples_per_epoch"]) if "epochs" in e
                         else "not trained"])
        lines.append(_table(["network", "family", "MACs", "parameters", "container",
                             "us per analysis (16 kHz)", "within budget",
                             "val macro recall at 3 % background", "training"], rows))
        bundled_path = os.path.join(CACHE, "bundled-val.json")
        if os.path.exists(bundled_path):
            lines.append("\nFor reference, the v7 network (36 epochs of 36 000 windows "
                         "on the full feature set) scores %.3f on the same validation windows "
                         "by the same rule (it was trained on 41 %% of this validation "
                         "background, which flatters it)." % json.load(open(bundled_path))[
                             "val_macro_recall_at_3"])
        lines.append("\nCommand: `model/search.py --tools build-model/bin [--timing-only]`. The "
                     "machine was shared with other work while it ran; CPU times of the "
                     "candidates and of v7 come from the same run.\n")
    else:
        lines.append("Not measured yet (`model/search.py`).\n")
    for side in ("test", "val"):
        path = os.path.join(CACHE, "study-street-%s.json" % side)
        if not os.path.exists(path):
            continue
        st = json.load(open(path))
        lines.append("### Recall against background false positives, %s side\n" % (
            "held-out" if side == "test" else "validation"))
        lines.append(
            "Macro recall (classes 1-7, scene level, corpus sources weighed equally) at the "
            "single threshold that gives a class to 1 %%, 3 %% and 5 %% of the %s background "
            "scenes, for each network on the same windows. YAMNet's scores are those of its "
            "AudioSet classes mapped to ours (`model/teacher.py`) on the same second of audio "
            "as each window. \"unseen sources\" counts only the sources held out whole "
            "(`corpus.UNSEEN_SOURCES`: %s).\n" % (
                side == "test" and "held-out" or "validation",
                ", ".join("%s %s" % (o, c) for c, o in sorted(corpus.UNSEEN_SOURCES)
                          if c != "background")))
        if st.get("left_out_windows"):
            lines.append(
                "Event scenes rendered from recordings that v7 was trained on (the "
                "training side of the manifests it was built with, before some of those sources "
                "were held out whole) are left out (%d windows), so every network here is "
                "scored on recordings it never heard.%s\n" % (
                    st["left_out_windows"],
                    " Background scenes mix a source's recordings, so the background sources "
                    "of which v7 trained on part of the held-out recordings (%s) are left out "
                    "whole: there v7's false positives would be those of its training data. "
                    "The table after the per-source one keeps them." % ", ".join(
                        "%s, %.0f %% of its held-out seconds" % (o, 100 * sh)
                        for o, sh in sorted(st["heard_background_origins"].items()))
                    if st.get("heard_background_origins") else ""))
        rows = [_curve_row(name, cur) for name, cur in st["nets"].items()]
        lines.append(_table(["network"] + ["all sources at %d %%" % (100 * sh) for sh in SHARES]
                            + ["unseen sources at %d %%" % (100 * sh) for sh in SHARES], rows))
        lines.append("")
        if side == "test":
            classes = sources.VARIANTS[st["variant"]]
            cells = sorted({k for cur in st["nets"].values() for k in cur["0.03"]["cells"]},
                           key=lambda k: (int(k.split("|")[0]), k.split("|")[1]))
            unseen = {"%d|%s" % k for k in unseen_cells(classes)}
            rows = []
            for k in cells:
                c, origin = int(k.split("|")[0]), k.split("|")[1]
                if c == 0:
                    continue
                row = [classes[c], origin, "yes" if k in unseen else "no",
                       st["nets"][next(iter(st["nets"]))]["0.03"]["cells"].get(k, [0])[0]]
                for cur in st["nets"].values():
                    v = cur["0.03"]["cells"].get(k)
                    row.append(_f3(v[1]) if v else "-")
                rows.append(row)
            lines.append("Per source at 3 % of held-out background scenes given a class:\n")
            lines.append(_table(["class", "source", "unseen source", "scenes"] +
                                list(st["nets"]), rows))
            lines.append("\nCommand: `model/study.py [--net NAME=FOLDER ...]`.\n")
            if st.get("nets_every_background"):
                lines.append("The same curves with every held-out background source kept, "
                             "those v7 trained on part of included (%s):\n" %
                             ", ".join(sorted(st["heard_background_origins"])))
                lines.append(_table(
                    ["network"] + ["all sources at %d %%" % (100 * sh) for sh in SHARES] +
                    ["unseen sources at %d %%" % (100 * sh) for sh in SHARES],
                    [_curve_row(n, c) for n, c in st["nets_every_background"].items()]))
                lines.append("")
            lines += operating_point_tables(st)
    abl_path = os.path.join(CACHE, "ablation.json")
    lines.append("### Teacher ablation\n")
    if os.path.exists(abl_path):
        abl = json.load(open(abl_path))
        lines.append(_table(["YAMNet in the targets", "val macro recall at 3 %",
                             "held-out macro recall at 3 %", "training"],
                            [[k.split("|")[0], _f3(v.get("val")), _f3(v.get("test")),
                              v.get("training", "")] for k, v in abl.items()]))
        lines.append("")
        lines.append("The short trainings (4 x 12000 windows, 0.6 of the scenes) differ by "
                     "less than their noise. Full-length rows (when present) were scored by "
                     "`ablation.py --score SETTING=FOLDER` on networks train.py trained with "
                     "`--distill 0`, `--distill-windows background` and `--distill-windows "
                     "all`.%s\n" % ablation_verdict(abl))
    else:
        lines.append("Not measured yet: train.py --distill 0, --distill-windows background and "
                     "--distill-windows all on the same features.\n")
    lines += conditions_section()
    lines += home_section()
    lines += background_heard_section()
    lines += run_spread_section()
    lines.append("### What ships, and what is left\n")
    lines += what_ships()
    return "\n".join(lines) + "\n"


def ablation_verdict(abl):
    """A sentence on the full-length rows, when every setting has one."""
    full = {k.split("|")[0]: v for k, v in abl.items() if "|" in k}
    if len(full) < 3:
        return ""
    order = sorted(full, key=lambda k: -full[k]["val"])
    spread = max(v["test"] for v in full.values()) - min(v["test"] for v in full.values())
    return (" At full length, on the validation side, which chooses, %s leads (%s); on the "
            "held-out side the three lie within %.3f of each other, within the noise of a few "
            "scenes per source." % (
                order[0], ", ".join("%s %s" % (k, _f3(full[k]["val"])) for k in order), spread))


CANDIDATE_PREFIX = "v8 candidate"


def _curve_row(name, cur):
    return [name] + [_f3(cur[str(sh)]["macro"]) for sh in SHARES] + \
        [_f3(cur[str(sh)]["macro_unseen"]) for sh in SHARES]


def conditions_section():
    """Wideband against 8 kHz G.711 on the held-out side's capture-condition
    copies (the same scenes rendered under each), from
    study-street-test-wideband.json and study-street-test-g711.json."""
    paths = {c: os.path.join(CACHE, "study-street-test-%s.json" % c) for c in ("wideband", "g711")}
    if not all(os.path.exists(p) for p in paths.values()):
        return []
    wide, g711 = (json.load(open(paths[c])) for c in ("wideband", "g711"))
    lines = ["### Telephone-band audio\n",
             "The held-out side's scenes rendered again as captured wideband and as 8 kHz "
             "G.711 mu-law (`dataset.py --conditions wideband,g711 --conditions-only`), each "
             "network at the single threshold that gives a class to 1 %, 3 % and 5 % of that "
             "copy's background scenes; \"change\" is G.711 minus wideband (the goal: no worse "
             "than -0.10).\n"]
    rows = []
    for name in wide["nets"]:
        if name not in g711["nets"]:
            continue
        w, g = wide["nets"][name], g711["nets"][name]
        rows.append([name] +
                    ["%s / %s (%+.2f)" % (_f3(w[str(sh)]["macro"]), _f3(g[str(sh)]["macro"]),
                                          g[str(sh)]["macro"] - w[str(sh)]["macro"])
                     for sh in SHARES])
    lines.append(_table(["network"] + ["wideband / G.711 at %d %%" % (100 * sh) for sh in SHARES],
                        rows))
    lines.append("\nCommand: `model/study.py --side test-wideband` and `--side test-g711` with "
                 "the same `--net` list.\n")
    return lines


def ships(nets):
    """(candidate name, beats, unseen pairs, overall pairs) for the network
    whose name starts with CANDIDATE_PREFIX against V7, pairs being
    (candidate, v7) macro recall at SHARES; None without both. It beats v7 when
    it is ahead by more than the noise of a few scenes at every share on the
    unseen sources and not behind over all sources, "behind" meaning by more than
    that noise, as _standing() words it."""
    candidate = next((n for n in nets if n.startswith(CANDIDATE_PREFIX)), None)
    if not candidate or V7 not in nets:
        return None
    v7, v8 = nets[V7], nets[candidate]
    unseen = [(v8[str(sh)]["macro_unseen"], v7[str(sh)]["macro_unseen"]) for sh in SHARES]
    overall = [(v8[str(sh)]["macro"], v7[str(sh)]["macro"]) for sh in SHARES]
    beats = all(a > b + LEVEL for a, b in unseen) and all(a >= b - LEVEL for a, b in overall)
    return candidate, beats, unseen, overall


def what_ships():
    """The closing list of the section: for the street and the home model,
    whether the v8 candidate (the network whose name starts with
    CANDIDATE_PREFIX) beats v7 by ships(), with its figures; then what is
    left."""
    out = []
    for variant in ("street", "home"):
        path = os.path.join(CACHE, "study-%s-test.json" % variant)
        verdict = ships(json.load(open(path))["nets"]) if os.path.exists(path) else None
        if verdict is None:
            out.append("- The %s model: no v8 candidate measured on this split; it stays v7."
                       % variant)
            continue
        candidate, beats, unseen, overall = verdict
        out.append(
            "- The %s model: %s, %s, scores %s on the unseen sources (macro "
            "recall, v7's beside it, at the same share of held-out background scenes given a "
            "class) and %s over all held-out sources: %s on the unseen sources; %s over all "
            "sources%s." % (
                variant, "v8 is bundled. Its network" if beats else
                "v7 stays bundled. The candidate",
                candidate[len(CANDIDATE_PREFIX):].strip(" ()"),
                ", ".join("%s against %s at %d %%" % (_f3(a), _f3(b), 100 * sh)
                          for (a, b), sh in zip(unseen, SHARES)),
                ", ".join("%s against %s" % (_f3(a), _f3(b)) for a, b in overall),
                _standing(unseen), _standing(overall),
                "" if beats else ("; the rule asks for a lead of more than %.2f at every "
                                  "share there and no loss of more than that over all "
                                  "sources" % LEVEL)))
    out.append(
        "- In TensorFlow Lite a depthwise multiply-accumulate costs several times a plain one, "
        "so MACs alone mislead: sep-1 has about v7's MACs and takes 2.3 times its analysis "
        "time, within the 2 ms budget.\n"
        "- Which weights a run keeps matters as much as the teacher setting: late in the "
        "one-cycle schedule the epochs wander, and the epoch with the best balanced accuracy "
        "(v7's rule) is a poor pick for the far end of the background scores where the "
        "thresholds live. The mean of the last 12 epochs' weights (`train.py --average-last "
        "12`), chosen on the validation side before the held-out side was scored, is what the "
        "candidates above keep.\n"
        "- On recordings v7 never heard, YAMNet's mapped scores trail v7 over all held-out "
        "sources but lead it on the sources held out whole at 3 % of background scenes given a "
        "class (table above).")
    out.append(background_hours_text())
    return out


# v8's recipe trained on the training side's background (v8 itself), on the
# validation side's alone (train.py --swap-background) and on both
# (train.py --pool-background), as the study names them.
BACKGROUND_HEARD = (("the validation side's (0.71 h)", "v8 recipe, the validation side's background"),
                    ("the training side's (1.64 h, v8)", CANDIDATE_PREFIX),
                    ("both (2.35 h)", "v8 recipe, both sides' background"))


def background_heard_section():
    """A subsection on how much background heard in training is worth on the
    held-out side, from the networks of BACKGROUND_HEARD the street study
    scored; [] with fewer than two of them."""
    path = os.path.join(CACHE, "study-street-test.json")
    if not os.path.exists(path):
        return []
    nets = json.load(open(path))["nets"]
    found = []
    for what, prefix in BACKGROUND_HEARD:
        name = next((n for n in nets if n.startswith(prefix)), None)
        if name:
            found.append((what, nets[name]))
    if len(found) < 2:
        return []
    lines = ["### Background heard in training\n",
             "The same recipe (sep-1, 36 x 36000 windows, mean of epochs 25-36, YAMNet on every "
             "window) trained with the background recordings of one side or both "
             "(`train.py --swap-background`, `--pool-background`), macro recall at 1 / 3 / 5 % "
             "of held-out background scenes given a class:\n"]
    lines.append(_table(
        ["background heard in training"] +
        ["unseen sources at %d %%" % (100 * sh) for sh in SHARES] +
        ["all sources at %d %%" % (100 * sh) for sh in SHARES],
        [[what] + [_f3(cur[str(sh)]["macro_unseen"]) for sh in SHARES] +
         [_f3(cur[str(sh)]["macro"]) for sh in SHARES] for what, cur in found]))
    lines.append("")
    lines.append("The sides hold different recordings as well as different amounts of them, so "
                 "a row's difference is not the hours' alone%s.\n" % (
                     "; and two runs of one recipe differ by as much (\"Run to run\" below)"
                     if any(n.startswith(OTHER_SEED_PREFIX) for n in nets) else ""))
    if len(found) == len(BACKGROUND_HEARD):
        pooled, v8 = found[2][1], found[1][1]
        lines.append("Hearing both sides' background, the network is %s on the unseen sources "
                     "and %s over all sources.\n" % tuple(
                         _standing([(pooled[str(sh)][key], v8[str(sh)][key]) for sh in SHARES],
                                   "v8") for key in ("macro_unseen", "macro")))
        lines.append("A network that heard both sides' background leaves no background outside "
                     "the held-out side that it never heard, so its thresholds can only be "
                     "chosen through networks that stand in for it (its folds).\n")
    return lines


# v8's recipe run again with other seeds, those runs' logits averaged, and a
# network taught by two runs, as the study names them.
OTHER_SEED_PREFIX = "v8 recipe, another seed"
AVERAGED_PREFIX = "v8 and the other seed"
TUTORED_PREFIX = "v8 recipe taught by both runs"


def run_spread_section():
    """A subsection on how far one run of the v8 recipe is from another
    (only the seed changed), what averaging runs gains, and what a network
    taught by runs keeps of it; [] until the street study holds another
    seed."""
    path = os.path.join(CACHE, "study-street-test.json")
    if not os.path.exists(path):
        return []
    nets = json.load(open(path))["nets"]
    v8 = next((n for n in nets if n.startswith(CANDIDATE_PREFIX)), None)
    others = [n for n in nets if n.startswith(OTHER_SEED_PREFIX)]
    if not v8 or not others:
        return []
    runs = [v8] + others
    averaged = [n for n in nets if n.startswith(AVERAGED_PREFIX)]
    tutored = next((n for n in nets if n.startswith(TUTORED_PREFIX)), None)
    keys = ("macro_unseen", "macro")
    lines = ["### Run to run\n",
             "The v8 recipe run again with only the random seed changed (`train.py --seed`: "
             "another initialisation and order of windows)%s%s, macro recall at 1 / 3 / 5 %% of "
             "held-out background scenes given a class:\n" % (
                 ", runs' logits averaged (an analysis per run, so not candidates themselves)"
                 if averaged else "",
                 ", and one network of the recipe taught by two runs: their mean softmax on "
                 "each training window is half of its target (`train.py --tutors`)" if tutored
                 else "")]
    mean = {str(sh): {key: float(np.mean([nets[r][str(sh)][key] for r in runs]))
                      for key in keys} for sh in SHARES}
    mean_name = "mean of the %d runs' figures" % len(runs)
    shown = [(n, nets[n]) for n in runs] + [(mean_name, mean)] + \
        [(n, nets[n]) for n in averaged + ([tutored] if tutored else [])]
    lines.append(_table(
        ["network"] + ["unseen sources at %d %%" % (100 * sh) for sh in SHARES] +
        ["all sources at %d %%" % (100 * sh) for sh in SHARES],
        [[name] + [_f3(cur[str(sh)][key]) for key in keys for sh in SHARES]
         for name, cur in shown]))
    lines.append("")

    def against_v7(cur):
        return tuple(_standing([(cur[str(sh)][key], nets[V7][str(sh)][key]) for sh in SHARES])
                     for key in keys)

    def best(sh, key):
        return max(nets[r][str(sh)][key] for r in runs)
    spread = {key: max(best(sh, key) - min(nets[r][str(sh)][key] for r in runs)
                       for sh in SHARES) for key in keys}
    lines.append(
        "Between the %s runs macro recall moves by up to %.3f on the unseen sources and %.3f "
        "over all sources at these shares, %s the %.2f the ship rule counts as the noise of a "
        "few scenes: %s.\n" % (
            {2: "two", 3: "three", 4: "four"}.get(len(runs), str(len(runs))),
            spread["macro_unseen"], spread["macro"],
            "well above" if min(spread.values()) > 2 * LEVEL else
            "above" if max(spread.values()) > LEVEL else "within", LEVEL,
            "a lead of a few hundredths between two networks, or between two settings of one "
            "recipe run once each, can be the seed's alone" if max(spread.values()) > LEVEL
            else "the comparisons above stand clear of the seed"))
    for name in averaged:
        lines.append("The logits of %s, averaged, are %s on the unseen sources and %s over "
                     "all sources (the best run taken at each share).\n" % (
                         (name.split(", logits averaged")[0],) + tuple(
                         _standing([(nets[name][str(sh)][key], best(sh, key)) for sh in SHARES],
                                   "the best run") for key in keys)))
    if V7 in nets:
        def lead(run, key):
            return [nets[run][str(sh)][key] > nets[V7][str(sh)][key] + LEVEL for sh in SHARES]
        lost = any(x and not y for other in others for key in keys
                   for x, y in zip(lead(v8, key), lead(other, key)))
        each = ["%s is %s, and %s" % ((("v8" if run == v8 else run),) + against_v7(nets[run]))
                for run in runs]
        lines.append("Against v7, on the unseen sources and over all sources: %s%s. The %s "
                     "is %s on the unseen sources and %s over all sources.\n" % (
                         ("; ".join(each),
                          ": part of v8's lead over v7 is its run's, not its recipe's"
                          if lost else "", mean_name) + against_v7(mean)))
    if tutored:
        t = nets[tutored]
        lines.append("Taught by two runs, one network of v8's size is %s on the unseen sources "
                     "and %s over all sources.\n" % tuple(
                         _standing([(t[str(sh)][key], nets[v8][str(sh)][key]) for sh in SHARES],
                                   "v8") for key in keys))
    return lines


def background_hours_text():
    """The summary's line on how much background the false-event rates rest on."""
    path = os.path.join(CACHE, "evaluation.json")
    ev = json.load(open(path)) if os.path.exists(path) else {}
    folds = ev.get("validation", {}).get("folds")
    if not folds:
        return ("- Held-out background for false-event rates: 0.71 h (validation) and 0.87 h "
                "(held-out) of the 3.6 h the corpus holds; three hours of validation background "
                "would leave too little for training without cross-validation over background "
                "sources, which needs a training per fold and is not done. The rates rest on a "
                "handful of events.\n")
    if "held-out" in folds:
        loo = ev["leave_one_out"]
        rates = ev["validation"]["events_per_hour"]
        return ("- Background for false-event rates: every hour of it in the corpus, %.2f h, "
                "cross-validated over background recordings (the validation side's %.2f h and "
                "the held-out side's %.2f h scored by the shipped network, the training side's "
                "%.2f h by the same recipe trained with the validation and training sides' "
                "background swapped; \"Operating point\" above has the tables). The shipped "
                "thresholds, chosen on %s, give %s false events per hour at RMS %s over all of "
                "it.%s Checked by leaving each side out (thresholds chosen on the other two), "
                "the side left out gets at most %s per hour at RMS %s.\n" % (
                    ev["val_hours"], folds["validation"]["hours"], folds["held-out"]["hours"],
                    folds["training"]["hours"],
                    "the validation side's background" if "kept_thresholds" in ev else "all of it",
                    " / ".join("%.1f" % rates[lv] for lv in sorted(rates, key=float)),
                    " / ".join("%d" % float(lv) for lv in sorted(rates, key=float)),
                    " The rule run on all of it would choose %s." % " / ".join(
                        str(t) for t in ev["rule_thresholds"]) if "rule_thresholds" in ev else "",
                    " / ".join("%.1f" % max(e["events_per_hour"][lv] for e in loo.values())
                               for lv in sorted(rates, key=float)),
                    " / ".join("%d" % float(lv) for lv in sorted(rates, key=float))))
    how = ("cross-validated over background recordings (the validation side's %.2f h scored "
           "by the shipped network, the training side's %.2f h by the same recipe trained with "
           "the two sides' background swapped; \"Operating point\" above has the table)" % (
               folds["validation"]["hours"], folds["training"]["hours"]))
    if "kept_thresholds" in ev:
        rates = ev["validation"]["events_per_hour"]
        return ("- Background for false-event rates: the shipped thresholds were chosen on "
                "%.2f h of validation background and are measured on %.2f h, %s: %s false "
                "events per hour at RMS %s. The held-out side keeps %.2f h of its own for the "
                "rates reported.\n" % (
                    folds["validation"]["hours"], ev["val_hours"], how,
                    " / ".join("%.1f" % rates[lv] for lv in sorted(rates, key=float)),
                    " / ".join("%d" % float(lv) for lv in sorted(rates, key=float)),
                    ev.get("test_hours", float("nan"))))
    return ("- Background for the false-event budget: the shipped thresholds are held to "
            "%.2f h, %s. The held-out side keeps %.2f h of its own for the rates reported.\n"
            % (ev["val_hours"], how, ev.get("test_hours", float("nan"))))


def _class_share(per_class, c):
    """per_class[c], whether the figures were read back from JSON (string
    keys) or not."""
    return per_class[str(c)] if str(c) in per_class else per_class[c]


def operating_point_tables(st):
    """The tables of a study at the networks' own thresholds: macro recall and
    background share (v7's also at thresholds chosen afresh under --rechoose) and
    the false classified events per hour of real background (--streams), each
    when the study measured it."""
    lines = []
    if "at_thresholds" in st:
        lines.append("Each network at its own thresholds (v7 at its bundled ones%s, the others at "
                     "those their runs chose), on the windows of the curves above:\n" % (
                         " and at those the recipe's rule chooses afresh on this split's "
                         "validation side" if "rechosen" in st else ""))
        lines.append(_table(["network", "thresholds, classes 1-7", "macro recall",
                             "background scenes given a class"],
                            [[k, " / ".join(str(t) for t in v["thresholds"]), _f3(v["macro"]),
                              "%.1f %%" % (100 * _class_share(v["per_class"], 0))]
                             for k, v in st["at_thresholds"].items()]))
        lines.append("")
    if "streams" in st:
        lines.append("False classified events per hour of real background at each "
                     "network's shipped thresholds (each side's background recordings "
                     "back to back at the RMS level, through the engine's trigger and "
                     "noise floor; v7 was trained on 41 %% of the validation and 11 %% of "
                     "the held-out background by duration). The counts are small (a "
                     "single event moves a validation or held-out rate by 1.1 to 1.4 "
                     "per hour)%s:\n" % (
                         "; the training side's background is scored by the network "
                         "of the same recipe trained with the training and validation "
                         "sides' background swapped, which never heard it"
                         if "train" in st["streams"] else ""))
        rows = []
        for sd, entry in st["streams"].items():
            for name, per in entry.items():
                if not isinstance(per, dict):
                    continue
                rows.append(["%s (%.2f h, %d recordings)" % (
                    SIDE_NAMES[sd], entry["hours"], entry["files"]),
                    name + (" (swapped-background fold)" if sd == "train" else "")] +
                    ["%.1f" % r for _, r in
                     sorted(evaluate.rates_per_hour(per, entry["hours"]).items())])
        levels = sorted(next(v for v in st["streams"]["test"].values()
                             if isinstance(v, dict)), key=float)
        lines.append(_table(["background", "network"] +
                            ["RMS %d" % float(lv) for lv in levels], rows))
        lines.append("")
    return lines


def home_section():
    """The home model's networks on the same held-out windows (baby cries in the
    siren's place), from study-home-test.json."""
    path = os.path.join(CACHE, "study-home-test.json")
    if not os.path.exists(path):
        return []
    st = json.load(open(path))
    lines = ["### The home model on this split\n",
             "The same comparison for the home model's classes (a baby crying in the siren's "
             "place), event scenes v7 trained on left out as above:\n"]
    lines.append(_table(["network"] + ["all sources at %d %%" % (100 * sh) for sh in SHARES] +
                        ["unseen sources at %d %%" % (100 * sh) for sh in SHARES],
                        [_curve_row(name, cur) for name, cur in st["nets"].items()]))
    lines.append("\nCommand: `model/study.py --variant home --net NAME=FOLDER`.\n")
    return lines + operating_point_tables(st)


def _standing(pairs, reference="v7"):
    """"ahead of v7 at 1 %, level with v7 at 3 %, behind v7 at 5 %" for
    (network, reference) figures at SHARES; within LEVEL counts as level."""
    words = []
    for (a, b), sh in zip(pairs, SHARES):
        word = ("ahead of %s" if a > b + LEVEL else "behind %s" if a < b - LEVEL
                else "level with %s") % reference
        words.append("%s at %d %%" % (word, 100 * sh))
    return ", ".join(words)


def _table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def write_docs(text):
    """Puts the section into docs/model.md in place of its previous copy, or
    before the permissive-only model's section."""
    path = os.path.join(os.path.dirname(HERE), "docs", "model.md")
    doc = open(path, encoding="utf-8").read()
    span = evaluate.section_span(doc, SECTION)
    if span:
        doc = doc[:span[0]] + text.rstrip("\n") + "\n" + doc[span[1]:]
    else:
        at = doc.index(evaluate.PERMISSIVE_HEADING)
        doc = doc[:at] + text.rstrip("\n") + "\n\n" + doc[at:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)


def stream_rates(tool, scorers, classes, thresholds, folds=None, seed=20221005):
    """False classified events per hour of real background: each side's
    background recordings back to back at each RMS level through the
    engine's trigger and floor (evaluate.stream_windows), decided at each
    scorer's thresholds. folds: {name: the network of the swapped background
    fold}, which stands in for that network on the training side's
    background. {side: {"hours", "files", name: {level: [per class]}}}."""
    rows = corpus.all_rows(corpus.DEFAULT_CORPUS, False)
    out = {}
    for side in ("val", "test") + (("train",) if folds else ()):
        windows, hours, files = evaluate.stream_windows(tool, rows, side, seed)
        entry = {"hours": hours, "files": files}
        side_scorers = scorers if side != "train" else folds
        for name, model in side_scorers.items():
            entry[name] = {str(lv): np.bincount(evaluate.decide(evaluate.probabilities(model, w),
                                                                thresholds[name]),
                                                minlength=8)[1:].tolist()
                           for lv, w in windows.items()}
        out[side] = entry
    return out


def ensemble(folders):
    """The networks of train.py outputs as one scorer, their logits averaged:
    how much of the spread between runs of one recipe a single network could
    still gain."""
    nets = [net.load(os.path.join(f, "net.pt")) for f in folders]
    return lambda x: torch.stack([n(x) for n in nets]).mean(dim=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", default="",
                        help="zq-features: also count false events per hour on the validation "
                             "and held-out background streams at each network's thresholds")
    parser.add_argument("--report", action="store_true",
                        help="only write .cache/study-report.md and its section of docs/model.md")
    parser.add_argument("--net", action="append", default=[],
                        help="NAME=FOLDER of a train.py output (net.pt); FOLDER+FOLDER+... "
                             "scores the networks' averaged logits")
    parser.add_argument("--fold-net", action="append", default=[],
                        help="NAME=FOLDER: the swapped-background fold of network NAME "
                             "(train.py --swap-background); with --streams it is scored on the "
                             "training side's background, which NAME heard and it did not")
    parser.add_argument("--side", default="test")
    parser.add_argument("--v7-weights", default="",
                        help="v7's exported weights (default: the variant's bundled "
                             "zq_weights.bin; model/previous_weights.bin once v8 is bundled)")
    parser.add_argument("--v7-thresholds", default="",
                        help="v7's thresholds (default: the variant's bundled ones)")
    parser.add_argument("--variant", choices=sorted(sources.VARIANTS), default="street")
    parser.add_argument("--exclude-trained", default="",
                        help="manifests (comma-separated, the committed corpus and Debian "
                             "manifests of the bundled model's training) whose training-side "
                             "recording groups are left out of the event scenes, so that the "
                             "bundled network is scored only on recordings it never heard")
    parser.add_argument("--rechoose", action="store_true",
                        help="also choose the bundled network's thresholds afresh on this "
                             "split's validation side and background (evaluate.py's rule) and "
                             "score them on the held-out side")
    parser.add_argument("--add", action="store_true",
                        help="score the --net networks into the side's existing study (run "
                             "with the same --exclude-trained), keeping what it holds")
    args = parser.parse_args()
    if args.report:
        text = report()
        with open(os.path.join(CACHE, "study-report.md"), "w", encoding="utf-8") as f:
            f.write(text)
        write_docs(text)
        return 0
    torch.set_num_threads(1)
    classes = sources.VARIANTS[args.variant]
    evaluate.CLASSES[:] = classes
    data = dataset.load_side(dataset.feature_path(args.side, False), classes)
    path = os.path.join(CACHE, "study-%s-%s.json" % (args.variant, args.side))
    if args.add:
        if args.streams or args.rechoose or args.fold_net:
            parser.error("--add scores curves only: no --streams, --rechoose or --fold-net")
        if not os.path.exists(path):
            parser.error("--add: no study at %s to add to" % path)
        result = json.load(open(path))
    else:
        result = {"side": args.side, "variant": args.variant, "nets": {}}
    heard_background = np.zeros(len(data["y"]), dtype=bool)
    if args.exclude_trained:
        trained = trained_groups(args.exclude_trained)
        keep = ~np.isin(data["group"], sorted(trained))
        result["left_out_windows"] = int(np.sum(~keep))
        data = {k: v[keep] for k, v in data.items()}
        # Background scenes mix a source's recordings, so a source the bundled
        # network heard part of is left out whole: its false positives there
        # would be those of training data.
        heard = heard_background_origins(trained, args.side)
        result["heard_background_origins"] = heard
        heard_background = (data["group"] == "background") & np.isin(data["origin"], sorted(heard))
    unheard = {k: v[~heard_background] for k, v in data.items()}
    bundled = HERE if args.variant == "street" else os.path.join(HERE, args.variant)
    scorers, thresholds = {}, {}
    if not args.add:
        scorers[V7] = bundled_scorer(bundled, args.v7_weights)
        thresholds[V7] = json.load(open(args.v7_thresholds or
                                        os.path.join(bundled, "zq_audio_thresholds.json")))
    for item in args.net:
        name, folder = item.split("=", 1)
        if "+" in folder:  # an ensemble: no thresholds of its own
            scorers[name] = ensemble(folder.split("+"))
            continue
        scorers[name] = net.load(os.path.join(folder, "net.pt"))
        th = os.path.join(folder, "thresholds.json")
        if os.path.exists(th):  # networks without thresholds of their own are left out
            thresholds[name] = json.load(open(th))
    named = [(name, evaluate.probabilities(model, data["x"])) for name, model in scorers.items()]
    if "teacher" in data and not args.add:
        named.append(("YAMNet", yamnet_probabilities(data)))
    for name, p in named:
        result["nets"][name] = curve(unheard, p[~heard_background], classes)
        if heard_background.any():
            result.setdefault("nets_every_background", {})[name] = curve(data, p, classes)
        print(name, {k: round(v["macro"], 3) for k, v in result["nets"][name].items()},
              flush=True)
    if args.rechoose:
        v7 = scorers[V7]
        val = dataset.load_side(dataset.feature_path("val", False), classes)
        rows = corpus.all_rows(corpus.DEFAULT_CORPUS, False)
        val_streams, hours = evaluate.ordered_streams(args.streams, rows, 20221005)
        th = evaluate.choose_thresholds(val, evaluate.probabilities(v7, val["x"]),
                                        {lv: evaluate.probabilities(v7, w)
                                         for lv, w in val_streams.items()}, hours)
        p = evaluate.probabilities(v7, data["x"])
        out = {}
        for name, t in (("v7's own thresholds", thresholds[V7]),
                        ("re-chosen thresholds", th)):
            per_class, mac = evaluate.macro(evaluate.figures(data, evaluate.decide(p, t)))
            out[name] = {"thresholds": t, "macro": mac, "per_class": per_class}
        result["rechosen"] = out
        print("re-chosen", json.dumps(out, default=float), flush=True)
        scorers["v7, re-chosen thresholds"] = v7
        thresholds["v7, re-chosen thresholds"] = th
    # Each network at its thresholds, on the windows its curve was drawn from.
    probs = dict(named)
    if V7 in probs:
        probs["v7, re-chosen thresholds"] = probs[V7]
    result.setdefault("at_thresholds", {})
    for name, t in thresholds.items():
        per_class, mac = evaluate.macro(evaluate.figures(
            unheard, evaluate.decide(probs[name][~heard_background], t)))
        result["at_thresholds"][name] = {"thresholds": t, "macro": mac, "per_class": per_class}
    if args.streams:
        folds = {}
        for item in args.fold_net:
            name, f = item.split("=", 1)
            folds[name] = net.load(os.path.join(f, "net.pt"))
        result["streams"] = stream_rates(args.streams, {n: scorers[n] for n in thresholds},
                                         classes, thresholds, folds)
        for side, entry in result["streams"].items():
            print(side, "%.2f h" % entry["hours"],
                  {n: evaluate.rates_per_hour(v, entry["hours"])
                   for n, v in entry.items() if isinstance(v, dict)}, flush=True)
    with open(path, "w") as f:
        json.dump(result, f, indent=1, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())
