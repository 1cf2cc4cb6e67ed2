#!/usr/bin/python3
"""Builds the training, validation and held-out feature sets.

Every example is a rendered scene: a recording of one class (the real
corpus, Debian packages, or synthesis), perturbed (speed/pitch, distance,
room), mixed over real background audio at a signal-to-noise ratio from
-5 to +30 dB, at a level from far to near, and sometimes passed through
the damage a camera's audio path does (8 kHz band limit, G.711 mu-law or
A-law, Opus or AAC at low bit rates, small-speaker/microphone response, AGC
and clipping). Some scenes hold digital silence (exact zeros) where a muted
or gated microphone, a short clip or a tool's end-of-input padding puts it:
around the event instead of a noise bed, after a sound that stops dead,
before a sound, or as a gap; background scenes then include short sounds
(noise bursts, tones, clicks, knocks, pieces of background) followed by
silence, and windows of nothing but digital silence are added as background. The scene goes through
zq-features, which runs the engine's loudness trigger and noise floor and
computes the engine's 96 x 48 log-mel windows, so windows start where the
engine would start them. A window is labelled with the event's class when
the event itself is audible inside it, background when the event is absent,
and dropped when in between.

Recordings whose label covers a whole clip only (AudioSet's 10-s clips) are
cut to the part where the event is: the seconds around the patch where the
YAMNet tagger scores the clip's class highest, or, when it hears nothing of
it, the loudest second.

Features cover every class of sources.ALL_CLASSES; a model variant keeps
its own eight (load_side). Each side uses only its own recordings (split by
source recording) and its own seed. Writes .cache/features/{train,val,
test}.npz, and the held-out side again under each capture condition
(test-<condition>.npz); a side whose file exists with the same settings is
not rebuilt.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

import corpus
import sources
import synth
import teacher

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
FEATURES = os.path.join(CACHE, "features")
RATE = 16000
FRAME = 640
WINDOW_FRAMES = 25
VALUES = 96 * 48
SIDES = ("train", "val", "test")
SIDE_SEED = {"train": 0, "val": 104729, "test": 7919}

EVENT_CLASSES = range(1, len(sources.ALL_CLASSES))
# Synthetic clips per class for each side.
SYNTH_CLIPS = {"train": {1: 400, 2: 400, 3: 300, 4: 200, 0: 200},
               "val": {1: 60, 2: 60, 3: 40, 4: 30, 0: 30},
               "test": {1: 80, 2: 80, 3: 60, 4: 40, 0: 40}}
# Scenes rendered per side and class; background scenes have no event.
# Glass breaking and bangs are short (one window each), so they get more.
SCENES = {"train": {0: 9000, 1: 2600, 2: 2600, 3: 5000, 4: 5000, 5: 2600, 6: 3000, 7: 2600,
                    8: 2600},
          "val": {0: 1500, 1: 350, 2: 350, 3: 700, 4: 700, 5: 350, 6: 350, 7: 350, 8: 350},
          "test": {0: 2400, 1: 600, 2: 600, 3: 1200, 4: 1200, 5: 600, 6: 600, 7: 600, 8: 600}}
# Share of a class's event scenes drawn from real recordings; the rest are
# synthetic.
REAL_SHARE = {1: 0.55, 2: 0.7, 3: 0.7, 4: 0.85, 5: 1.0, 6: 1.0, 7: 1.0, 8: 1.0}
MAX_EVENT_SECONDS = 4.0
# Chance that a scene goes through camera-style damage.
DAMAGE_SHARE = 0.5
# Chance that a scene holds digital silence.
SILENCE_SHARE = 0.2
# Windows of nothing but digital silence added to each side as background.
SILENT_WINDOWS = {"train": 400, "val": 40, "test": 40}
# The log-mel value of a band of digital silence: log(2^-126).
SILENT_LOG_MEL = float(np.log(np.float32(1.17549435e-38)))
# Capture conditions of the held-out report. "mixed" is the held-out side as
# the others are built (half the scenes damaged, some silent); the rest put
# every scene through one condition, at the scale given.
CONDITIONS = {"wideband": 0.5, "silence": 0.5, "g711": 0.5, "codec": 0.35}


def frame_rms(x):
    """Frame RMS in 16-bit units, frames of FRAME samples."""
    n = len(x) // FRAME
    frames = (x[: n * FRAME] * 32768.0).reshape(n, FRAME)
    return np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1))


def trim_silence(x):
    """Cuts leading and trailing near-silence so the event starts early."""
    env = np.abs(x)
    peak = env.max() if len(env) else 0.0
    idx = np.nonzero(env > peak * 0.02)[0]
    if len(idx) == 0:
        return x
    return x[max(0, idx[0] - 160): idx[-1] + 160]


def perturb(x, rng):
    # Speed and pitch together, by resampling.
    if rng.random() < 0.5:
        factor = rng.uniform(0.9, 1.1)
        x = signal.resample_poly(x, 100, int(round(100 * factor))).astype(np.float32)
    # Distance: high frequencies fade first.
    if rng.random() < 0.3:
        b, a = signal.butter(1, rng.uniform(1500, 6000) / (RATE / 2), "low")
        x = signal.lfilter(b, a, x).astype(np.float32)
    # Room: exponentially decaying noise as impulse response.
    if rng.random() < 0.3:
        rt60 = rng.uniform(0.15, 0.8)
        n = int(RATE * rt60)
        ir = rng.standard_normal(n) * np.exp(-6.9 * np.arange(n) / n)
        ir[0] = 1.0 / rng.uniform(0.3, 1.5)
        wet = signal.fftconvolve(x, ir)[: len(x) + n // 2]
        x = (wet / (np.abs(wet).max() + 1e-9) * np.abs(x).max()).astype(np.float32)
    return x


def companding(x, law):
    """G.711: 8-bit mu-law or A-law of x in [-1, 1] and back."""
    a = np.minimum(np.abs(x), 1.0)
    if law == "mu":
        mu = 255.0
        y = np.round(np.log1p(mu * a) / np.log1p(mu) * 127.0) / 127.0
        return np.sign(x) * np.expm1(y * np.log1p(mu)) / mu
    big_a = 87.6
    y = np.where(a < 1.0 / big_a, big_a * a / (1.0 + np.log(big_a)),
                 (1.0 + np.log(np.maximum(big_a * a, 1e-12))) / (1.0 + np.log(big_a)))
    y = np.round(y * 127.0) / 127.0
    lin = np.where(y < 1.0 / (1.0 + np.log(big_a)), y * (1.0 + np.log(big_a)) / big_a,
                   np.exp(y * (1.0 + np.log(big_a)) - 1.0) / big_a)
    return np.sign(x) * lin


def g711(x, rng, law=None):
    """A telephone-grade camera: 8 kHz sampling, then G.711 companding."""
    n = len(x)
    x = signal.resample_poly(x, 1, 2)
    x = companding(x, law or ("mu" if rng.random() < 0.5 else "a"))
    return signal.resample_poly(x, 2, 1)[:n]


def codec(x, rng, kind=None):
    """A round trip through a low-bit-rate codec (ffmpeg): Opus at 6 to 16
    kbit/s or AAC at 16 to 32 kbit/s, as cameras stream. Returns x's length."""
    n = len(x)
    kind = kind or ("opus" if rng.random() < 0.6 else "aac")
    rate = int(rng.integers(6, 17)) if kind == "opus" else int(rng.integers(16, 33))
    pcm = np.clip(x * 32768.0, -32768, 32767).astype("<i2")
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        coded = os.path.join(work, "x.ogg" if kind == "opus" else "x.m4a")
        encoder = ["-c:a", "libopus", "-b:a", "%dk" % rate] if kind == "opus" else \
            ["-c:a", "aac", "-b:a", "%dk" % rate]
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "s16le", "-ar", str(RATE),
                        "-ac", "1", "-i", "pipe:0"] + encoder + [coded],
                       input=pcm.tobytes(), check=True)
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", coded, "-f", "s16le",
                              "-ar", str(RATE), "-ac", "1", "pipe:1"],
                             stdout=subprocess.PIPE, check=True).stdout
    y = np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0
    return np.pad(y, (0, max(0, n - len(y))))[:n]


def damage(x, rng):
    """Camera audio path: x float in [-1, 1] full scale; returns the same length."""
    n = len(x)
    if rng.random() < 0.3:  # 8 kHz sampling: nothing above 4 kHz survives
        x = signal.resample_poly(signal.resample_poly(x, 1, 2), 2, 1)[:n]
    if rng.random() < 0.4:  # small speaker / microphone: no bass, a resonance
        lo = rng.uniform(200, 700)
        hi = rng.uniform(3000, 7000)
        b, a = signal.butter(2, [lo / (RATE / 2), hi / (RATE / 2)], "band")
        x = signal.lfilter(b, a, x)
    if rng.random() < 0.3:  # AGC: slow gain riding towards a target level
        env = np.sqrt(signal.lfilter([0.002], [1, -0.998], x * x) + 1e-8)
        x = x * np.minimum(rng.uniform(0.05, 0.3) / env, 30.0)
    if rng.random() < 0.3:  # overdriven input
        x = np.clip(x * rng.uniform(1.5, 6.0), -1.0, 1.0)
    pick = rng.random()
    if pick < 0.3:
        x = g711(x, rng)
    elif pick < 0.4:
        x = codec(x, rng)
    return np.asarray(x[:n], dtype=np.float32)


def condition(x, name, rng):
    """The held-out report's capture conditions applied to a whole scene."""
    if name == "g711":
        return np.asarray(g711(x, rng, "mu"), dtype=np.float32)
    if name == "codec":
        return codec(x, rng, "opus")
    return x


def silence_mask(length, onset, rng):
    """Where a scene is cut to digital silence (False), for a scene whose
    event starts at sample onset (None for background): around the sound
    instead of a noise bed, after it (stops dead), before it (unmuted), or a
    gap inside. Returns (mask, whether the bed is gone entirely)."""
    keep = np.ones(length, dtype=bool)
    kind = rng.choice(["bed", "stop", "start", "gap"], p=[0.35, 0.35, 0.15, 0.15])
    first = onset if onset is not None else int(rng.integers(0, max(1, length // 2)))
    if kind == "stop":
        cut = first + int(RATE * log_uniform(rng, 0.03, 1.5))
        keep[min(cut, length):] = False
    elif kind == "start":
        keep[: int(rng.integers(0, max(1, first + 1)))] = False
    elif kind == "gap":
        at = int(rng.integers(0, length))
        keep[at: at + int(RATE * rng.uniform(0.05, 0.6))] = False
    return keep, kind == "bed"



def background_segment(pool, rng, length):
    out = np.zeros(length, dtype=np.float32)
    pos = 0
    while pos < length:
        clip = pool[int(rng.integers(len(pool)))]
        start = int(rng.integers(0, max(1, len(clip) - RATE // 2)))
        piece = clip[start: start + length - pos]
        if len(piece) == 0:
            continue
        out[pos: pos + len(piece)] = piece
        pos += len(piece)
    return out


def log_uniform(rng, lo, hi):
    return float(np.exp(rng.uniform(np.log(lo), np.log(hi))))


def rms16(x):
    return float(np.sqrt(np.mean((x.astype(np.float64) * 32768.0) ** 2))) + 1e-6


def finish(mix, rng, bg_frames, keep=None, cond="mixed"):
    """Damage (or the held-out condition), digital silence where keep is
    False, 16-bit conversion and the engine's starting noise floor."""
    if cond == "mixed":
        if rng.random() < DAMAGE_SHARE:
            mix = damage(mix, rng)
    else:
        mix = condition(mix, cond, rng)
    if keep is not None:
        mix = np.where(keep, mix, 0.0).astype(np.float32)
    pcm = np.clip(mix * 32768.0, -32768, 32767).astype(np.int16)
    # After warm-up the engine's floor sits near the background's level;
    # right after start it has learnt nothing yet.
    floor = float(np.median(bg_frames)) if rng.random() < 0.7 else 0.0
    return pcm, floor


def render_scene(event, bg_pool, speech_pool, rng, cond="mixed"):
    """Returns (int16 clip, initial noise floor, event frame RMS, background frame RMS)."""
    pre = int(RATE * rng.uniform(0.0, 1.5))
    event = event[: int(RATE * MAX_EVENT_SECONDS)]
    length = pre + len(event) + RATE + FRAME
    length -= length % FRAME
    ev_frames = frame_rms(np.pad(event, (0, FRAME)))
    peak = ev_frames.max() if len(ev_frames) else 1.0
    active = ev_frames[ev_frames > 0.1 * peak]
    active_rms = float(np.sqrt(np.mean(active ** 2))) if len(active) else peak
    # Level of the event's loudest frame: far away to close by.
    gain = log_uniform(rng, 500.0, 16000.0) / max(peak, 1e-6)
    event = event * gain
    snr_db = rng.uniform(-5.0, 30.0)
    pool = speech_pool if speech_pool and rng.random() < 0.12 else bg_pool
    bg = background_segment(pool, rng, length)
    bg_level = active_rms * gain / (10.0 ** (snr_db / 20.0))
    if pool is speech_pool:
        bg_level /= 3.0  # talk in the room stays below the event
    bg = bg * (max(bg_level, 3.0) / rms16(bg))
    bg += rng.standard_normal(length).astype(np.float32) * (2.0 / 32768.0)
    ev_track = np.zeros(length, dtype=np.float32)
    ev_track[pre: pre + len(event)] = event[: length - pre]
    keep = None
    if cond == "silence":  # the held-out condition: the event alone, no bed
        keep, no_bed = np.ones(length, dtype=bool), True
    elif cond == "mixed" and rng.random() < SILENCE_SHARE:
        keep, no_bed = silence_mask(length, pre, rng)
    if keep is not None:
        if no_bed:
            bg[:] = 0.0  # the event alone, as a short clip holds it
        ev_track = np.where(keep, ev_track, 0.0).astype(np.float32)
        bg = np.where(keep, bg, 0.0).astype(np.float32)
    bg_frames = frame_rms(bg)
    pcm, floor = finish(bg + ev_track, rng, bg_frames, keep, "wideband" if cond == "silence"
                        else cond)
    return pcm, floor, frame_rms(ev_track), bg_frames


def short_sound(bg_pool, rng):
    """A short sound of no class: a noise burst, a pure tone, a click, a
    knock, or a piece of a background recording; float, peak 1."""
    kind = rng.choice(["noise", "tone", "click", "knock", "piece"], p=[0.2, 0.2, 0.15, 0.15, 0.3])
    n = int(RATE * log_uniform(rng, 0.05, 1.5))
    t = np.arange(n) / RATE
    if kind == "noise":
        x = rng.standard_normal(n)
        if rng.random() < 0.5:
            b, a = signal.butter(2, rng.uniform(500, 7000) / (RATE / 2),
                                 "low" if rng.random() < 0.5 else "high")
            x = signal.lfilter(b, a, x)
    elif kind == "tone":
        x = np.sin(2 * np.pi * log_uniform(rng, 80.0, 4000.0) * t + rng.uniform(0, 6.3))
    elif kind == "click":
        x = np.zeros(max(n, 64))
        for _ in range(int(rng.integers(1, 4))):
            at = int(rng.integers(0, len(x) - 32))
            x[at: at + int(rng.integers(1, 32))] = rng.choice([-1.0, 1.0])
    elif kind == "knock":
        x = np.zeros(int(RATE * rng.uniform(0.3, 1.5)))
        at = 0
        for _ in range(int(rng.integers(1, 5))):
            m = int(RATE * rng.uniform(0.04, 0.15))
            tt = np.arange(m) / RATE
            hit = np.sin(2 * np.pi * rng.uniform(80, 400) * tt) * np.exp(-tt * rng.uniform(30, 90))
            hit += 0.3 * rng.standard_normal(m) * np.exp(-tt * 300)
            x[at: at + m] += hit[: len(x) - at]
            at += int(RATE * rng.uniform(0.12, 0.4))
            if at >= len(x):
                break
    else:
        x = background_segment(bg_pool, rng, n).astype(np.float64)
    x = np.asarray(x, dtype=np.float32)
    return x / (np.abs(x).max() + 1e-9)


def render_background(bg_pool, rng, cond="mixed"):
    length = int(RATE * rng.uniform(3.0, 8.0))
    length -= length % FRAME
    silent = cond == "silence" or (cond == "mixed" and rng.random() < SILENCE_SHARE)
    if silent and (cond == "silence" or rng.random() < 0.5):
        # A short sound in digital silence: a gated microphone, a clip, or
        # a stream that ends after it. The held-out condition takes pieces
        # of its background recordings.
        if cond == "silence":
            sound = background_segment(bg_pool, rng, int(RATE * rng.uniform(0.5, 3.0)))
            sound = sound / (np.abs(sound).max() + 1e-9)
        else:
            sound = short_sound(bg_pool, rng)
        sound = sound * (log_uniform(rng, 300.0, 25000.0) / 32768.0)
        bg = np.zeros(length, dtype=np.float32)
        at = int(rng.integers(0, max(1, length - len(sound) - RATE)))
        part = sound[: length - at]
        bg[at: at + len(part)] = part
        bg_frames = frame_rms(bg)
        pcm, floor = finish(bg, rng, bg_frames, bg != 0.0,
                            "wideband" if cond == "silence" else cond)
        return pcm, floor, np.zeros(length // FRAME), bg_frames
    bg = background_segment(bg_pool, rng, length)
    if rng.random() < 0.3:  # two sources at once
        other = background_segment(bg_pool, rng, length)
        bg = bg + other * (rng.uniform(0.2, 1.0) * rms16(bg) / rms16(other))
    bg = bg * (log_uniform(rng, 150.0, 9000.0) / rms16(bg))
    bg += rng.standard_normal(length).astype(np.float32) * (2.0 / 32768.0)
    keep = silence_mask(length, None, rng)[0] if silent else None
    if keep is not None:
        bg = np.where(keep, bg, 0.0).astype(np.float32)
    bg_frames = frame_rms(bg)
    pcm, floor = finish(bg, rng, bg_frames, keep, "wideband" if cond == "silence" else cond)
    return pcm, floor, np.zeros(length // FRAME), bg_frames


def run_features(tool, clips, work):
    """clips: list of (int16 array, floor). Returns the window records."""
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


def _event_under_window(ev_rms, bg_rms, start):
    """The event's and the background's frame RMS inside the window."""
    first = start // FRAME
    return ev_rms[first: first + WINDOW_FRAMES], bg_rms[first: first + WINDOW_FRAMES]


def window_label(label, ev_rms, bg_rms, start):
    """Class of a window from the event's own loudness inside it, against
    the background under it; -1: too faint to call either way (dropped)."""
    if label == 0:
        return 0
    part, under = _event_under_window(ev_rms, bg_rms, start)
    if len(part) == 0:
        return 0
    audible = (part > 500.0) & (part > 0.5 * under)
    if int(np.sum(audible)) >= 2 or (part.max() > 3000.0 and part.max() > under.max()):
        return label
    if part.max() > 250.0:
        return -1
    return 0


def clarity(label, ev_rms, bg_rms, start):
    """How clearly the event stands out in a window: (the largest ratio, in
    dB, of the event's frame RMS to the background's in the same frame; the
    number of frames where the event is above 500 RMS and above the
    background). (-100, 0) for background windows. Training can leave out
    event windows where the event hardly rises above the background or only
    grazes the window."""
    if label == 0:
        return -100.0, 0
    part, under = _event_under_window(ev_rms, bg_rms, start)
    if len(part) == 0:
        return -100.0, 0
    return (float(20.0 * np.log10(np.max((part + 1e-3) / (under + 1.0)))),
            int(np.sum((part > 500.0) & (part > under))))


def event_part(audio, label, tutor):
    """The part of a weakly labelled clip where its event is: from half a
    second before to three seconds after the start of the patch where YAMNet
    scores the clip's class highest; the loudest second instead when YAMNet
    gives it less than 0.1 (or is not at hand)."""
    start = None
    if tutor is not None:
        scores = tutor.class_scores(audio)[:, label]
        if scores.max() >= 0.1:
            start = int(np.argmax(scores)) * teacher.HOP
    if start is None:
        rms = frame_rms(audio)
        if len(rms) == 0:
            return audio
        second = np.convolve(rms ** 2, np.ones(WINDOW_FRAMES), "valid") if \
            len(rms) >= WINDOW_FRAMES else rms ** 2
        start = int(np.argmax(second)) * FRAME
    begin = max(0, start - RATE // 2)
    return audio[begin: start + 3 * RATE]


def pools_for(side, rows, rng, tutor=None):
    """Per class: {origin: [(audio, group)]} of this side's recordings."""
    pools = {c: {} for c in range(len(sources.ALL_CLASSES))}
    for r in rows:
        if r["split"] != side:
            continue
        audio = corpus.load_audio(r)
        if np.abs(audio).max() < 200 / 32768.0:
            continue
        if r["label"] != 0 and r["origin"] in corpus.WEAK_LABELS:
            audio = event_part(audio, r["label"], tutor)
        pools[r["label"]].setdefault(r["origin"], []).append((audio, r["group"]))
    synth_pool = {c: [] for c in range(len(sources.ALL_CLASSES))}
    for c, count in SYNTH_CLIPS[side].items():
        gen = synth.GENERATORS[c]
        synth_pool[c] = [gen(rng) for _ in range(count)]
    return pools, synth_pool


def plan_sources(origins, total, side):
    """Scenes per origin: held-out sides give every source an equal share
    (results are reported per source); training weighs sources by the square
    root of their size so that small sources are not drowned."""
    names = sorted(origins)
    if side == "train":
        weights = np.array([np.sqrt(len(origins[n])) for n in names])
    else:
        weights = np.ones(len(names))
    shares = weights / weights.sum()
    counts = np.floor(shares * total).astype(int)
    counts[: total - counts.sum()] += 1
    return list(zip(names, counts.tolist()))


def build(side, tool, seed, rows, out_path, tutor=None, cond="mixed", scale=1.0, cutter=None):
    """Renders the side's scenes and writes their windows to out_path. With
    tutor (a teacher.Yamnet), every window also gets YAMNet's score for each
    of our event classes on the same second of audio ("teacher"). cond: the
    capture condition of every scene ("mixed": as in training); scale: scene
    counts times this. cutter (a teacher.Yamnet) finds the events in weakly
    labelled clips."""
    rng = np.random.default_rng(seed)
    pools, synth_pool = pools_for(side, rows, rng, cutter)
    bg_pool = [a for clips in pools[0].values() for a, _ in clips] + synth_pool[0]
    speech_pool = [a for clips in pools[7].values() for a, _ in clips]

    scenes = []  # (label, origin, group, int16, floor, ev_rms, bg_rms)
    for c in EVENT_CLASSES:
        total = max(1, int(SCENES[side][c] * scale))
        n_real = int(round(total * REAL_SHARE[c])) if pools[c] else 0
        plan = plan_sources(pools[c], n_real, side) if n_real else []
        if total - n_real > 0 and synth_pool[c]:
            plan.append(("synthetic", total - n_real))
        for origin, n in plan:
            if origin == "synthetic":
                clips = [(a, "synthetic:%d" % k) for k, a in enumerate(synth_pool[c])]
            else:
                clips = pools[c][origin]
            order = rng.permutation(len(clips))
            for i in range(n):
                audio, group = clips[order[i % len(clips)]]
                if i >= len(clips) and len(audio) > 2 * RATE:
                    # Further renders of a long recording start at a random point.
                    cut = int(rng.integers(0, len(audio) - RATE))
                    audio = audio[cut:]
                event = perturb(trim_silence(audio), rng)
                others = speech_pool if c != 7 else None
                mix, floor, ev, bgr = render_scene(event, bg_pool, others, rng, cond)
                scenes.append((c, origin, group, mix, floor, ev, bgr))
    # Background scenes: each origin's own clips, so that false alarms can be
    # told per source.
    bg_total = max(1, int(SCENES[side][0] * scale))
    bg_plan = plan_sources(pools[0], int(bg_total * 0.9), side)
    bg_plan.append(("synthetic", bg_total - sum(n for _, n in bg_plan)))
    for origin, n in bg_plan:
        pool = synth_pool[0] if origin == "synthetic" else [a for a, _ in pools[0][origin]]
        for _ in range(n):
            mix, floor, ev, bgr = render_background(pool, rng, cond)
            scenes.append((0, origin, "background", mix, floor, ev, bgr))

    xs, ys, origins, groups, scene_ids, clear, taught = [], [], [], [], [], [], []
    with tempfile.TemporaryDirectory(dir=CACHE) as work:
        for begin in range(0, len(scenes), 2000):
            chunk = scenes[begin: begin + 2000]
            windows = run_features(tool, [(s[3], s[4]) for s in chunk], work)
            for w in windows:
                label, origin, group, _, _, ev, bgr = chunk[w["clip"]]
                y = window_label(label, ev, bgr, int(w["start"]))
                if y < 0:
                    continue
                xs.append(w["x"].astype(np.float16))
                ys.append(y)
                origins.append(origin)
                groups.append(group)
                scene_ids.append(begin + int(w["clip"]))
                clear.append(clarity(y, ev, bgr, int(w["start"])))
                if tutor is not None:
                    start = int(w["start"])
                    audio = chunk[w["clip"]][3][start: start + teacher.PATCH] / 32768.0
                    taught.append(tutor.class_scores(audio)[0])
            print("%s: %d/%d scenes, %d windows" % (side, begin + len(chunk), len(scenes), len(xs)),
                  flush=True)
    # Windows of nothing but digital silence: what a stream that goes silent
    # hands the network once the tools pad it to the end of a countdown.
    silent = SILENT_WINDOWS[side] if cond in ("mixed", "silence") else 0
    for k in range(silent):
        xs.append(np.full(VALUES, SILENT_LOG_MEL, dtype=np.float16))
        ys.append(0)
        origins.append("synthetic")
        groups.append("background")
        scene_ids.append(len(scenes) + k)
        clear.append((-100.0, 0))
        if tutor is not None:
            taught.append(np.zeros(teacher.SCORE_COLUMNS, dtype=np.float32))
    x = np.stack(xs).reshape(-1, 96, 48)
    os.makedirs(FEATURES, exist_ok=True)
    tmp = out_path + ".tmp.npz"
    np.savez(tmp, x=x, y=np.array(ys, dtype=np.int8), origin=np.array(origins),
             group=np.array(groups), scene=np.array(scene_ids, dtype=np.int32),
             peak_snr_db=np.array([c[0] for c in clear], dtype=np.float32),
             audible_frames=np.array([c[1] for c in clear], dtype=np.int16),
             **({"teacher": np.stack(taught).astype(np.float16)} if taught else {}))
    os.replace(tmp, out_path)
    print(side, cond, "windows per class:",
          np.bincount(np.array(ys), minlength=len(sources.ALL_CLASSES)).tolist(), flush=True)


def settings_digest(args, rows):
    """Changes whenever the inputs or the settings of a side change."""
    h = hashlib.sha1()
    h.update(json.dumps([SCENES, SYNTH_CLIPS, REAL_SHARE, DAMAGE_SHARE, SILENCE_SHARE,
                         SILENT_WINDOWS, CONDITIONS, args.seed,
                         args.permissive_only, bool(args.teacher_dir)],
                        sort_keys=True, default=str).encode())
    for r in rows:
        h.update(("%s|%s|%s\n" % (r["cache_key"], r["split"], r["label"])).encode())
    for name in ("dataset.py", "synth.py", "corpus.py", "teacher.py"):
        h.update(open(os.path.join(HERE, name), "rb").read())
    return h.hexdigest()[:16]


def feature_path(side, permissive_only, swapped=False, pooled=False):
    """A side's features; swapped: built with corpus.swap_background, pooled:
    with corpus.pool_background."""
    suffix = ("-bgswap" if swapped else "-bgpool" if pooled else "") + \
        ("-permissive" if permissive_only else "")
    return os.path.join(FEATURES, side + suffix + ".npz")


def variant_map(classes):
    """Index in classes (a variant's eight names) of every class of
    sources.ALL_CLASSES, -1 for classes the variant does not have."""
    return np.array([classes.index(c) if c in classes else -1 for c in sources.ALL_CLASSES])


def load_side(path, classes):
    """A side's features for the model variant whose classes are given:
    labels renumbered to the variant, the windows of events it does not have
    left out (their scenes' background windows stay), teacher scores in the
    variant's order."""
    data = np.load(path)
    remap = variant_map(classes)
    y = remap[data["y"].astype(np.int64)]
    keep = y >= 0
    out = {k: data[k][keep] for k in data.files}
    out["y"] = y[keep].astype(np.int8)
    if "teacher" in out:
        columns = [sources.ALL_CLASSES.index(c) for c in classes]
        out["teacher"] = out["teacher"][:, columns]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features-tool", required=True)
    parser.add_argument("--corpus", default=corpus.DEFAULT_CORPUS)
    parser.add_argument("--seed", type=int, default=20221005)
    parser.add_argument("--sides", default=",".join(SIDES))
    parser.add_argument("--scale", type=float, default=1.0,
                        help="scene counts times this (quick trials)")
    parser.add_argument("--permissive-only", action="store_true",
                        help="only recordings under permissive licences (and synthesis)")
    parser.add_argument("--teacher-dir", default="",
                        help="YAMNet's folder: training windows also get its scores, for "
                             "distillation, and weakly labelled clips are cut where it hears "
                             "their event")
    parser.add_argument("--teacher-sides", default=",".join(SIDES),
                        help="sides whose windows get YAMNet's scores (it is the slowest "
                             "part of the build)")
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="capture conditions the held-out side is also built under")
    parser.add_argument("--conditions-only", action="store_true",
                        help="build only the capture-condition copies of the held-out side and "
                             "leave the mixed sides as they are (a later study of networks "
                             "trained on features built before)")
    parser.add_argument("--swap-background", action="store_true",
                        help="build the sides with the training and validation sides' "
                             "background recordings traded (corpus.swap_background), into "
                             "<side>-bgswap.npz: the training set of the second background fold")
    parser.add_argument("--pool-background", action="store_true",
                        help="build the sides with the validation side's background recordings "
                             "moved to the training side (corpus.pool_background), into "
                             "<side>-bgpool.npz")
    args = parser.parse_args()
    if args.swap_background and args.pool_background:
        parser.error("--swap-background and --pool-background exclude each other")
    if args.scale != 1.0:
        for counts in SCENES.values():
            for c in counts:
                counts[c] = max(1, int(counts[c] * args.scale))
    rows = corpus.all_rows(args.corpus, args.permissive_only)
    if args.swap_background:
        rows = corpus.swap_background(rows)
    elif args.pool_background:
        rows = corpus.pool_background(rows)
    refolded = args.swap_background or args.pool_background
    digest = settings_digest(args, rows)
    cutter = teacher.Yamnet(args.teacher_dir) if args.teacher_dir else None
    jobs = []
    for side in args.sides.split(","):
        if not args.conditions_only:
            jobs.append((side, "mixed", 1.0))
        if side == "test" and not args.permissive_only and not refolded:
            jobs += [(side, c, CONDITIONS[c]) for c in args.conditions.split(",") if c]
    for side, cond, scale in jobs:
        out_path = feature_path(side if cond == "mixed" else "%s-%s" % (side, cond),
                                args.permissive_only, args.swap_background, args.pool_background)
        stamp = out_path + ".digest"
        if os.path.exists(out_path) and os.path.exists(stamp) and \
                open(stamp).read().strip() == digest:
            print("%s %s: features up to date" % (side, cond))
            continue
        # YAMNet's view of every window: the training targets take it in, and
        # on the held-out sides it is the reference the report sets the
        # network beside (the capture-condition copies go without).
        tutor = cutter if cond == "mixed" and side in args.teacher_sides.split(",") else None
        build(side, args.features_tool, args.seed + SIDE_SEED[side], rows, out_path, tutor,
              cond, scale, cutter)
        with open(stamp, "w") as f:
            f.write(digest + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
