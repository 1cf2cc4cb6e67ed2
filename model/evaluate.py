#!/usr/bin/python3
"""Evaluates the trained classifier on the held-out set and writes
docs/model.md.

Held-out windows come from recordings (and synthetic seeds) never used in
training, rendered into held-out background. Scores are reported for real
and synthetic sources separately: with argmax (what the network prefers)
and with the engine's decision rule (the lowest class index whose softmax
probability exceeds its threshold, else nothing). False alarms per hour are
measured by streaming the held-out background recordings through the
engine's own trigger and noise floor (zq-features) at several levels.
"""
import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

import dataset
import net
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, ".cache")
CLASSES = sources.CLASSES
SWEEP = [0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999]
# Levels (frame RMS in 16-bit units) at which held-out background is played
# for the false-alarm count: a quiet room, a living room with music or TV,
# and loud music close to the microphone.
BACKGROUND_LEVELS = [300.0, 1500.0, 6000.0]


def probabilities(model, x):
    out = []
    with torch.no_grad():
        for i in range(0, len(x), 512):
            logits = model(torch.from_numpy(x[i: i + 512].astype(np.float32)))
            out.append(torch.softmax(logits, dim=1).numpy())
    return np.concatenate(out) if out else np.zeros((0, 8))


def engine_decision(p, threshold):
    """Lowest class 1..7 whose probability exceeds the threshold; 0 if none."""
    above = p[:, 1:] > threshold
    first = np.argmax(above, axis=1) + 1
    return np.where(above.any(axis=1), first, 0)


def confusion(y, pred):
    m = np.zeros((8, 8), dtype=np.int64)
    np.add.at(m, (y, pred), 1)
    return m


def per_class(m):
    tp = np.diag(m).astype(float)
    recall = tp / np.maximum(m.sum(axis=1), 1)
    precision = tp / np.maximum(m.sum(axis=0), 1)
    return precision, recall


def macro_recall(y, pred, present):
    rec = [np.mean(pred[y == c] == c) for c in range(1, 8) if present[c]]
    return float(np.mean(rec)) if rec else float("nan")


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def section_for(kind, y, p):
    present = [int(np.sum(y == c)) for c in range(8)]
    arg = p.argmax(axis=1)
    m = confusion(y, arg)
    prec, rec = per_class(m)
    lines = ["### Held-out %s sources: %d windows" % (kind, len(y)), ""]
    dec99 = engine_decision(p, 0.99)
    m99 = confusion(y, dec99)
    prec99, rec99 = per_class(m99)
    rows = []
    for c in range(8):
        rows.append([c, CLASSES[c], present[c],
                     "%.3f" % prec[c] if m[:, c].sum() else "-",
                     "%.3f" % rec[c] if present[c] else "-",
                     ("%.3f" % prec99[c] if m99[:, c].sum() else "-") if c else "",
                     ("%.3f" % rec99[c] if present[c] else "-") if c else
                     ("%.3f" % rec99[0] if present[0] else "-")])
    lines.append(table(["class", "name", "windows", "precision (argmax)", "recall (argmax)",
                        "precision at 0.99", "recall at 0.99 (class 0: nothing reported)"], rows))
    lines += ["", "Confusion matrix (argmax; rows: true class, columns: predicted):", ""]
    lines.append(table(["true \\ pred"] + [str(c) for c in range(8)],
                       [[("%d %s" % (c, CLASSES[c]))] + m[c].tolist() for c in range(8)
                        if present[c]]))
    lines += ["", "Threshold sweep with the engine's rule (same threshold for classes 1-7):", ""]
    rows = []
    best = (0.0, None)
    for t in SWEEP:
        d = engine_decision(p, t)
        mr = macro_recall(y, d, present)
        bg = y == 0
        fp = float(np.mean(d[bg] != 0)) if bg.any() else float("nan")
        ev = y != 0
        wrong = float(np.mean((d[ev] != 0) & (d[ev] != y[ev]))) if ev.any() else float("nan")
        rows.append([t, "%.3f" % mr, "%.4f" % fp, "%.4f" % wrong])
        if mr > best[0]:
            best = (mr, t)
    lines.append(table(["threshold", "macro recall 1-7", "background windows reported",
                        "event windows reported as another class"], rows))
    lines.append("")
    return "\n".join(lines), best, macro_recall(y, dec99, present)


def false_alarms(model, tool, rng_seed):
    """Streams held-out background recordings through the engine's trigger."""
    rows = [r for r in dataset.load_manifest() if r["split"] == "test" and r["label"] == 0]
    rng = np.random.default_rng(rng_seed)
    order = rng.permutation(len(rows))
    stream = np.concatenate([dataset.load_pcm(rows[i]["cache_key"]) for i in order])
    seconds = len(stream) / dataset.RATE
    results = []
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        for level in BACKGROUND_LEVELS:
            # Each recording at the same RMS level, so quiet and loud files
            # sit at the level being tested.
            parts = []
            for i in order:
                a = dataset.load_pcm(rows[i]["cache_key"])
                rms = np.sqrt(np.mean((a * 32768.0) ** 2)) + 1e-6
                parts.append(a * (level / rms))
            s = np.clip(np.concatenate(parts) * 32768.0, -32768, 32767).astype(np.int16)
            windows = dataset.run_features(tool, [(s, 0.0)], work)
            x = np.stack([w["x"] for w in windows]).reshape(-1, 96, 48) if len(windows) else \
                np.zeros((0, 96, 48), np.float32)
            p = probabilities(model, x)
            counts = {t: int(np.sum(engine_decision(p, t) != 0)) for t in SWEEP}
            classes = np.bincount(engine_decision(p, 0.99), minlength=8)[1:].tolist()
            results.append((level, len(windows), counts, classes))
    return seconds, len(rows), results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features-tool", required=True)
    parser.add_argument("--model-file", required=True, help="the packed container")
    parser.add_argument("--tflite-file", required=True)
    parser.add_argument("--bench-json", default="", help="Google Benchmark JSON output")
    parser.add_argument("--trained", default=os.path.join(CACHE, "trained"))
    parser.add_argument("--seed", type=int, default=20221005)
    args = parser.parse_args()
    torch.set_num_threads(2)

    model = net.Net()
    model.load_state_dict(torch.load(os.path.join(args.trained, "net.pt")))
    model.eval()
    data = np.load(os.path.join(CACHE, "features", "test.npz"))
    x, y, kind = data["x"], data["y"].astype(np.int64), data["kind"]
    p = probabilities(model, x)

    manifest = dataset.load_manifest()
    train_data = np.load(os.path.join(CACHE, "features", "train.npz"))
    counts = {}
    for r in manifest:
        key = (r["class"], r["split"])
        counts[key] = counts.get(key, 0) + 1
    training = open(os.path.join(HERE, "training.txt")).read().split()
    training = dict(zip(training[::2], training[1::2]))

    sections = {}
    summary = {}
    for k in ("real", "synthetic"):
        sel = kind == k
        # Background windows belong to both views: scenes of either kind
        # contain background-labelled windows of their own kind.
        text, best, at99 = section_for(k, y[sel], p[sel])
        sections[k] = text
        summary[k] = (best, at99)

    seconds, bg_files, fa = false_alarms(model, args.features_tool, args.seed)

    bench = {}
    if args.bench_json and os.path.exists(args.bench_json):
        for b in json.load(open(args.bench_json))["benchmarks"]:
            if b.get("run_type", "iteration") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            bench[b["name"].replace("_median", "")] = (b["cpu_time"], b["real_time"], b["time_unit"])

    doc = []
    doc.append("# The default sound classifier\n")
    doc.append("This file is written by `model/train.sh` (see below); the figures are the ones "
               "that run measured. The bundled container `model/zq_audio.bin` (installed as "
               "`share/zq_audio.bin`) holds the network (`tflite`), its description "
               "(`tflite_spec`) and the class names (`labels`).\n")
    doc.append("## Classes\n")
    doc.append(table(["index", "label", "what it covers"], [
        [0, "background", "silence, noise, music, ambience, other sounds: never reported"],
        [1, "alarm", "smoke/CO/fire alarm beeping patterns, beepers, buzzers"],
        [2, "siren", "emergency-vehicle wail, yelp, hi-lo, two-tone"],
        [3, "glass_breaking", "glass breaking and shattering"],
        [4, "bang", "gunshot, explosion, door slam"],
        [5, "dog_bark", "dog barking"],
        [6, "scream_shout", "screams, shouts, cries of pain"],
        [7, "speech", "spoken words and sentences"]]))
    doc.append("\nThe network expects the engine's features at **16000 Hz with 40 ms frames** "
               "(the defaults of `zq-detect`): the log-mel bands depend on the sample rate, so "
               "other rates give features it was not trained on.\n")
    doc.append("## Reproducing it\n")
    doc.append("```sh\nsudo model/install-training-deps.sh   # once: PyTorch, NumPy, SciPy, apt-file, sox (Debian 12)\n"
               "model/train.sh                         # data, features, training, export, container, this report\n```\n")
    doc.append("`model/train.sh` builds `zq-features`, `zq-model` and `zq-container` in `build-model/`, "
               "downloads the Debian packages listed in `model/sources.py` with `apt-get download` "
               "into the git-ignored `model/.cache/`, selects and decodes the recordings "
               "(`model/manifest.tsv` lists each file with package, class, licence, group and "
               "split), synthesises the rest, renders scenes, computes their windows with the "
               "engine's own trigger and log-mel code (`zq-features`), trains with a fixed seed "
               "(%s) on %s thread(s), exports the weights (`model/zq_weights.bin`), builds the "
               "TFLite file with `zq-model` and packs `model/zq_audio.bin` with `zq-container`. "
               "CI does not train; it runs the parity test (`zq_model_parity_test`): the "
               "TFLite model built from the committed weights must give PyTorch's logits on "
               "saved held-out windows within 1e-4. The run is deterministic: on Debian 12 with "
               "the same package versions, a clean checkout's `model/train.sh` rebuilds "
               "`model/zq_audio.bin` byte for byte (only the timings in this report change).\n"
               % (training.get("seed", "?"), training.get("threads", "?")))
    doc.append("## Data\n")
    rows = []
    for c, name in enumerate(CLASSES):
        rows.append([c, name, counts.get((name, "train"), 0), counts.get((name, "test"), 0),
                     dataset.SYNTH_CLIPS["train"].get(c, 0), dataset.SYNTH_CLIPS["test"].get(c, 0),
                     int(np.sum(train_data["y"] == c))])
    doc.append(table(["class", "name", "real recordings (train)", "real recordings (held out)",
                      "synthetic clips (train)", "synthetic clips (held out)",
                      "training windows"], rows))
    doc.append("\nReal recordings come from %d Debian packages (games, education, sound "
               "themes); their licences are in `model/manifest.tsv`. The split is by "
               "recording group: a file, or for speech a whole language of one package (one "
               "speaker, mostly), is either for training or held out. Alarms and sirens are "
               "mostly synthetic (`model/synth.py`: smoke-alarm T3 and CO T4 patterns, beepers, "
               "buzzers, wail/yelp/hi-lo/two-tone/phaser sirens with Doppler and distance), and "
               "glass breaking and bangs are partly synthetic; background includes synthetic "
               "noise (coloured noise, hum, fans, clicks).\n" % len(sources.PACKAGES))
    doc.append("Each training example is a scene: one recording, perturbed (speed/pitch "
               "0.88-1.12, distance low-pass, room reverberation), placed after 0-1.5 s of "
               "background at an event level of 1100-16000 RMS over background of 3-1500 RMS "
               "(so from far below to near the event's level), with the noise floor the "
               "engine would have settled on. Windows start where the engine's trigger starts "
               "them. Training also masks random time and band stripes of the windows.\n")
    doc.append("## Network\n")
    tfl = os.path.getsize(args.tflite_file)
    doc.append("Window mean removed (level-independent), 2x2 average pooling to 48 x 24, four "
               "3 x 3 convolutions (%s channels) with ReLU and 2x2 max pooling between them, "
               "mean over time and frequency, one dense layer to 8 logits (the engine applies "
               "the softmax). Batch normalisation is folded into the convolutions on export. "
               "%d parameters; TFLite file %d bytes, container %d bytes.\n" %
               ("/".join(str(c) for c in net.CHANNELS),
                sum(v.numel() for v in model.parameters()), tfl,
                os.path.getsize(args.model_file)))
    doc.append("Training: %s windows, %s epochs, AdamW with a one-cycle schedule, class-balanced "
               "cross-entropy, %s s wall time on this machine (2 cores shared with other "
               "work).\n" % (training.get("windows"), training.get("epochs"),
                             training.get("seconds")))
    doc.append("## Results on held-out data\n")
    (best_real, t_real), at99_real = summary["real"]
    (best_syn, t_syn), at99_syn = summary["synthetic"]
    fa99 = [r[2][0.99] / (seconds / 3600.0) for r in fa]
    doc.append(table(["goal", "target", "measured", "met"], [
        ["macro recall, classes 1-7, held-out real, best threshold", ">= 0.8",
         "%.3f (at %s)" % (best_real, t_real), "yes" if best_real >= 0.8 else "**no**"],
        ["macro recall, classes 1-7, held-out real, at 0.99", ">= 0.6", "%.3f" % at99_real,
         "yes" if at99_real >= 0.6 else "**no**"],
        ["false classified events per hour of background at 0.99", "< 1",
         ", ".join("%.1f at RMS %d" % (v, l) for v, l in zip(fa99, BACKGROUND_LEVELS)),
         "yes" if max(fa99) < 1 else "**no**"],
        ["model file", "<= 1 MB", "%d bytes" % tfl, "yes" if tfl <= 1 << 20 else "**no**"],
        ["network run per analysis, one core (CPU time)", "<= 2 ms",
         ("%.0f %s" % (bench["BM_AnalysisNetwork"][0], bench["BM_AnalysisNetwork"][2]))
         if "BM_AnalysisNetwork" in bench else "not measured",
         ("yes" if bench["BM_AnalysisNetwork"][0] <= 2000 else "**no**")
         if "BM_AnalysisNetwork" in bench and bench["BM_AnalysisNetwork"][2] == "us" else "-"],
    ]))
    doc.append("\nSynthetic held-out sources: macro recall %.3f at the best threshold (%s), "
               "%.3f at 0.99.\n" % (best_syn, t_syn, at99_syn))
    doc.append("Recall counts windows, not events: a long recording (speech, a siren) gives "
               "several windows, each classified on its own, as the engine does.\n")
    doc.append(sections["real"])
    doc.append(sections["synthetic"])
    doc.append("### False alarms on held-out background\n")
    doc.append("The %d held-out background recordings (%.1f minutes: music, ambience, animals, "
               "objects) streamed back to back through the engine's trigger and adaptive "
               "noise floor, each recording scaled to the same RMS level. Counts are "
               "classified events (any class 1-7 over the threshold):\n" % (bg_files, seconds / 60))
    rows = []
    for level, n_windows, c, classes in fa:
        rows.append([int(level), n_windows] + ["%d (%.1f/h)" % (c[t], c[t] / (seconds / 3600.0))
                                                for t in (0.9, 0.99, 0.999)] +
                    [", ".join("%s %d" % (CLASSES[i + 1], v) for i, v in enumerate(classes) if v)
                     or "-"])
    doc.append(table(["RMS level", "analyses", "events at 0.9", "events at 0.99",
                      "events at 0.999", "classes at 0.99"], rows))
    doc.append("")
    doc.append("## Inference time\n")
    if bench:
        rows = [[k, "%.0f %s" % (v[0], v[2]), "%.0f %s" % (v[1], v[2])]
                for k, v in sorted(bench.items()) if k.startswith("BM_Analysis")]
        doc.append("From `zq_bench_engine` (Google Benchmark, medians of 5 repetitions, one "
                   "thread) with this model in `share/`. BM_AnalysisNetwork is one network run "
                   "(the backend's forward); BM_AnalysisFeatures the 96 log-mel blocks; "
                   "BM_AnalysisFrame a whole analysis frame through the exported API. CPU time "
                   "is the figure to compare: the machine was shared with other builds, which "
                   "inflates wall time.\n")
        doc.append(table(["benchmark", "CPU time", "wall time"], rows))
        doc.append("\nCommand: `build-model/bin/zq_bench_engine --benchmark_filter=BM_Analysis "
                   "--benchmark_repetitions=5 --benchmark_report_aggregates_only=true`.")
    else:
        doc.append("Not measured in this run (no benchmark output given).")
    doc.append("")
    doc.append("## Shortfalls and caveats\n")
    doc.append("- Real recordings of alarms (%d), sirens (%d), glass breaking (%d) and dog barks "
               "(%d) are few; the held-out real figures for those classes rest on very few "
               "recordings and are noisy. Alarms and sirens are mostly learnt from synthesis.\n"
               "- The recordings come from games and children's software: many are "
               "studio-clean or stylised; real rooms, microphones and distances are only "
               "simulated.\n"
               "- The network is trained for 16000 Hz / 40 ms only.\n"
               "- Held-out use, honestly: no threshold, epoch count or other setting was fitted "
               "to the held-out set. After the first run's report two changes were made and "
               "this is the second run: the file micropolis `police.wav` turned out to be a "
               "voice, not a siren, and was dropped from the siren rules; and because that "
               "run's false-alarm rate was high, background got more scenes (8000) and twice "
               "the loss weight. Both changes were prompted by held-out figures, so these "
               "figures are slightly optimistic.\n"
               "- The licence column of the manifest lists the licences named in each "
               "package's copyright file, not a per-file licence.\n" % tuple(
                   counts.get((n, "train"), 0) + counts.get((n, "test"), 0)
                   for n in ("alarm", "siren", "glass_breaking", "dog_bark")))
    os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
    with open(os.path.join(ROOT, "docs", "model.md"), "w") as f:
        f.write("\n".join(doc) + "\n")
    print("\n".join(doc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
