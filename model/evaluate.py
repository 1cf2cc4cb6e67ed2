#!/usr/bin/python3
"""Chooses the recommended per-class thresholds on the validation split,
scores the trained classifier (and the previous bundled one) on the held-out
test split, and writes docs/model.md.

Scores use the engine's decision rule: the lowest class 1..7 whose softmax
probability exceeds its threshold, else nothing. A scene (one recording
rendered over background) counts as detected when one of its windows is
given its class; a background scene counts as a false classification when
any of its windows is given a class. Figures are per class and per source;
a class's macro figure weighs its real-recording sources equally. False
classified events per hour are measured by streaming held-out background
recordings back to back through the engine's trigger and noise floor
(zq-features) at fixed levels.

With --fold-network the false-event budget is held over background
cross-validated by recordings (each side's scored by a network that never
heard it); --held-out-background adds the held-out side's, and the rule is
then checked by leaving each side out in turn.

The held-out side is scored again under each capture condition
(dataset.CONDITIONS: wideband, digital silence around the clips, G.711 at
8 kHz, a low-bit-rate codec).

With --permissive-only the figures of the model trained on permissive rows
only go to .cache/permissive.json, which the main report quotes. With
--variant home the home model's figures go to .cache/evaluation-home.json
and its section of the report to .cache/home-report.md, which the street
model's run puts into docs/model.md.
"""
import argparse
import collections
import hashlib
import json
import os
import sys
import tempfile

import numpy as np
import torch

import corpus
import dataset
import net
import sources
import teacher
import train

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, ".cache")
CLASSES = list(sources.CLASSES)  # the variant's classes; main() sets them
EVENT = range(1, 8)
# Fine below 0.8 too: a network trained towards YAMNet's soft scores and
# kept as a mean of epochs puts its events between 0.5 and 0.9, where steps
# of 0.1 leave the false-alarm budget unspent.
GRID = [0.4, 0.45, 0.5, 0.55, 0.6, 0.62, 0.64, 0.66, 0.68, 0.7, 0.72, 0.74, 0.75, 0.76, 0.78,
        0.8, 0.82, 0.84, 0.86, 0.88, 0.9, 0.91, 0.92, 0.93, 0.94, 0.95, 0.96, 0.97, 0.98, 0.99,
        0.995, 0.998, 0.999]
SWEEP = [0.5, 0.7, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999]
# Background played at these frame RMS levels (16-bit units): a quiet room
# and a living room with music or TV (1500), plus loud music close by.
LEVELS = [300.0, 1500.0, 6000.0]
# The levels the false-event budget is set for; 6000 is measured beyond it.
BUDGET_LEVELS = (300.0, 1500.0)
# Threshold choice on validation: background clips given a class at most
# this share; false events per hour of validation background (all classes
# together) at most MAX_EVENTS_PER_HOUR over all levels together and at most
# MAX_EVENTS_PER_HOUR_AT_A_LEVEL at any one level. The validation stream is
# short (under half an hour per level), so a per-level cap alone would
# allow a single event and hinge on it; the pooled rate is the steadier
# estimate.
MAX_BG_CLIP_SHARE = 0.025
MAX_EVENTS_PER_HOUR = 4.0
MAX_EVENTS_PER_HOUR_AT_A_LEVEL = 5.0
# The validation background is streamed in this many orders of its
# recordings. Each order puts the trigger and the windows in other places,
# so pooling them steadies the false-event rate the thresholds are held to;
# the audio, and the hours it stands for, stay the same.
VAL_STREAM_ORDERS = 4
NOT_CORPUS = ("debian", "synthetic")
PREVIOUS_WEIGHTS = os.path.join(HERE, "previous_weights.bin")
PREVIOUS_THRESHOLDS = os.path.join(HERE, "previous_thresholds.json")


def scorer_new(trained):
    return net.load(os.path.join(trained, "net.pt"))


def scorer_previous():
    tensors = net.read_weights(PREVIOUS_WEIGHTS)
    return lambda x: net.exported_forward(tensors, x)


def probabilities(model, x):
    out = []
    with torch.no_grad():
        for i in range(0, len(x), 1024):
            logits = model(torch.from_numpy(x[i: i + 1024].astype(np.float32)))
            out.append(torch.softmax(logits, dim=1).numpy())
    return np.concatenate(out) if out else np.zeros((0, 8))


def decide(p, thresholds):
    """thresholds: 7 values for classes 1..7. Lowest class over its threshold, else 0."""
    above = p[:, 1:] > np.asarray(thresholds)[None, :]
    first = np.argmax(above, axis=1) + 1
    return np.where(above.any(axis=1), first, 0)


def uniform(t):
    return [t] * 7


def scene_hits(data, d):
    """Per scene: its class, origin, and whether a window where the event is
    audible got its class (events) or any window got a class (background
    scenes). Event scenes with no window where the event is audible are
    left out."""
    y, scene, origin, group = data["y"], data["scene"], data["origin"], data["group"]
    label, org, hit = {}, {}, {}
    for i in range(len(y)):
        s = int(scene[i])
        if group[i] == "background":
            label[s] = 0
            org[s] = origin[i]
            hit[s] = hit.get(s, False) or bool(d[i] != 0)
        elif y[i] != 0:
            label[s] = int(y[i])
            org[s] = origin[i]
            hit[s] = hit.get(s, False) or bool(d[i] == y[i])
    return label, org, hit


def figures(data, d):
    """Per (class, origin): scenes and detected share; class 0: share given a class."""
    label, org, hit = scene_hits(data, d)
    cells = {}
    for s, c in label.items():
        cell = cells.setdefault((c, org[s]), [0, 0])
        cell[0] += 1
        cell[1] += int(hit[s])
    return {k: (n, h / n) for k, (n, h) in cells.items()}


def macro(cells, left_out=NOT_CORPUS):
    """Per class mean over its sources (but those left out); then the mean
    over classes 1..7. A class none of whose sources counts (the
    permissive-only data has no corpus background, sirens, ...) falls back to
    its Debian sources, so that it is neither dropped from the macro figure
    nor, for background, left unconstrained when thresholds are chosen; it
    stays NaN only when it has no scenes but synthetic ones."""
    per_class = {}
    for c in range(8):
        for skip in (left_out, ("synthetic",)):
            vals = [r for (cc, o), (n, r) in cells.items() if cc == c and n and o not in skip]
            if vals:
                break
        per_class[c] = float(np.mean(vals)) if vals else float("nan")
    events = [per_class[c] for c in EVENT if not np.isnan(per_class[c])]
    return per_class, float(np.mean(events)) if events else float("nan")


def background_scene_scores(data, p):
    """Per background scene: the highest event-class score of its windows."""
    top = p[:, 1:].max(axis=1)
    best = {}
    for i in np.nonzero(data["group"] == "background")[0]:
        s = int(data["scene"][i])
        best[s] = max(best.get(s, 0.0), float(top[i]))
    return np.array(list(best.values()))


def threshold_at_background_share(data, p, share):
    """The single threshold that gives a class to `share` of the background
    scenes: where networks are compared at equal false positives."""
    return float(np.quantile(background_scene_scores(data, p), 1.0 - share))


def background_stream(rows, side, level, order_seed):
    """Held-out background recordings of one side back to back, each at the
    same RMS level; int16."""
    picked = [r for r in rows if r["split"] == side and r["label"] == 0]
    rng = np.random.default_rng(order_seed)
    parts = []
    for i in rng.permutation(len(picked)):
        a = corpus.load_audio(picked[i])
        rms = dataset.rms16(a)
        if rms < 10.0:
            continue
        parts.append(a * (level / rms))
    s = np.concatenate(parts) if parts else np.zeros(0, np.float32)
    return np.clip(s * 32768.0, -32768, 32767).astype(np.int16), len(picked)


def stream_windows(tool, rows, side, seed):
    """{level: windows} and the stream's length in hours. Cached in
    .cache/streams under a digest of the recordings and the tool."""
    picked = sorted(r["cache_key"] for r in rows if r["split"] == side and r["label"] == 0)
    key = hashlib.sha1(("%s|%d|%s|%s" % (side, seed, LEVELS, picked)).encode())
    key.update(open(tool, "rb").read())
    cache = os.path.join(CACHE, "streams", key.hexdigest()[:16] + ".npz")
    if os.path.exists(cache):
        data = np.load(cache)
        return ({lv: data["w%d" % i] for i, lv in enumerate(LEVELS)}, float(data["hours"]),
                int(data["files"]))
    out = {}
    hours = 0.0
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        for level in LEVELS:
            pcm, files = background_stream(rows, side, level, seed)
            hours = len(pcm) / dataset.RATE / 3600.0
            windows = dataset.run_features(tool, [(pcm, 0.0)], work)
            out[level] = np.stack([w["x"] for w in windows]).reshape(-1, 96, 48) \
                if len(windows) else np.zeros((0, 96, 48), np.float32)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    np.savez(cache + ".tmp.npz", hours=hours, files=files,
             **{"w%d" % i: out[lv] for i, lv in enumerate(LEVELS)})
    os.replace(cache + ".tmp.npz", cache)
    return out, hours, files


def choose_thresholds(val, p_val, stream_p, hours, also=()):
    """Per-class thresholds from the validation split alone. All classes
    start at the top of GRID; step by step, one class is lowered to its next
    threshold, as long as background clips given a class stay within
    MAX_BG_CLIP_SHARE and false events per hour of background (stream_p:
    {level: probabilities} standing for `hours`) within MAX_EVENTS_PER_HOUR
    over all levels and MAX_EVENTS_PER_HOUR_AT_A_LEVEL at each; every
    (stream_p, hours) in `also` must keep the same budget on its own. The
    step taken is the one that gains the most validation macro recall (scene
    level) for the share of the false-alarm budgets it spends, so that the
    budget goes to the classes that buy the most recall with it."""
    steps = sorted(GRID, reverse=True)
    at = [0] * 7

    def rates(th, streams, h):
        counts = [float(np.sum(decide(sp, th) != 0)) for sp in streams.values()]
        return sum(counts) / (h * len(counts)), max(counts) / h

    def score(idx):
        th = [steps[i] for i in idx]
        per_class, mac = macro(figures(val, decide(p_val, th)))
        pooled, worst = rates(th, stream_p, hours)
        within = all(p <= MAX_EVENTS_PER_HOUR and w <= MAX_EVENTS_PER_HOUR_AT_A_LEVEL
                     for p, w in (rates(th, sp, h) for sp, h in also))
        return mac, per_class[0], pooled, worst, within

    current = score(at)
    while True:
        best = None
        for c in range(7):
            if at[c] + 1 >= len(steps):
                continue
            trial = list(at)
            trial[c] += 1
            mac, bg, per_hour, worst, within = trial_score = score(trial)
            if bg > MAX_BG_CLIP_SHARE or per_hour > MAX_EVENTS_PER_HOUR or \
                    worst > MAX_EVENTS_PER_HOUR_AT_A_LEVEL or not within or \
                    not mac >= current[0] - 1e-9:
                continue
            spent = max(bg - current[1], 0.0) / MAX_BG_CLIP_SHARE + \
                max(per_hour - current[2], 0.0) / MAX_EVENTS_PER_HOUR
            key = ((mac - current[0]) / (spent + 0.01), mac, -bg, -per_hour)
            if best is None or key > best[0]:
                best = (key, trial, trial_score)
        if best is None:
            break
        at = best[1]
        current = best[2]
    return [steps[i] for i in at]


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def pct(v):
    return "-" if v is None or np.isnan(v) else "%.1f %%" % (100.0 * v)


def f3(v):
    return "-" if v is None or np.isnan(v) else "%.3f" % v


def ordered_streams(tool, rows, seed, side="val"):
    """{level: windows} of a side's background (validation by default)
    streamed in VAL_STREAM_ORDERS orders of its recordings, pooled, and the
    hours the pooled windows stand for (VAL_STREAM_ORDERS times the
    recordings' own)."""
    pooled = {lv: [] for lv in LEVELS}
    hours = 0.0
    for k in range(VAL_STREAM_ORDERS):
        streams, h, _ = stream_windows(tool, rows, side, seed + k)
        hours += h
        for lv in LEVELS:
            pooled[lv].append(streams[lv])
    return {lv: np.concatenate(w) for lv, w in pooled.items()}, hours


def background_fold_streams(tool, rows, seed, model, fold_model, held_out=False):
    """Cross-validation over background recordings: every hour of background
    outside the held-out side (and, with held_out, the held-out side's too),
    each scored by a network that never trained on it. The validation and
    held-out sides' background goes to model (trained on the training
    side's), the training side's to fold_model (trained with the validation
    and training sides' background swapped, train.py --swap-background).
    Returns {level: probabilities} pooled over the folds, the hours they
    stand for, and {fold: (hours, {level: probabilities})}."""
    folds = {}
    sides = [("validation", "val", model), ("training", "train", fold_model)]
    if held_out:
        sides.append(("held-out", "test", model))
    for fold, side, scorer in sides:
        streams, hours = ordered_streams(tool, rows, seed, side)
        folds[fold] = (hours, {lv: probabilities(scorer, w) for lv, w in streams.items()})
    return pool_folds(folds) + (folds,)


def pool_folds(folds):
    """{level: probabilities} pooled over {fold: (hours, {level: p})}, and
    the hours they stand for."""
    pooled = {lv: np.concatenate([p[lv] for _, p in folds.values()]) for lv in LEVELS}
    return pooled, sum(h for h, _ in folds.values())


# Folds scored by the network that ships; the others only stand in for it.
OWN_FOLDS = ("validation", "held-out")


def own_budgets(folds):
    """The (probabilities, hours) of each fold the shipped network scores
    itself: a stand-in's low rate elsewhere must not buy the shipped network
    a rate above the budget on background it is scored on."""
    return [(folds[f][1], folds[f][0]) for f in OWN_FOLDS if f in folds]


def leave_one_side_out(val, p_val, folds):
    """The rule's check on background it did not choose on: for each fold,
    thresholds chosen on the other folds' background alone and the false
    events per hour they give on the fold left out."""
    out = {}
    for left in folds:
        rest = {f: v for f, v in folds.items() if f != left}
        pooled, hours = pool_folds(rest)
        th = choose_thresholds(val, p_val, pooled, hours, own_budgets(rest))
        h, p = folds[left]
        out[left] = {"hours": h / VAL_STREAM_ORDERS, "thresholds": th,
                     "events_per_hour": events_per_hour(p, h, th)}
        print("chosen without the %s side: %s" % (left, json.dumps(out[left])), flush=True)
    return out


def events_per_hour(stream_p, hours, thresholds):
    """{level: false classified events per hour} at the thresholds."""
    return {str(lv): float(np.sum(decide(sp, thresholds) != 0)) / hours
            for lv, sp in stream_p.items()}


def evaluate(args):
    rows = corpus.all_rows(args.corpus, args.permissive_only)
    model = scorer_new(args.trained)
    val = dataset.load_side(dataset.feature_path("val", args.permissive_only), CLASSES)
    test = dataset.load_side(dataset.feature_path("test", args.permissive_only), CLASSES)
    p_val = probabilities(model, val["x"])
    folds = {}
    if args.fold_network:
        stream_p, streamed_hours, folds = background_fold_streams(
            args.features_tool, rows, args.seed, model, scorer_new(args.fold_network),
            args.held_out_background)
    else:
        val_streams, streamed_hours = ordered_streams(args.features_tool, rows, args.seed)
        stream_p = {lv: probabilities(model, w) for lv, w in val_streams.items()}
    own = own_budgets(folds)
    if args.thresholds:
        thresholds = json.load(open(args.thresholds))
    else:
        thresholds = choose_thresholds(val, p_val, stream_p, streamed_hours, own)
    val_per_class, val_macro = macro(figures(val, decide(p_val, thresholds)))
    validation = {"macro_recall": val_macro, "background_clip_share": val_per_class[0],
                  "recall": {CLASSES[c]: val_per_class[c] for c in EVENT},
                  "events_per_hour": events_per_hour(stream_p, streamed_hours, thresholds)}
    if folds:
        validation["folds"] = {
            fold: {"hours": h / VAL_STREAM_ORDERS,
                   "events_per_hour": events_per_hour(p, h, thresholds)}
            for fold, (h, p) in folds.items()}
    print("validation at the chosen thresholds:", json.dumps(validation, default=float),
          flush=True)

    result = {"thresholds": thresholds, "val_hours": streamed_hours / VAL_STREAM_ORDERS,
              "validation": validation}
    if args.fold_network:
        result["fold_network"] = os.path.relpath(args.fold_network, HERE)
        if args.thresholds:
            # What the rule would choose on this background, beside the kept thresholds.
            result["rule_thresholds"] = choose_thresholds(val, p_val, stream_p, streamed_hours,
                                                          own)
            result["rule_events_per_hour"] = events_per_hour(stream_p, streamed_hours,
                                                             result["rule_thresholds"])
    if args.thresholds:
        result["kept_thresholds"] = os.path.relpath(args.thresholds, HERE)
    if args.thresholds_only:
        return result
    # The report's check of the rule; choosing the thresholds does not need it.
    if args.held_out_background:
        result["leave_one_out"] = leave_one_side_out(val, p_val, folds)
    scorers = {"new": model}
    if not args.permissive_only and args.variant == "street":
        scorers["previous"] = scorer_previous()
    test_streams, hours, bg_files = stream_windows(args.features_tool, rows, "test", args.seed)
    result["test_hours"] = hours
    result["test_background_files"] = bg_files
    for name, m in scorers.items():
        p = probabilities(m, test["x"])
        ops = {"0.99": uniform(0.99), "0.5": uniform(0.5)}
        if name == "new":
            ops["shipped"] = thresholds
            if "rule_thresholds" in result:
                ops["rule"] = result["rule_thresholds"]
        elif os.path.exists(PREVIOUS_THRESHOLDS):
            ops["shipped"] = json.load(open(PREVIOUS_THRESHOLDS))
        res = {}
        for op, th in ops.items():
            d = decide(p, th)
            cells = figures(test, d)
            per_class, mac = macro(cells)
            stream = {lv: np.bincount(decide(probabilities(m, w), th), minlength=8)[1:].tolist()
                      for lv, w in test_streams.items()}
            per_class_all, mac_all = macro(cells, ("synthetic",))
            res[op] = {"cells": {"%d|%s" % k: v for k, v in cells.items()},
                       "per_class": per_class, "macro": mac, "stream": stream,
                       "per_class_all": per_class_all, "macro_all": mac_all,
                       "confusion": np.bincount(test["y"].astype(np.int64) * 8 + d,
                                                minlength=64).reshape(8, 8).tolist()}
        sweep = []
        for t in SWEEP:
            cells = figures(test, decide(p, uniform(t)))
            per_class, mac = macro(cells)
            sweep.append([t, mac, per_class[0]])
        res["sweep"] = sweep
        conditions = {}
        for cond in dataset.CONDITIONS:
            path = dataset.feature_path("test-" + cond, False)
            if args.permissive_only or not os.path.exists(path):
                continue
            data = dataset.load_side(path, CLASSES)
            pc = probabilities(m, data["x"])
            conditions[cond] = {}
            for op, th in ops.items():
                per_class, mac = macro(figures(data, decide(pc, th)))
                conditions[cond][op] = {"per_class": per_class, "macro": mac}
        res["conditions"] = conditions
        result[name] = res
    return result


def rates_per_hour(counts, hours):
    """{level: false classified events per hour} from {level: events per
    class} counted over `hours` of background streams."""
    return {float(lv): sum(c) / hours for lv, c in counts.items()}


def folds_opening(res, how, rule):
    """The sentence before the table of cross-validated rates: how the
    thresholds were chosen and what background (`how`) measures them."""
    if "kept_thresholds" in res:
        return ["The recommended thresholds were chosen by this rule on the validation side's "
                "background alone (%.2f h), when the network was trained. Here they are "
                "measured on %s. False events per hour at the recommended thresholds:\n" % (
                    res["validation"]["folds"]["validation"]["hours"], how)]
    return ["The false-event budget is held over %s. %s False events per hour at the "
            "recommended thresholds:\n" % (how, rule)]


def fold_rows(folds, levels):
    """A table row per background fold: its rates at each level."""
    return [["%s side (%.2f h), %s" % (fold, entry["hours"], "swapped network"
                                       if fold == "training" else "trained network")] +
            ["%.1f" % entry["events_per_hour"][lv] for lv in levels]
            for fold, entry in folds.items()]


def every_side_text(res):
    """The paragraph and tables on false-event rates over every side's
    background (evaluate.py --held-out-background): the rates at the
    recommended thresholds, what the rule chooses on all of it, and the
    rule's check by leaving each side out."""
    folds = res["validation"]["folds"]
    levels = sorted(res["validation"]["events_per_hour"], key=float)
    how = ("every hour of usable background in the corpus (%.2f h), by cross-validation over "
           "background recordings: the validation side's (%.2f h) and the held-out side's "
           "(%.2f h) background are scored by the trained network, which never heard either, "
           "and the training side's (%.2f h) by a second network of the same recipe trained "
           "with the validation and training sides' background swapped (`%s`, `train.py "
           "--swap-background`), which never heard that; each side is streamed in %d orders "
           "of its recordings" % (
               res["val_hours"], folds["validation"]["hours"], folds["held-out"]["hours"],
               folds["training"]["hours"], res["fold_network"], VAL_STREAM_ORDERS))
    text = folds_opening(res, how, "The rule holds it over all three together and over each "
                         "side the shipped network scores itself.")
    rows = fold_rows(folds, levels)
    rows.append(["all three (%.2f h)" % res["val_hours"]] +
                ["%.1f" % res["validation"]["events_per_hour"][lv] for lv in levels])
    text.append(table(["background"] + ["RMS %d" % float(lv) for lv in levels], rows))
    text.append("")
    if "rule_thresholds" in res:
        kept, chosen = res["new"]["shipped"], res["new"]["rule"]
        text.append(
            "Run on all three sides (`evaluate.py --fold-network --held-out-background`) the "
            "rule would choose %s for classes 1-7 in place of %s; on the held-out event "
            "scenes the two give macro recall %s and %s (per class: %s against %s).\n" % (
                " / ".join(str(t) for t in res["rule_thresholds"]),
                " / ".join(str(t) for t in res["thresholds"]), f3(chosen["macro"]),
                f3(kept["macro"]), " / ".join(f3(chosen["per_class"][c]) for c in EVENT),
                " / ".join(f3(kept["per_class"][c]) for c in EVENT)))
        ours = res["validation"]["events_per_hour"]
        theirs = res["rule_events_per_hour"]
        budget = [lv for lv in levels if float(lv) in BUDGET_LEVELS]
        beyond = [lv for lv in levels if float(lv) not in BUDGET_LEVELS]
        if all(ours[lv] <= MAX_EVENTS_PER_HOUR_AT_A_LEVEL for lv in budget) and \
                kept["macro"] > chosen["macro"]:
            text.append(
                "The recommended thresholds stay. Over all three sides they keep RMS %s within "
                "%.1f per hour (%s); what the rule's choice buys is the rate at RMS %s, our own "
                "loud level beyond that budget (%s against %s per hour), and it pays for it in "
                "held-out recall.\n" % (
                    " and ".join("%d" % float(lv) for lv in budget),
                    MAX_EVENTS_PER_HOUR_AT_A_LEVEL, " / ".join("%.1f" % ours[lv] for lv in budget),
                    " and ".join("%d" % float(lv) for lv in beyond),
                    " / ".join("%.1f" % theirs[lv] for lv in beyond),
                    " / ".join("%.1f" % ours[lv] for lv in beyond)))
    text.append("Once the held-out side's background takes part in the choice, the clean "
                "check of the rule is to leave one side out: thresholds chosen by the rule on "
                "the other two sides' background alone, and the false events per hour they "
                "give on the side left out:\n")
    loo = res["leave_one_out"]
    text.append(table(["side left out", "thresholds chosen without it"] +
                      ["RMS %d" % float(lv) for lv in levels],
                      [["%s (%.2f h)" % (fold, e["hours"]),
                        " / ".join(str(t) for t in e["thresholds"])] +
                       ["%.1f" % e["events_per_hour"][lv] for lv in levels]
                       for fold, e in loo.items()]))
    text.append("")
    over = ["the %s side at RMS %d (%.1f)" % (fold, float(lv), e["events_per_hour"][lv])
            for fold, e in loo.items() for lv in levels
            if e["events_per_hour"][lv] > MAX_EVENTS_PER_HOUR_AT_A_LEVEL]
    if over:
        text.append("Left out, a side goes over %.1f per hour at one level or more: %s. The "
                    "sides hold different sources, and a rate chosen on some of the corpus's "
                    "background carries over to the rest only roughly; a site's own "
                    "background can differ as much.\n" % (
                        MAX_EVENTS_PER_HOUR_AT_A_LEVEL, ", ".join(over)))
    else:
        text.append("Left out, every side stays within %.1f per hour at every level.\n" %
                    MAX_EVENTS_PER_HOUR_AT_A_LEVEL)
    return text


def background_folds_text(res):
    """The paragraph and table on the cross-validated false-event rates."""
    folds = res["validation"]["folds"]
    if "leave_one_out" in res:
        return every_side_text(res)
    how = ("every hour of background outside the held-out side, by cross-validation over "
           "background recordings: the validation side's background (%.2f h) is scored by the "
           "trained network, which never heard it, and the training side's (%.2f h) by a second "
           "network of the same recipe trained with the two sides' background swapped (`%s`, "
           "`train.py --swap-background`), which never heard that" % (
               folds["validation"]["hours"], folds["training"]["hours"], res["fold_network"]))
    rule = ("The rule holds the budget over both together and, since the second network only "
            "stands in for the shipped one (it is not shipped, and heard less background), "
            "over the validation side alone too, the background the shipped network itself "
            "is scored on.")
    text = folds_opening(res, how, rule)
    levels = sorted(res["validation"]["events_per_hour"], key=float)
    rows = fold_rows(folds, levels)
    rows.append(["both (%.2f h)" % res["val_hours"]] +
                ["%.1f" % res["validation"]["events_per_hour"][lv] for lv in levels])
    held_out = rates_per_hour(res["new"]["shipped"]["stream"], res["test_hours"])
    rows.append(["held-out side (%.2f h), trained network, one order" % res["test_hours"]] +
                ["%.1f" % held_out[float(lv)] for lv in levels])
    every = res["val_hours"] + res["test_hours"]
    rows.append(["all three (%.2f h)" % every] +
                ["%.1f" % ((res["validation"]["events_per_hour"][lv] * res["val_hours"] +
                            held_out[float(lv)] * res["test_hours"]) / every) for lv in levels])
    text.append(table(["background"] + ["RMS %d" % float(lv) for lv in levels], rows))
    text.append("")
    text.append("Every hour of usable background in the corpus is in this table, each "
                "scored by a network that never heard it; the held-out side's is kept out "
                "of the choice of thresholds, so its row is the clean check of the rule. "
                "(Background recordings in which YAMNet hears one of our classes are left "
                "out of every side.)\n")
    if "rule_thresholds" in res:
        kept, chosen = res["new"]["shipped"], res["new"]["rule"]

        def rates_text(op):
            rates = rates_per_hour(op["stream"], res["test_hours"])
            return " / ".join("%.1f" % rates[lv] for lv in sorted(rates))
        text.append(
            "%s Run on this background it would choose %s for classes 1-7 (`evaluate.py "
            "--fold-network`) in place of %s. On the held-out side the two give macro recall "
            "%s and %s, %s and %s of background clips a class, and %s and %s false events per "
            "hour at RMS %s; the recommended thresholds stay until a rebuilt model's own run "
            "chooses them on the cross-validated background.\n" % (
                rule, " / ".join(str(t) for t in res["rule_thresholds"]),
                " / ".join(str(t) for t in res["thresholds"]), f3(chosen["macro"]),
                f3(kept["macro"]), pct(chosen["per_class"][0]), pct(kept["per_class"][0]),
                rates_text(chosen), rates_text(kept),
                " / ".join("%d" % float(lv) for lv in sorted(kept["stream"], key=float))))
    return text


def chosen_with_held_out(res):
    """Whether the held-out side's background took part in choosing the
    thresholds this report describes."""
    return "leave_one_out" in res and "kept_thresholds" not in res


def budget_caveat(res):
    """The caveat on how much background the thresholds' false-event budget
    rests on: cross-validated and chosen there, chosen on validation and
    measured on the cross-validated background, or validation alone."""
    if "folds" not in res["validation"]:
        return ("- The validation background is under half an hour of audio per level. "
                "Streaming it in several orders steadies where the trigger and the windows "
                "fall, but adds no new sounds, so the recommended thresholds still rest on a "
                "few false events, and the held-out rates can differ from the validation ones "
                "by several per hour.\n")
    if "kept_thresholds" in res:
        return ("- The recommended thresholds were chosen on %.2f h of validation background; "
                "measured on %.2f h of cross-validated background (above) they give at most "
                "%.1f false events per hour at any level, from a handful of sources, and a "
                "site's own background can differ.\n" % (
                    res["validation"]["folds"]["validation"]["hours"], res["val_hours"],
                    max(res["validation"]["events_per_hour"].values())))
    return ("- The false-event budget rests on %.2f h of background (cross-validated, above), "
            "from a handful of sources; a site's own background can differ, and %s differ "
            "from the cross-validated ones by a few per hour.\n" % (
                res["val_hours"], "the rates on a side left out of the choice"
                if "leave_one_out" in res else "the held-out rates"))


def licence_rows(rows):
    out = {}
    for r in rows:
        if r["origin"] == "debian":
            key = ("debian", "Debian packages (see model/manifest.tsv)", "per package")
        else:
            key = (r["origin"], r["source"], r["licence"])
        cell = out.setdefault(key, [0, 0, set()])
        cell[0 if r["split"] == "train" else 1] += 1
        cell[2].add(r["class"])
    return out


def permissive_section(perm):
    """Report lines on the permissive-only model; perm: its evaluation or None."""
    if not perm:
        return ["Not trained in this run (`model/train.sh --permissive-only` does it). Among "
                "the corpus sources the permissive rows, read by their whole licence text, "
                "are the ICU alarms (MIT), the spoken digits (CC-BY-SA), the Berlin street "
                "and market recordings (CC BY 4.0) and the donated baby cries (ODbL/DbCL), "
                "so such a model has no real recordings of sirens, dog barks, screams, glass "
                "or most bangs beyond Debian's game sounds and synthesis.\n"]
    sh = perm["new"]["shipped"]
    pc = {int(k): v for k, v in sh["per_class_all"].items()}
    hours = perm["test_hours"]
    return [
        "`model/train.sh --permissive-only` trains on the CC0, CC-BY, CC-BY-SA, MIT, GPL, "
        "Apache, ODbL and public-domain rows only (plus synthesis), reading each row's whole "
        "licence text (a row that says its audio has no licence, or names a non-commercial "
        "or research-only term, is out): among the corpus sources that leaves the MIT ICU "
        "alarms, the CC-BY-SA spoken digits and the CC BY 4.0 Berlin street and market "
        "recordings; everything else comes from Debian packages and synthesis. "
        "Its figures on its own held-out split (permissive sources only, so not the same "
        "test scenes; classes without a corpus source are scored on their Debian "
        "recordings). Its held-out background stream is only %.1f minutes long, so its false "
        "events per hour say little; the background clips given a class are the better "
        "warning: this model is much weaker than the bundled one (classes whose only "
        "permissive recordings are a few Debian files, sirens and dog barks above all, are "
        "scored on those few and say little), and its only real street background is the "
        "Berlin recordings; it has never heard an office or a home.\n" % (hours * 60.0),
        table(["figure", "value"], [
            ["macro recall, classes 1-7, corpus and Debian sources", f3(sh["macro_all"])],
            ["background clips given a class", pct(pc[0])]] +
            [["recall " + CLASSES[c], f3(pc[c])] for c in EVENT] +
            [["false classified events per hour at RMS %s" % lv, "%.1f" % (sum(c) / hours)]
             for lv, c in sh["stream"].items()] +
            [["recommended thresholds", ", ".join(str(t) for t in perm["thresholds"])]]),
        ""]


def read_training(folder):
    """The settings train.py wrote to folder/training.txt, as {name: text}."""
    with open(os.path.join(folder, "training.txt")) as f:
        return dict(line.rstrip("\n").split(None, 1) for line in f if line.strip())


def layers_text(model):
    """The network's convolution layers in words, for the report."""
    count = len(model.convs)
    words = {4: "four", 7: "seven", 8: "eight"}
    if not model.separable:
        return "%s 3 x 3 convolutions with ReLU and 2x2 max pooling between them" % \
            words.get(count, str(count))
    pooled = [i for i in range(1, count) if i not in model.keep_size]
    plain = count - len(model.separable)
    return ("%s 3 x 3 convolution%s and %s depthwise-separable layers (a 3 x 3 convolution of "
            "each channel on its own, then a 1 x 1 convolution across channels, each with ReLU), "
            "2x2 max pooling before layers %s of %d (counting from 1)" % (
                words.get(plain, str(plain)) if plain > 1 else "one", "s" if plain > 1 else "",
                words.get(len(model.separable), str(len(model.separable))),
                ", ".join(str(i + 1) for i in pooled), count))


def kept_text(training):
    """How train.py chose the weights it kept, from its training.txt."""
    kept_by = training.get("kept_by", "balanced-accuracy")
    if kept_by.startswith("average"):
        return ("The weights kept are the mean of epochs %s, batch norm measured again on "
                "training windows" % training.get("chosen_epoch"))
    figure = {"low-fa-recall": "recall at the score only 1 % of background windows reach"}.get(
        kept_by, "balanced accuracy")
    return "The epoch kept is the one with the best %s on the validation split (epoch %s)" % (
        figure, training.get("chosen_epoch"))


def targets_text(training, smoothing):
    """How the training targets were made, from training.txt."""
    distill = float(training.get("distill", "0"))
    if distill > 0:
        which = "every window" if training.get("distill_windows") == "all" \
            else "background windows"
        return ("targets that give YAMNet's view of the same second (its scores for our "
                "classes, background for what it does not hear) a share of %g on %s and "
                "hard labels otherwise" % (distill, which))
    return "label smoothing %g" % smoothing if smoothing else "hard labels"


def heard_sentence():
    """What the YAMNet check of the background recordings left out."""
    heard = collections.Counter(corpus.heard_in_background().values())
    if not heard:
        return ""
    parts = ", ".join("%s %d" % (name, n) for name, n in
                      sorted(heard.items(), key=lambda kv: -kv[1]))
    return (" Background recordings in which the YAMNet tagger (`../shared/models/yamnet/`, "
            "Apache-2.0; it checks labels and teaches, and none of it is in the bundled model) "
            "hears one of our classes with a score of "
            "at least %.1f are left out on every side (`model/teacher.py --scan` writes "
            "`model/background_heard.tsv`): %d recordings (%s). As background they taught the "
            "network to ignore those classes, and in held-out background they counted true "
            "detections as false alarms." % (teacher.HEARD_SCORE, sum(heard.values()), parts))


CONDITION_NAMES = {
    "wideband": "wideband (16 kHz, no camera damage)",
    "silence": "digital silence around the clips instead of a noise bed",
    "g711": "8 kHz G.711 mu-law",
    "codec": "Opus at 6-16 kbit/s",
}


def condition_section(new, prev):
    """Report lines: the held-out figures under each capture condition."""
    if not new.get("conditions"):
        return []
    out = ["## Capture conditions\n",
           "The held-out scenes rendered again with every scene under one condition (a "
           "sample of them: the same recordings, fewer renderings): what to expect from a "
           "camera's audio path. `mixed` is the held-out split above (half the scenes "
           "through random camera damage, some with digital silence). Digital silence: the "
           "event alone with exact zeros before and after it; its background clips are "
           "pieces of the held-out background recordings, 0.5-3 s, between zeros, which "
           "is what a muted or gated microphone and the tools' end-of-input padding "
           "hand the network.\n"]
    rows = []
    conds = [("mixed", {"shipped": new["shipped"], "0.99": new["0.99"]}, prev)]
    conds += [(c, new["conditions"][c], prev["conditions"].get(c) if prev else None)
              for c in dataset.CONDITIONS if c in new["conditions"]]
    for cond, figs, pfigs in conds:
        sh = figs["shipped"]
        row = [CONDITION_NAMES.get(cond, cond), f3(sh["macro"]),
               f3(min(sh["per_class"][c] for c in EVENT)), pct(sh["per_class"][0])]
        if prev is not None:
            pf = pfigs.get("shipped", pfigs.get("0.99")) if pfigs else None
            row += [f3(pf["macro"]) if pf else "-", pct(pf["per_class"][0]) if pf else "-"]
        rows.append(row)
    header = ["condition", "macro recall 1-7, shipped thresholds", "lowest class",
              "background clips given a class"]
    if prev is not None:
        header += ["previous model, its thresholds: macro recall",
                   "previous: background given a class"]
    out.append(table(header, rows))
    out.append("")
    per = [[CONDITION_NAMES.get(c, c)] + [f3(new["conditions"][c]["shipped"]["per_class"][k])
                                          for k in EVENT]
           for c in dataset.CONDITIONS if c in new["conditions"]]
    out.append("Per class, shipped thresholds:\n")
    out.append(table(["condition"] + [CLASSES[c] for c in EVENT], per))
    out.append("")
    return out


HOME_HEADING = "## The home model (`share/home/zq_audio.bin`)"
PERMISSIVE_HEADING = "## Model trained on permissively licensed recordings only"


def home_section(args, res, rows):
    """The home model's part of docs/model.md (its own thresholds, figures
    and licences), written by the home run and put in by the street run."""
    new = res["new"]
    shipped = new["shipped"]
    fa = rates_per_hour(shipped["stream"], res["test_hours"])
    out = [HOME_HEADING + "\n",
           "The same network and recipe (`model/train.sh` builds both), trained on the same "
           "scenes with the classes %s: a baby crying takes the siren's place (a passing "
           "siren is not an event indoors). Its held-out figures, shipped thresholds "
           "(chosen on validation as above):\n" % ", ".join("`%s`" % c for c in CLASSES[1:])]
    out.append(table(["class"] + [CLASSES[c] for c in EVENT],
                     [["recommended threshold"] + [str(t) for t in res["thresholds"]],
                      ["recall, shipped thresholds"] + [f3(shipped["per_class"][c])
                                                        for c in EVENT],
                      ["recall at 0.99"] + [f3(new["0.99"]["per_class"][c]) for c in EVENT]]))
    out.append("")
    out.append(table(["figure", "value"], [
        ["macro recall, classes 1-7", f3(shipped["macro"])],
        ["background clips given a class", pct(shipped["per_class"][0])],
        ["false classified events per hour, background at RMS 300 / 1500 / 6000",
         " / ".join("%.1f" % fa[lv] for lv in LEVELS)]]))
    out.append("")
    if "folds" in res["validation"]:
        out += background_folds_text(res)
    keys = sorted(shipped["cells"], key=lambda k: (int(k.split("|")[0]), k.split("|")[1]))
    out.append("Per source (%s):\n" % CLASSES[2])
    out.append(table(["source", "scenes", "recall, shipped thresholds", "at 0.99"],
                     [[k.split("|")[1], shipped["cells"][k][0], f3(shipped["cells"][k][1]),
                       f3(new["0.99"]["cells"][k][1])] for k in keys
                      if int(k.split("|")[0]) == 2]))
    out.append("")
    cond = condition_section(new, None)
    if cond:
        out.append("Capture conditions (held-out, shipped thresholds):\n")
        out += cond[2:]
    out.append("Licences of its baby-cry recordings: the donated phone recordings "
               "(`donateacry`, github:gveres/donateacry-corpus) are ODbL 1.0 (the database) "
               "and DbCL 1.0 (the contents), which allow use with attribution; the AudioSet "
               "clips (`audioset`, github:dlzou/smh) state no licence for the audio (YouTube "
               "segments; the repository's MIT covers its code). Everything else is as for "
               "the street model below, so the same caution holds: fit for evaluation and "
               "research, not for a commercial product.\n")
    return out


def section_span(doc, heading):
    """(start, end) of the section of the markdown text `doc` that starts with
    the line `heading`, up to the next "## " section or the end; None when
    there is no such section."""
    start = doc.find(heading + "\n")
    if start < 0:
        return None
    end = doc.find("\n## ", start + len(heading))
    return start, end if end >= 0 else len(doc)


def previous_section(heading):
    """The section of the current docs/model.md that starts with `heading`
    (its lines up to the next section, heading included), for a model this
    run did not measure again; [] when there is none."""
    path = os.path.join(ROOT, "docs", "model.md")
    if not os.path.exists(path):
        return []
    text = open(path, encoding="utf-8").read()
    span = section_span(text, heading)
    return [text[span[0]:span[1]].rstrip("\n") + "\n"] if span else []


def write_report(args, res, rows):
    new, prev = res["new"], res["previous"]
    shipped = new["shipped"]
    th = res["thresholds"]
    timing = {}
    timing_path = os.path.join(CACHE, "timing.txt")
    if os.path.exists(timing_path):
        for line in open(timing_path):
            k, v = line.split()
            timing[k] = float(v)
    training = read_training(HERE)
    train_data = dataset.load_side(dataset.feature_path("train", False), CLASSES)
    perm_path = os.path.join(CACHE, "permissive.json")
    perm = json.load(open(perm_path)) if os.path.exists(perm_path) else None

    fa = rates_per_hour(shipped["stream"], res["test_hours"])
    fa99 = rates_per_hour(new["0.99"]["stream"], res["test_hours"])
    fa_prev = rates_per_hour(prev["0.99"]["stream"], res["test_hours"])
    min_class = min(shipped["per_class"][c] for c in EVENT)
    doc = []
    doc.append("# The bundled sound classifiers\n")
    doc.append("This file is written by `model/train.sh`; the figures are the ones that run "
               "measured. The bundled container `model/zq_audio.bin` (installed as "
               "`share/zq_audio.bin`) holds the network (`tflite`), its description "
               "(`tflite_spec`), the class names (`labels`), the recommended per-class "
               "thresholds (`thresholds`, a JSON array for classes 1-7) and the input it was "
               "trained for (`model_info`: `{\"sample_rate\": 16000, \"frame_ms\": 40}`). "
               "A second container, the home model `model/home/zq_audio.bin` (installed as "
               "`share/home/zq_audio.bin`), has a baby crying in the siren's place; its "
               "figures are in [its own section](#the-home-model-sharehomezq_audiobin).\n")
    doc.append("## Summary\n")
    doc.append("Held-out test split (%s), engine decision rule, scene level; macro figures "
               "weigh the real-corpus sources of a class equally.\n" % (
                   "event recordings never used for training or threshold choice; its "
                   "background recordings were never trained on but took part in the choice of "
                   "thresholds, which \"Operating point\" checks by leaving each side out"
                   if chosen_with_held_out(res) else
                   "recordings never used for training or threshold choice"))
    prev_sh = prev.get("shipped", prev["0.99"])
    fa_prev_sh = rates_per_hour(prev_sh["stream"], res["test_hours"])
    doc.append(table(["figure", "goal", "this model, shipped thresholds", "this model at 0.99",
                      "previous model, its shipped thresholds", "previous model at 0.99"], [
        ["macro recall, classes 1-7", ">= 0.70", f3(shipped["macro"]), f3(new["0.99"]["macro"]),
         f3(prev_sh["macro"]), f3(prev["0.99"]["macro"])],
        ["lowest class recall", ">= 0.5", f3(min_class),
         f3(min(new["0.99"]["per_class"][c] for c in EVENT)),
         f3(min(prev_sh["per_class"][c] for c in EVENT)),
         f3(min(prev["0.99"]["per_class"][c] for c in EVENT))],
        ["background clips given a class", "<= 3 %", pct(shipped["per_class"][0]),
         pct(new["0.99"]["per_class"][0]), pct(prev_sh["per_class"][0]),
         pct(prev["0.99"]["per_class"][0])],
        ["false classified events per hour, background at RMS 1500", "<= 5",
         "%.1f" % fa[1500.0], "%.1f" % fa99[1500.0], "%.1f" % fa_prev_sh[1500.0],
         "%.1f" % fa_prev[1500.0]],
        ["false classified events per hour, background at RMS 300", "<= 5",
         "%.1f" % fa[300.0], "%.1f" % fa99[300.0], "%.1f" % fa_prev_sh[300.0],
         "%.1f" % fa_prev[300.0]],
    ]))
    if fa_prev_sh[1500.0] > fa[1500.0] + 1.0 or \
            prev_sh["per_class"][0] > shipped["per_class"][0] + 0.005:
        doc.append(
            "\n**Against the previous model.** The two shipped columns are not at the same "
            "false-alarm level: this model's thresholds give %.1f false events per hour at RMS "
            "1500 and %s of background clips a class, the previous model's %.1f and %s (its "
            "thresholds were chosen on the validation split of its own run, and a run on "
            "another split may have trained on recordings held out here, which flatters its "
            "columns). The comparison at equal background false positives, on recordings "
            "neither network trained on, is the curve in the section \"Towards v8\"; a user "
            "who wants more recall for more false alarms lowers the thresholds (the sweep "
            "below)." % (fa[1500.0], pct(shipped["per_class"][0]), fa_prev_sh[1500.0],
                         pct(prev_sh["per_class"][0])))
    doc.append("\n**Operating point.** 0.99 is not the right threshold for every class, so the "
               "container ships recommended per-class thresholds, chosen without the "
               "held-out split%s: starting from the top of a grid (%s), one class at a time is "
               "lowered to its next threshold, the one that gains the most validation macro "
               "recall for the share of the false-alarm budgets it spends, while at most %.1f %% of validation background clips are given a class "
               "and at most %.1f false events per hour of background occur over its "
               "streams at RMS 300, 1500 and 6000 together (at most %.1f at any one of them; "
               "a single level's stream holds few events, so the pooled rate is the steadier "
               "estimate). The engine's own default stays 0.99; `zq-detect` applies "
               "these when the user gives no threshold; the sweep below shows what a "
               "single threshold gives. On the validation split these thresholds give macro "
               "recall %.3f, %s of background clips given a class and at most %.1f false "
               "events per hour (%.2f h of %s, streamed in %d orders of "
               "its recordings, which places the trigger and the windows differently each "
               "time and so steadies the rate).\n" %
               ("'s event recordings" if chosen_with_held_out(res) else "",
                ", ".join(str(g) for g in GRID), 100 * MAX_BG_CLIP_SHARE, MAX_EVENTS_PER_HOUR,
                MAX_EVENTS_PER_HOUR_AT_A_LEVEL, res["validation"]["macro_recall"],
                pct(res["validation"]["background_clip_share"]),
                max(res["validation"]["events_per_hour"].values()), res["val_hours"],
                "cross-validated background of every side, the held-out one's too"
                if "leave_one_out" in res else "cross-validated background"
                if "folds" in res["validation"] else "validation background",
                VAL_STREAM_ORDERS))
    if "folds" in res["validation"]:
        doc += background_folds_text(res)
    doc.append(table(["class"] + [CLASSES[c] for c in EVENT],
                     [["recommended threshold"] + [str(t) for t in th]]))
    doc.append("")
    doc += condition_section(new, prev)

    doc.append("## Per class\n")
    doc.append("Recall (share of held-out event scenes detected with the right class); for "
               "background the share of background scenes given any class.\n")
    rows_pc = []
    for c in range(8):
        rows_pc.append([c, CLASSES[c], pct(shipped["per_class"][c]) if c == 0 else
                        f3(shipped["per_class"][c]),
                        pct(new["0.99"]["per_class"][c]) if c == 0 else f3(new["0.99"]["per_class"][c]),
                        pct(new["0.5"]["per_class"][c]) if c == 0 else f3(new["0.5"]["per_class"][c]),
                        pct(prev["0.99"]["per_class"][c]) if c == 0 else f3(prev["0.99"]["per_class"][c]),
                        pct(prev["0.5"]["per_class"][c]) if c == 0 else f3(prev["0.5"]["per_class"][c])])
    doc.append(table(["class", "name", "shipped thresholds", "at 0.99", "at 0.5",
                      "previous at 0.99", "previous at 0.5"], rows_pc))
    doc.append("")
    doc.append("## Per source\n")
    doc.append("Held-out scenes per source (each source of a class gets the same number of "
               "renderings, cycling through its held-out recordings). `debian` (game and "
               "education sound effects) and `synthetic` are shown but not part of the macro "
               "figures.\n")
    rows_ps = []
    keys = sorted(shipped["cells"], key=lambda k: (int(k.split("|")[0]), k.split("|")[1]))
    held_out = {}
    for r in rows:
        if r["split"] == "test":
            held_out[(r["label"], r["origin"])] = held_out.get((r["label"], r["origin"]), 0) + 1
    for k in keys:
        c, origin = int(k.split("|")[0]), k.split("|")[1]
        n, rec = shipped["cells"][k]
        fmt = pct if c == 0 else f3
        rows_ps.append([CLASSES[c], origin, held_out.get((c, origin), "-"), n, fmt(rec),
                        fmt(new["0.99"]["cells"][k][1]),
                        fmt(prev["0.99"]["cells"][k][1]) if k in prev["0.99"]["cells"] else "-"])
    doc.append(table(["class", "source", "held-out recordings", "scenes", "shipped thresholds",
                      "at 0.99", "previous at 0.99"], rows_ps))
    doc.append("")
    doc.append("## Confusion matrix\n")
    doc.append("Windows of the held-out split at the shipped thresholds (rows: true class, "
               "columns: reported class; 0 = nothing reported).\n")
    m = shipped["confusion"]
    doc.append(table(["true \\ reported"] + [str(c) for c in range(8)],
                     [["%d %s" % (c, CLASSES[c])] + m[c] for c in range(8)]))
    doc.append("")
    doc.append("## Threshold sweep\n")
    doc.append("One threshold for classes 1-7, held-out split (scene level):\n")
    doc.append(table(["threshold", "macro recall 1-7", "background clips given a class",
                      "previous: macro recall", "previous: background given a class"],
                     [[t, f3(a), pct(b), f3(pa), pct(pb)] for (t, a, b), (_, pa, pb)
                      in zip(new["sweep"], prev["sweep"])]))
    doc.append("")
    doc.append("## False classified events on real background\n")
    doc.append("The %d held-out background recordings (%.1f minutes: street, office, home "
               "and dog-walk sounds of the corpus, music and ambience of Debian packages) back "
               "to back, each scaled to the RMS level, streamed through the engine's trigger "
               "and adaptive noise floor; every analysis given a class counts.%s\n" %
               (res["test_background_files"], res["test_hours"] * 60,
                " These recordings took part in the choice of thresholds (\"Operating point\" "
                "has the rule's check on background it did not choose on)."
                if chosen_with_held_out(res) else ""))
    fa_rows = []
    for lv in LEVELS:
        def cls(counts):
            return ", ".join("%s %d" % (CLASSES[i + 1], v) for i, v in enumerate(counts) if v) or "-"
        fa_rows.append([int(lv), "%.1f (%s)" % (fa[lv], cls(shipped["stream"][lv])),
                        "%.1f" % fa99[lv], "%.1f" % fa_prev[lv]])
    doc.append(table(["RMS level", "per hour, shipped thresholds (events by class)",
                      "per hour at 0.99", "previous model per hour at 0.99"], fa_rows))
    doc.append("")
    home_path = os.path.join(CACHE, "home-report.md")
    if os.path.exists(home_path):
        doc.append(open(home_path, encoding="utf-8").read())
    else:  # the home model was not rebuilt in this run: its figures stand
        kept = previous_section(HOME_HEADING)
        note = ("*Written by the run that last built the home model; later runs rebuilt the "
                "street model alone, so \"the same network\" below means the street model of "
                "that run.*\n")
        if kept and note not in kept[0]:
            heading, rest = kept[0].split("\n", 1)
            kept = [heading + "\n\n" + note + rest]
        doc += kept
    study_path = os.path.join(CACHE, "study-report.md")  # model/study.py --report
    if os.path.exists(study_path):
        doc.append(open(study_path, encoding="utf-8").read().rstrip("\n") + "\n")
    kept = previous_section(PERMISSIVE_HEADING) if perm is None else []
    if kept:  # not trained in this run: the figures of the last one stand
        doc += kept
    else:
        doc.append(PERMISSIVE_HEADING + "\n")
        doc += permissive_section(perm)
    doc.append("## Licences of the training data, and what they mean for you\n")
    lic = licence_rows(rows)
    doc.append(table(["source", "repository", "licence as stated", "classes",
                      "train recordings", "val+test recordings"],
                     [[k[0], k[1], k[2], ", ".join(sorted(v[2])), v[0], v[1]]
                      for k, v in sorted(lic.items())]))
    doc.append("\nThe bundled weights were trained on all of these. UrbanSound8K (sirens, dog "
               "barks, gunshots, street background) is CC-BY-NC-3.0: non-commercial. Several "
               "sources state no licence at all for their audio: the glass-break, dog-bark, "
               "scream and smoke-alarm sets, the SESA copy (`sesa`: gunshots, explosions, "
               "sirens, alarms, casual scenes), the AudioSet clips (`audioset`: YouTube "
               "segments; the MIT licence of the repository that lists them covers its code, "
               "not the audio), the Belize gunshot recordings and the lab screams (whose site's "
               "MIT licence covers its theme only); DCASE2016's set is for research use. The "
               "Berlin street and market recordings are CC BY 4.0 (attribution: 'Berlin Noise "
               "by Thomas Rosen'), the donated baby cries (home model only) ODbL/DbCL. The "
               "permissive-only switch reads a row's whole licence text: a row that starts "
               "with a permissive name but says the audio has no licence, or names a "
               "non-commercial or research-only term, is left out. Whether weights "
               "trained on such recordings are a derivative work is not settled; the safe "
               "reading is that **the bundled model is fit for evaluation and research, not "
               "for a commercial product**. For that, retrain with `model/train.sh "
               "--permissive-only` (lower accuracy, see above) or with recordings you hold "
               "the rights to. The committed `model/corpus_manifest.tsv` lists every corpus "
               "file with its repository, path, licence, recording group and split; "
               "`model/manifest.tsv` the Debian files with their packages' licences. The "
               "training targets of background windows also take in the scores of YAMNet "
               "(Apache-2.0, google-coral/coralmicro), which allows that use; none of its "
               "weights are in the bundled model.\n")
    doc.append("## Data and scenes\n")
    counts = {}
    for r in rows:
        counts[(r["label"], r["split"])] = counts.get((r["label"], r["split"]), 0) + 1
    doc.append(table(["class", "name", "train recordings", "val recordings", "test recordings",
                      "synthetic clips (train)", "training windows"],
                     [[c, CLASSES[c], counts.get((c, "train"), 0), counts.get((c, "val"), 0),
                       counts.get((c, "test"), 0), dataset.SYNTH_CLIPS["train"].get(c, 0),
                       int(np.sum(train_data["y"] == c))] for c in range(8)]))
    doc.append("\nRecordings: the real-recording corpus (default `../shared/corpus`, see "
               "`model/corpus_manifest.tsv`; `model/assemble_corpus.py` rebuilds it from "
               "clones of its repositories), Debian packages (`model/sources.py`) and "
               "synthesis (`model/synth.py`: alarm patterns, sirens, glass, bangs, noise). "
               "Splits are by source recording (UrbanSound8K: the Freesound id; spoken digits: "
               "the speaker; glass-break set: the recorded sample its one-second windows were "
               "cut from; numbered files, SESA among them: blocks of neighbours; donated cries: the "
               "phone; AudioSet: the video), about 65/15/20 per class and "
               "source; a quarter of the background recordings the training side would get "
               "go to validation instead (more hours to hold the false-event rate to when "
               "thresholds are chosen), and a few sources are held out whole "
               "(`corpus.UNSEEN_SOURCES`: %s), so that some held-out figures are on sources "
               "the network never heard. The glass-break set's single-word keyword clips, labelled background "
               "there, are left out (they are speech).%s\n" % (
                   ", ".join("%s %s" % (o, c) for c, o in sorted(corpus.UNSEEN_SOURCES)),
                   heard_sentence()))
    doc.append("Each example is a scene: one recording (speed/pitch 0.9-1.1, distance "
               "low-pass, room reverberation) at a loudest-frame level of 500-16000 RMS (far to "
               "near), over real background at a signal-to-noise ratio of -5 to +30 dB "
               "(sometimes talk in the room for non-speech events), placed after 0-1.5 s of "
               "background; half the scenes then go through camera damage (8 kHz band limit, "
               "small-speaker band-pass, AGC, overdrive clipping, then G.711 mu-law or A-law at "
               "8 kHz for 30 %% of them or an Opus (6-16 kbit/s) or AAC (16-32 kbit/s) round "
               "trip through ffmpeg for 10 %%). %d %% of the scenes hold digital silence (exact "
               "zeros): the event alone with no bed, the sound stopping dead 0.03-1.5 s after "
               "its start, zeros before it, or a gap; half of such background scenes are a "
               "short sound of no class (noise burst, pure tone, click, knock, or a piece of "
               "background) between zeros, and %d windows of nothing but digital silence are "
               "added as background. Recordings labelled only per clip (AudioSet's 10-s clips) "
               "are cut to the part where the event is: from 0.5 s before to 3 s after the "
               "start of the patch where YAMNet scores the clip's class highest, or around "
               "the loudest second when YAMNet gives it less than 0.1. The engine's "
               "noise floor starts settled on the background (70 %%) or from zero (30 %%). "
               "Windows start where the engine's trigger starts them (`zq-features`); a window "
               "is labelled with the event's class when the event is audible in it (two "
               "frames above 500 RMS and above half the background's, or a frame above 3000 "
               "and above the background), background when the event is absent, and dropped "
               "in between." % (100 * dataset.SILENCE_SHARE, dataset.SILENT_WINDOWS["train"]) + (
                   "\n" if "min_event_snr" not in training else
                   " Training also leaves out event windows where the event's loudest frame "
                   "stands less than %s dB above the background under it or where the event is "
                   "above the background in fewer than %s frames: there the window is mostly "
                   "background, and learning to call it an event costs false alarms (the "
                   "held-out figures keep those windows).\n" %
                   (training["min_event_snr"], training.get("min_audible_frames", "0"))))
    doc.append("## Network and training\n")
    tfl = os.path.getsize(args.tflite_file)
    model = scorer_new(args.trained)
    doc.append("Input raised to a floor of %g (below the log-mel of 16-bit rounding noise, so "
               "digital silence, which the front end turns into log(2^-126), about -87, reads "
               "as the quietest real sound), window mean removed (level-independent), 2x2 "
               "average pooling to 48 x 24, " % net.INPUT_FLOOR + layers_text(model) +
               " (%s channels), "
               "%s, one dense layer to 8 logits (the engine applies "
               "the softmax). Batch normalisation is folded into the convolutions on export. "
               "%d parameters; TFLite file %d bytes, container %d bytes.\n" %
               ("/".join(str(m.out_channels) for m in model.convs),
                "the mean over frequency and then the maximum over time (a short sound counts "
                "as much as a long one)" if model.time_max else "mean over time and frequency",
                sum(v.numel() for v in model.parameters()), tfl, os.path.getsize(args.model_file)))
    smoothing = float(training.get("label_smoothing", 0.05))
    doc.append("Training: %s windows; %s epochs of %s windows drawn class-balanced (background "
               "%s times an event class's share), SpecAugment stripes, mixup on %s of the "
               "batches, %s, AdamW with a one-cycle schedule peaking at %s, seed %s, %s thread(s). "
               "%s.\n" % (training.get("windows"), training.get("epochs"),
                                        training.get("samples_per_epoch"),
                                        training.get("background_share", "2"),
                                        training.get("mixup_share", "0.5"),
                                        targets_text(training, smoothing),
                                        training.get("lr", "0.003"), training.get("seed"),
                                        training.get("threads"), kept_text(training)))
    bench = {}
    if args.bench_json and os.path.exists(args.bench_json):
        for b in json.load(open(args.bench_json))["benchmarks"]:
            if b.get("run_type", "iteration") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            bench[b["name"].replace("_median", "")] = (b["cpu_time"], b["real_time"], b["time_unit"])
    if bench:
        net_us = bench.get("BM_AnalysisNetwork", (0.0,))[0]
        doc.append("The budget is 2 ms of CPU per analysis at 16 kHz on one core (features "
                   "and network) and a container of at most 2 MB; the network alone takes "
                   "%.0f us of the analysis measured below. The network search (section "
                   "\"Towards v8\") times larger networks against it.\n" % net_us)
        doc.append("Inference time from `zq_bench_engine` (Google Benchmark, medians of 5 "
                   "repetitions, one thread) with this model in `share/`: BM_AnalysisNetwork "
                   "is one whole network run (the backend's forward), BM_AnalysisFrame a whole "
                   "analysis through the exported API. CPU time is the figure to compare.\n")
        doc.append(table(["benchmark", "CPU time", "wall time"],
                         [[k, "%.0f %s" % (v[0], v[2]), "%.0f %s" % (v[1], v[2])]
                          for k, v in sorted(bench.items()) if k.startswith("BM_Analysis")]))
        doc.append("\nCommand: `build-model/bin/zq_bench_engine --benchmark_filter=BM_Analysis "
                   "--benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.\n")
    doc.append("## Reproducing it, and how long it takes\n")
    doc.append("```sh\nsudo model/install-training-deps.sh     # once (Debian 12)\n"
               "model/train.sh [CORPUS_DIR]               # default ../shared/corpus; both models\n"
               "model/train.sh --variants street [CORPUS_DIR]   # the street model alone\n"
               "model/train.sh --permissive-only [CORPUS_DIR]\n```\n")
    if not os.path.exists(os.path.join(CACHE, "home-report.md")):
        doc.append("This report's run rebuilt the street model alone (`--variants street`): "
                   "the home model is replaced only when its candidate beats the bundled one "
                   "(\"What ships\" in \"Towards v8\" says whether it did).\n")
    doc.append("YAMNet is needed: `YAMNET_DIR` names the folder of `yamnet_spectra_in.tflite` "
               "(default `../shared/models/yamnet`; the file is `models/yamnet_spectra_in.tflite` "
               "of google-coral/coralmicro). `model/teacher.py --check` compares our copy of its "
               "front end with its test vectors when they are there.\n")
    doc.append("Deterministic: a fixed seed, sox without dither, each side rendered by one "
               "process with its own seed (the training side and the held-out sides run side by "
               "side), training on one thread per model. "
               "Features and training checkpoints are cached in the git-ignored "
               "`model/.cache/`: an interrupted run resumes. CI does not train; it runs the "
               "parity test (`zq_model_parity_test`: the TFLite models built from the committed "
               "weights of both models must give PyTorch's logits on saved held-out windows, one "
               "of them half digital silence) and the digital-silence tests (`ctest -L "
               "digital_silence`: short sounds of no class followed or preceded by digital "
               "silence give no class through the engine, `zq-detect`'s end of input, the "
               "element's end of stream and Python's `Stream.close()`).\n")
    if timing:
        doc.append("Wall time of each stage from scratch on this machine (2 cores shared with "
                   "other work; later runs take the cached stages in seconds):\n")
        doc.append(table(["stage", "wall time"],
                         [[k.replace("_", " "), "%.1f min" % (v / 60.0)]
                          for k, v in timing.items()]))
        doc.append("")
    doc.append("## Shortfalls and caveats\n")
    cv_chosen = "folds" in res["validation"] and "kept_thresholds" not in res
    doc.append("- Held-out figures rest on few recordings for several sources (the smoke-alarm "
               "sets have one or two held-out files, glass breaking comes from one project, "
               "screams from one collection, speech mostly from six speakers of spoken "
               "digits). Per-source figures with few recordings are noisy.\n"
               "- Scenes are simulated mixtures: real rooms, microphones and codecs are only "
               "approximated (the codecs are real encoders, the rooms and microphones are "
               "filters).\n"
               "- Labels are the sources' own. Background recordings in which YAMNet hears "
               "one of our classes are left out, but YAMNet misses some (it hardly knows the "
               "glass-break set's recordings, for one), so a few background clips still hold "
               "faint events.\n"
               "- The network is trained for 16000 Hz / 40 ms only.\n" +
               ("- The weights were chosen without the test split, the thresholds without its "
                "event recordings (on the validation split's events and every side's "
                "background, each scored by a network that never heard it).\n"
                if chosen_with_held_out(res) else
                "- The weights and the thresholds were chosen without the test split%s; the "
                "test split was used only for this report.\n" % (
                    " (the thresholds on the validation split and, through the swapped "
                    "network, the training side's background)" if cv_chosen else "")) +
               "- Recall at the recommended thresholds is far below what a user would want: "
               "within a budget of a few false events per hour the network cannot yet tell "
               "a handful of background sounds (talk, music, impacts in street and home "
               "recordings) from events with confidence. The threshold sweep shows what lower "
               "thresholds buy and cost; `zq-detect calibrate` tunes them for a site.\n" +
               budget_caveat(res))
    doc = "\n".join(doc) + "\n"
    with open(os.path.join(ROOT, "docs", "model.md"), "w") as f:
        f.write(doc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features-tool", required=True)
    parser.add_argument("--model-file", default="", help="the packed container")
    parser.add_argument("--tflite-file", default="")
    parser.add_argument("--bench-json", default="")
    parser.add_argument("--corpus", default=corpus.DEFAULT_CORPUS)
    parser.add_argument("--trained", default="")
    parser.add_argument("--permissive-only", action="store_true")
    parser.add_argument("--thresholds-only", action="store_true",
                        help="only choose the thresholds on validation and write them")
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--variant", choices=sorted(sources.VARIANTS), default="street")
    parser.add_argument("--thresholds", default="",
                        help="a JSON array of thresholds for classes 1-7, kept instead of "
                             "choosing them (the shipped ones, to measure them again)")
    parser.add_argument("--fold-network", default="",
                        help="the same recipe trained with the background sides swapped "
                             "(train.py --swap-background): thresholds are then held to false "
                             "events per hour over the validation and the training side's "
                             "background, each scored by the network that did not train on it")
    parser.add_argument("--held-out-background", action="store_true",
                        help="with --fold-network: the held-out side's background (scored by "
                             "the trained network, which never heard it) joins the background "
                             "the thresholds are chosen on, and the rule is checked by leaving "
                             "each side out in turn")
    args = parser.parse_args()
    if args.held_out_background and not args.fold_network:
        parser.error("--held-out-background needs --fold-network")
    torch.set_num_threads(2)
    CLASSES[:] = sources.VARIANTS[args.variant]
    if not args.trained:
        args.trained = train.trained_folder(args.variant, args.permissive_only)
    res = evaluate(args)
    with open(os.path.join(args.trained, "thresholds.json"), "w") as f:
        json.dump(res["thresholds"], f)
        f.write("\n")
    with open(os.path.join(args.trained, "validation.json"), "w") as f:
        json.dump(res["validation"], f, default=float)
        f.write("\n")
    if args.permissive_only:
        res["training"] = read_training(args.trained)
        with open(os.path.join(CACHE, "permissive.json"), "w") as f:
            json.dump(res, f, default=float)
        return 0
    if args.thresholds_only:
        return 0
    suffix = "" if args.variant == "street" else "-" + args.variant
    with open(os.path.join(CACHE, "evaluation%s.json" % suffix), "w") as f:
        json.dump(res, f, default=float)
    rows = corpus.all_rows(args.corpus, False)
    if args.variant == "home":
        with open(os.path.join(CACHE, "home-report.md"), "w") as f:
            f.write("\n".join(home_section(args, res, rows)) + "\n")
        return 0
    write_report(args, res, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
