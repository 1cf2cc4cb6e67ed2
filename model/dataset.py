#!/usr/bin/python3
"""Builds the training and held-out feature sets.

Every example is a rendered scene: a recording of one class (real or
synthetic), perturbed (speed/pitch, gain, reverberation, distance) and mixed
into background audio at a random level, with background before and after
it. The scene goes through zq-features, which runs the engine's loudness
trigger and computes the engine's 96 x 48 log-mel windows, so the windows
start where the engine would start them. A window is labelled with the
event's class when the event itself is loud inside it, background when the
event is absent, and dropped when in between.

Training scenes use only training recordings and training background; the
held-out scenes use only held-out ones, with their own seed.

Writes .cache/features/{train,test}.npz.
"""
import argparse
import csv
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

import sources
import synth

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
RATE = 16000
FRAME = 640
WINDOW_FRAMES = 25
VALUES = 96 * 48
TRIGGER_MARGIN = 750.0

# Synthetic clips per class for each side.
SYNTH_CLIPS = {"train": {1: 500, 2: 500, 3: 400, 4: 200, 0: 200},
               "test": {1: 80, 2: 80, 3: 60, 4: 40, 0: 40}}
# Scenes rendered per side and class, split between real and synthetic
# sources (fraction real); background scenes have no event.
SCENES = {"train": {0: 5000, 1: 2200, 2: 2200, 3: 2200, 4: 2600, 5: 2600, 6: 2600, 7: 2600},
          "test": {0: 1200, 1: 500, 2: 500, 3: 500, 4: 500, 5: 300, 6: 400, 7: 600}}
REAL_SHARE = {1: 0.25, 2: 0.3, 3: 0.3, 4: 0.75, 5: 1.0, 6: 1.0, 7: 1.0}
MAX_EVENT_SECONDS = 4.0


def load_manifest():
    rows = []
    with open(os.path.join(HERE, "manifest.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            row["label"] = sources.CLASSES.index(row["class"])
            rows.append(row)
    return rows


def load_pcm(key):
    audio = np.fromfile(os.path.join(CACHE, "pcm", key + ".s16"), dtype=np.int16)
    return audio.astype(np.float32) / 32768.0


def frame_rms(x):
    """Frame RMS in 16-bit units, frames of FRAME samples."""
    n = len(x) // FRAME
    frames = (x[: n * FRAME] * 32768.0).reshape(n, FRAME)
    return np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1))


def trim_silence(x):
    """Cuts leading and trailing near-silence so the event starts early."""
    env = np.abs(x)
    peak = env.max()
    idx = np.nonzero(env > peak * 0.02)[0]
    if len(idx) == 0:
        return x
    return x[max(0, idx[0] - 160): idx[-1] + 160]


def perturb(x, rng, allow_reverb=True):
    # Speed and pitch together, by resampling.
    if rng.random() < 0.7:
        factor = rng.uniform(0.88, 1.12)
        up = 100
        down = int(round(up * factor))
        x = signal.resample_poly(x, up, down).astype(np.float32)
    # Distance: high frequencies fade first.
    if rng.random() < 0.3:
        b, a = signal.butter(1, rng.uniform(1500, 6000) / (RATE / 2), "low")
        x = signal.lfilter(b, a, x).astype(np.float32)
    # Room: exponentially decaying noise as impulse response.
    if allow_reverb and rng.random() < 0.35:
        rt60 = rng.uniform(0.15, 0.9)
        n = int(RATE * rt60)
        ir = rng.standard_normal(n) * np.exp(-6.9 * np.arange(n) / n)
        ir[0] = 1.0 / rng.uniform(0.3, 1.5)
        wet = signal.fftconvolve(x, ir)[: len(x) + n // 2]
        x = (wet / (np.abs(wet).max() + 1e-9) * np.abs(x).max()).astype(np.float32)
    return x


def background_segment(pool, rng, length):
    out = np.zeros(length, dtype=np.float32)
    pos = 0
    while pos < length:
        clip = pool[int(rng.integers(len(pool)))]
        start = int(rng.integers(0, max(1, len(clip) - 1)))
        piece = clip[start: start + length - pos]
        out[pos: pos + len(piece)] = piece
        pos += len(piece)
    return out


def log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


def render_scene(event, bg_pool, rng):
    """Returns (int16 clip, initial noise floor, event-only frame RMS)."""
    pre = int(RATE * rng.uniform(0.0, 1.5))
    event = event[: int(RATE * MAX_EVENT_SECONDS)]
    length = pre + len(event) + RATE + FRAME
    length -= length % FRAME
    # Event level: loudest frame between just above the trigger and loud.
    ev_rms = frame_rms(np.pad(event, (0, FRAME)))
    peak = ev_rms.max() if len(ev_rms) else 1.0
    target = log_uniform(rng, 1100.0, 16000.0)
    event = event * (target / max(peak, 1e-6))
    # Background level (quiet room to busy street), sometimes nearly silent.
    quiet = rng.random() < 0.15
    bg_level = log_uniform(rng, 3.0, 30.0) if quiet else log_uniform(rng, 30.0, 1500.0)
    bg = background_segment(bg_pool, rng, length)
    bg_rms = np.sqrt(np.mean((bg * 32768.0) ** 2)) + 1e-6
    bg = bg * (bg_level / bg_rms)
    bg += rng.standard_normal(length).astype(np.float32) * (2.0 / 32768.0)
    ev_track = np.zeros(length, dtype=np.float32)
    ev_track[pre: pre + len(event)] = event[: length - pre]
    mix = np.clip((bg + ev_track) * 32768.0, -32768, 32767).astype(np.int16)
    # The engine's floor after a while in this background.
    floor = float(np.median(frame_rms(bg))) if rng.random() < 0.8 else 0.0
    return mix, floor, frame_rms(ev_track)


def render_background(bg_pool, rng):
    length = int(RATE * rng.uniform(3.0, 8.0))
    length -= length % FRAME
    bg = background_segment(bg_pool, rng, length)
    level = log_uniform(rng, 300.0, 9000.0)
    bg = bg * (level / (np.sqrt(np.mean((bg * 32768.0) ** 2)) + 1e-6))
    bg += rng.standard_normal(length).astype(np.float32) * (2.0 / 32768.0)
    mix = np.clip(bg * 32768.0, -32768, 32767).astype(np.int16)
    floor = float(np.median(frame_rms(bg))) if rng.random() < 0.5 else 0.0
    return mix, floor, np.zeros(length // FRAME)


def run_features(tool, clips, work):
    """clips: list of (int16 array, floor). Returns list of (clip, start, features)."""
    in_path = os.path.join(work, "clips.bin")
    out_path = os.path.join(work, "windows.bin")
    with open(in_path, "wb") as f:
        for samples, floor in clips:
            f.write(np.array([len(samples)], dtype="<u4").tobytes())
            f.write(np.array([floor], dtype="<f4").tobytes())
            f.write(samples.astype("<i2").tobytes())
    subprocess.run([tool, "--rate", str(RATE), "--frame-ms", "40", "--mode", "trigger",
                    in_path, out_path], check=True)
    record = np.dtype([("clip", "<u4"), ("start", "<u4"), ("x", "<f4", (VALUES,))])
    return np.fromfile(out_path, dtype=record)


def window_label(label, ev_rms, start):
    """Class of a window from the event's own loudness inside it; -1: drop."""
    if label == 0:
        return 0
    first = start // FRAME
    part = ev_rms[first: first + WINDOW_FRAMES]
    if len(part) == 0:
        return 0
    loud = int(np.sum(part > 500.0))
    if loud >= 2 or part.max() > 3000.0:
        return label
    if part.max() > 250.0:
        return -1
    return 0


def build(side, tool, seed):
    rng = np.random.default_rng(seed)
    manifest = [r for r in load_manifest() if r["split"] == side]
    real = {c: [] for c in range(8)}
    for r in manifest:
        audio = load_pcm(r["cache_key"])
        real[r["label"]].append((audio, r["group"]))
    synth_clips = {c: [] for c in range(8)}
    for c, count in SYNTH_CLIPS[side].items():
        gen = synth.GENERATORS[c]
        for k in range(count):
            synth_clips[c].append((gen(rng), "synth:%s:%s:%d" % (side, sources.CLASSES[c], k)))
    bg_pool = [a for a, _ in real[0]] + [a for a, _ in synth_clips[0]]

    scenes = []  # (label, kind, group, int16, floor, ev_rms)
    for c in range(1, 8):
        total = SCENES[side][c]
        n_real = int(round(total * REAL_SHARE[c])) if real[c] else 0
        plan = [("real", n_real), ("synthetic", total - n_real)]
        for kind, n in plan:
            pool = real[c] if kind == "real" else synth_clips[c]
            if not pool or n <= 0:
                continue
            for i in range(n):
                audio, group = pool[i % len(pool)]
                if kind == "real" and i >= len(pool):
                    # Further renders of a recording start at a random point
                    # of long recordings (speech files, sirens).
                    cut = int(rng.integers(0, max(1, len(audio) - RATE)))
                    audio = audio[cut:] if rng.random() < 0.5 else audio
                event = perturb(trim_silence(audio), rng)
                mix, floor, ev = render_scene(event, bg_pool, rng)
                scenes.append((c, kind, group, mix, floor, ev))
    for i in range(SCENES[side][0]):
        pool_kind = "real" if rng.random() < 0.8 else "synthetic"
        pool = [a for a, _ in (real[0] if pool_kind == "real" else synth_clips[0])]
        mix, floor, ev = render_background(pool, rng)
        scenes.append((0, pool_kind, "background", mix, floor, ev))

    xs, ys, kinds, groups = [], [], [], []
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        for begin in range(0, len(scenes), 1500):
            chunk = scenes[begin: begin + 1500]
            windows = run_features(tool, [(s[3], s[4]) for s in chunk], work)
            for w in windows:
                label, kind, group, _, _, ev = chunk[w["clip"]]
                y = window_label(label, ev, int(w["start"]))
                if y < 0:
                    continue
                xs.append(w["x"].astype(np.float16))
                ys.append(y)
                kinds.append(kind)
                groups.append(group)
            print("%s: %d/%d scenes, %d windows" % (side, begin + len(chunk), len(scenes), len(xs)),
                  flush=True)
    x = np.stack(xs).reshape(-1, 96, 48)
    os.makedirs(os.path.join(CACHE, "features"), exist_ok=True)
    np.savez(os.path.join(CACHE, "features", side + ".npz"), x=x, y=np.array(ys, dtype=np.int8),
             kind=np.array(kinds), group=np.array(groups))
    counts = np.bincount(np.array(ys), minlength=8)
    print(side, "windows per class:", counts.tolist())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features-tool", required=True)
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--sides", default="train,test")
    args = parser.parse_args()
    for side in args.sides.split(","):
        build(side, args.features_tool, args.seed + (0 if side == "train" else 7919))
    return 0


if __name__ == "__main__":
    sys.exit(main())
