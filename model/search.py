#!/usr/bin/python3
"""The network search: every family of search_nets.ARCHS trained briefly on
the same features and splits, then for each its multiply-accumulates,
parameters, container size, the engine's analysis time (zq_bench_engine
BM_AnalysisFrame at 16 kHz: features and network, one core, the candidate
packed as a container) and its validation macro recall at 3 % of background
scenes given a class. Writes .cache/search.json; docs/model.md quotes it.

    search.py --timing-only    packs each candidate with untrained weights
                               (the time does not depend on their values)
    search.py                  trains each candidate (train.py --arch) first
"""
import argparse
import json
import os
import subprocess
import sys

import torch

import dataset
import net
import search_nets
import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
OUT = os.path.join(CACHE, "search")


def pack(tool_dir, model, folder):
    """Writes folder/zq_audio.bin holding model's network and the street
    model's description files; returns its size in bytes."""
    os.makedirs(folder, exist_ok=True)
    weights = os.path.join(folder, "weights.bin")
    tflite = os.path.join(folder, "model.tflite")
    net.write_weights(weights, net.exported_tensors(model))
    subprocess.run([os.path.join(tool_dir, "zq-model"), "--weights", weights, "-o", tflite],
                   check=True)
    container = os.path.join(folder, "zq_audio.bin")
    subprocess.run([os.path.join(tool_dir, "zq-container"), "pack", "-o", container,
                    "--model", tflite, "--spec", os.path.join(HERE, "zq_audio_spec.json"),
                    "--labels", os.path.join(HERE, "zq_audio_labels.json"),
                    "thresholds=" + os.path.join(HERE, "zq_audio_thresholds.json"),
                    "model_info=" + os.path.join(HERE, "zq_audio_model_info.json")], check=True)
    return os.path.getsize(container)


def analysis_us(tool_dir, folder, repetitions):
    """Median of BM_AnalysisFrame/16000 (microseconds) with the container in
    folder, or the bundled one when folder is empty."""
    env = dict(os.environ, ZQ_BENCH_MODEL_FOLDER=folder)
    out = subprocess.run([os.path.join(tool_dir, "zq_bench_engine"),
                          "--benchmark_filter=BM_AnalysisFrame/16000$",
                          "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json"], env=env, check=True,
                         stdout=subprocess.PIPE).stdout
    runs = json.loads(out)["benchmarks"]
    median = [r for r in runs if r.get("aggregate_name") == "median"][0]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[median["time_unit"]]
    return median["cpu_time"] * scale


def recall_at_background(model, data, share):
    """Macro recall (scenes, corpus sources, classes 1..7) at the uniform
    threshold that gives a class to `share` of the background scenes."""
    import evaluate
    p = evaluate.probabilities(model, data["x"])
    t = evaluate.threshold_at_background_share(data, p, share)
    per_class, mac = evaluate.macro(evaluate.figures(data, evaluate.decide(p, [t] * 7)))
    return mac, per_class


BENCH_BEGIN = "<!-- model search: begin -->"
BENCH_END = "<!-- model search: end -->"


def write_bench_section(results):
    """The analysis time of each candidate beside the bundled model's, as a
    section of docs/benchmarks.md between BENCH_BEGIN and BENCH_END
    (bench/run_benchmarks.sh keeps it)."""
    import evaluate
    arch = evaluate.read_training(HERE).get("arch", "v7")
    rows = ["| network | MACs | container | analysis, 16 kHz (CPU) | vs bundled |",
            "|---|---|---|---|---|",
            "| bundled (share/zq_audio.bin, trained %s) | | | %.0f us | 1.00 |" % (
                arch, results["bundled_us"])]
    for name, e in results["archs"].items():
        rows.append("| %s | %.1f M | %.2f MB | %.0f us | %.2f |" % (
            name, e["macs"] / 1e6, e["container_bytes"] / 2 ** 20, e["analysis_us"],
            e["analysis_us"] / results["bundled_us"]))
    load = results.get("load") or os.getloadavg()
    text = "\n".join([
        BENCH_BEGIN,
        "### Analysis time of the model search's candidates",
        "",
        "Written by `model/search.py` (%s): BM_AnalysisFrame/16000 of `zq_bench_engine` (a whole "
        "analysis, features and network, through the exported API; median CPU time of %d "
        "repetitions) with each candidate packed as a container (`ZQ_BENCH_MODEL_FOLDER`), "
        "beside the bundled model in the same run; the other rows are one network of each "
        "architecture (the time does not depend on the weights, so `--timing-only` times "
        "untrained ones). Budget: 2 ms. Load "
        "average when measured "
        "%.2f, %.2f, %.2f (the machine is shared; the ratio to the bundled model is the "
        "steadier figure)." % (results.get("date", ""), results.get("repetitions", 5),
                               load[0], load[1], load[2]),
        ""] + rows + ["", BENCH_END])
    path = os.path.join(os.path.dirname(HERE), "docs", "benchmarks.md")
    doc = open(path, encoding="utf-8").read()
    if BENCH_BEGIN in doc:
        start = doc.index(BENCH_BEGIN)
        end = doc.index(BENCH_END) + len(BENCH_END)
        doc = doc[:start] + text + doc[end:]
    else:
        doc = doc.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)


def train_briefly(arch, epochs, samples_per_epoch, folder, flags):
    """Trains the network arch with train.py into folder (resuming there if
    it was cut short), with train.py's further flags, and returns it."""
    subprocess.run([sys.executable, os.path.join(HERE, "train.py"), "--arch", arch,
                    "--epochs", str(epochs), "--samples-per-epoch", str(samples_per_epoch),
                    "--out", folder] + flags, check=True)
    return net.load(os.path.join(folder, "net.pt"))


def save_results(path, results):
    """Writes results as JSON to path in one step, so a run cut short leaves
    the previous file whole."""
    with open(path + ".tmp", "w") as f:
        json.dump(results, f, indent=1)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, help="build folder's bin/")
    parser.add_argument("--timing-only", action="store_true")
    parser.add_argument("--archs", default=",".join(search_nets.ARCHS))
    parser.add_argument("--epochs", type=int, default=8)
    parser.add_argument("--samples-per-epoch", type=int, default=24000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--bench-doc", action="store_true",
                        help="only write the timing section of docs/benchmarks.md from "
                             ".cache/search.json")
    args = parser.parse_args()
    torch.set_num_threads(1)
    path = os.path.join(CACHE, "search.json")
    results = json.load(open(path)) if os.path.exists(path) else {}
    results.setdefault("archs", {})
    if args.bench_doc:
        write_bench_section(results)
        return 0
    import time
    results["date"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    results["repetitions"] = args.repetitions
    results["load"] = os.getloadavg()
    results["bundled_us"] = analysis_us(args.tools, "", args.repetitions)
    print("bundled model: %.0f us" % results["bundled_us"], flush=True)
    for name in args.archs.split(","):
        folder = os.path.join(OUT, name)
        entry = results["archs"].setdefault(name, {})
        if args.timing_only:
            torch.manual_seed(0)
            model = search_nets.build(name).eval()
        else:
            model = train_briefly(name, args.epochs, args.samples_per_epoch, folder,
                                  ["--distill-windows", "all"])
            val = dataset.load_side(dataset.feature_path("val", False), sources.CLASSES)
            mac, per_class = recall_at_background(model, val, 0.03)
            entry.update(val_macro_recall_at_3=mac, epochs=args.epochs,
                         samples_per_epoch=args.samples_per_epoch,
                         val_recall={sources.CLASSES[c]: per_class[c] for c in range(1, 8)})
        entry.update(macs=model.macs(), params=sum(p.numel() for p in model.parameters()),
                     container_bytes=pack(args.tools, model, os.path.join(folder, "pack")))
        entry["analysis_us"] = analysis_us(args.tools, os.path.join(folder, "pack"),
                                           args.repetitions)
        print(name, json.dumps(entry), flush=True)
        save_results(path, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
