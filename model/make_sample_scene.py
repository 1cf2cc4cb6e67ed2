#!/usr/bin/python3
"""Builds data/sample/zq_street_scene.wav: a minute of real street noise with
events of several of our classes on top, for the main job to show what the
bundled model does on real sound it has never been trained or tuned on.

Every recording is picked by rule, never by name: of the class and source a
scene entry asks for, the held-out recordings (split "test", both in the
committed manifests and as the training recipe splits them) whose licence
allows redistribution (corpus.is_permissive), taken in a fixed hashed order.
The script stops with an error, writing nothing, when a picked recording is
not held out or when no held-out recording fits an entry.

Reads the corpus in place (--corpus) and the unpacked Debian packages of
model/prepare_data.py (--debian, model/.cache/x by default). The output is
the same bytes on every run. data/sample/README.md, written here too, lists
every recording used with its origin, licence and time in the scene.
"""
import argparse
import csv
import hashlib
import os
import re
import subprocess
import sys
import wave

import numpy as np
from scipy import signal

import corpus

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT_DIR = os.path.join(ROOT, "data", "sample")
RATE = 16000
SECONDS = 60
FRAME = 640
HELD_OUT = "test"
CORPUS_MANIFEST = os.path.join(HERE, "corpus_manifest.tsv")
DEBIAN_MANIFEST = os.path.join(HERE, "manifest.tsv")

# (start second, class, source, path pattern, loudest-frame RMS in 16-bit
# units). A source is a corpus source's short name (corpus.source_name) or
# "debian:<package>"; the pattern, when given, narrows the recordings to
# those whose path matches it. Entries alike take successive recordings.
# Background entries are everyday sounds of a street that should give no
# class. No siren, dog bark, scream or glass: none is held out under a
# licence that allows redistribution (Debian recordings change side as
# packages are added to the recipe, so only ones that stayed held out are
# used). The README's licence section speaks of these sources: keep it in
# step when a source changes.
SCENE = [
    (2.0, "speech", "fsdd", None, 5000),
    (3.0, "speech", "fsdd", None, 5000),
    (4.0, "speech", "fsdd", None, 5000),
    (9.0, "bang", "debian:netpanzer-data", None, 9000),
    (15.0, "background", "debian:minetest-data", r"gravel_footstep", 3000),
    (23.0, "alarm", "icu_alarm_vishnurams", None, 5000),
    (29.0, "background", "debian:minetest-data", r"door_open", 5000),
    (35.0, "speech", "fsdd", None, 4000),
    (41.0, "alarm", "icu_alarm_vishnurams", None, 4000),
    (47.0, "bang", "debian:netpanzer-data", None, 7000),
    (55.0, "speech", "fsdd", None, 4000),
]
# The street bed under the whole scene, scaled to this RMS.
BACKGROUND = ("background", "berlin_noise", 250)
MAX_EVENT_SECONDS = {"alarm": 4.0}

# Attribution per source; {path} is the recording's path in its origin.
CREDITS = {
    "fsdd": "Free Spoken Digit Dataset (github.com/Jakobovski/free-spoken-digit-dataset), "
            "{path}, by Zohar Jackson and contributors",
    "icu_alarm_vishnurams": "ICU monitor alarm, github.com/Vishnurams97/Alarm-sound-Recognition-with-CNN, "
                            "{path}",
    "berlin_noise": "Berlin Noise by Thomas Rosen (github.com/thomasrosen/berlin_noise), {path}",
    "debian:minetest-data": "Minetest Game (Debian minetest-data), {path}",
    "debian:netpanzer-data": "netPanzer (Debian netpanzer-data), {path}",
}
# Authors of single files within a source, by path pattern, as the
# package's own credits name them.
AUTHORS = [
    (r"minetest_game/mods/default/sounds/default_gravel_footstep",
     "by Mito551, CC BY-SA 3.0 (Minetest Game's mods/default/README.txt)"),
    (r"minetest_game/mods/doors/sounds/doors_door_open",
     "by CGEffex, modified by BlockMen, CC BY 3.0 (Minetest Game's mods/doors/README.txt)"),
]


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def recordings(corpus_dir):
    """Every corpus and Debian recording as {kind, file, class, source,
    path, licence, listed, trained}: `listed` is the split the committed
    manifest gives, `trained` the split the training recipe puts it on
    (model/dataset.py re-splits Debian recordings with corpus.assign_splits,
    and corpus.load splits the corpus afresh)."""
    committed = read_tsv(CORPUS_MANIFEST)
    if os.path.exists(os.path.join(corpus_dir, "manifest.tsv")):
        recipe = {r["file"]: r["split"] for r in corpus.load(corpus_dir)}
    else:  # without the corpus, its committed manifest (corpus.py writes it)
        recipe = {r["file"]: r["split"] for r in committed}
    rows = []
    for r in committed:
        rows.append({"kind": "corpus", "file": r["file"], "class": r["class"],
                     "source": corpus.source_name(r["file"]), "path": r["path"],
                     "licence": r["licence"], "listed": r["split"],
                     "trained": recipe.get(r["file"], "missing from the corpus")})
    debian = [dict(r, source_name="debian") for r in read_tsv(DEBIAN_MANIFEST)]
    listed = [r["split"] for r in debian]
    corpus.assign_splits(debian)
    for r, was in zip(debian, listed):
        rows.append({"kind": "debian", "file": "%s:%s" % (r["package"], r["file"]), "class": r["class"],
                     "source": "debian:" + r["package"], "path": r["file"],
                     "licence": r["licence"], "listed": was, "trained": r["split"]})
    return rows


def held_out(row):
    return row["listed"] == HELD_OUT and row["trained"] == HELD_OUT


def pick(rows, name, source, pattern, used):
    """The first unused held-out, redistributable recording of the class and
    source (whose path matches pattern, when given) in a fixed hashed order
    (not alphabetical, so that successive picks are not neighbours cut from
    one recording)."""
    fits = [r for r in rows if r["class"] == name and r["source"] == source and
            (pattern is None or re.search(pattern, r["path"])) and
            held_out(r) and corpus.is_permissive(r["licence"]) and r["file"] not in used]
    if not fits:
        sys.exit("make_sample_scene: no unused held-out recording of %s from %s%s" %
                 (name, source, "" if pattern is None else " matching " + pattern))
    return min(fits, key=lambda r: hashlib.sha1(("zq-scene:" + r["file"]).encode()).hexdigest())


def check_held_out(picked):
    """Stops the build when a recording about to go into the scene is on the
    training or validation side by either account."""
    bad = ["%s (manifest: %s, training recipe: %s)" % (r["file"], r["listed"], r["trained"])
           for r in picked if not held_out(r)]
    if bad:
        sys.exit("make_sample_scene: not held out, refusing to use: " + "; ".join(bad))


def choose(corpus_dir):
    """The background and one recording per scene entry."""
    rows = recordings(corpus_dir)
    used = set()
    background = pick(rows, BACKGROUND[0], BACKGROUND[1], None, used)
    events = []
    for start, name, source, pattern, level in SCENE:
        row = pick(rows, name, source, pattern, used)
        used.add(row["file"])
        events.append((start, name, row, level))
    check_held_out([background] + [row for _, _, row, _ in events])
    return background, events


def _sox(path):
    raw = subprocess.run(["sox", "-q", "-D", path, "-t", "raw", "-e", "signed-integer", "-b", "16",
                          "-c", "1", "-r", str(RATE), "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def read_clip(row, corpus_dir, debian_dir):
    if row["kind"] == "corpus":
        return _sox(os.path.join(corpus_dir, row["file"]))
    package = row["source"].split(":", 1)[1]
    return _sox(os.path.join(debian_dir, package, row["path"].lstrip("/")))


def rms16(x):
    return float(np.sqrt(np.mean((x.astype(np.float64) * 32768.0) ** 2))) + 1e-6


def loudest_frame_rms(x):
    x = np.pad(x, (0, FRAME))
    n = len(x) // FRAME
    frames = (x[: n * FRAME].astype(np.float64) * 32768.0).reshape(n, FRAME)
    return float(np.sqrt(np.mean(frames ** 2, axis=1)).max())


def trim_silence(x):
    """Cuts leading and trailing near-silence so the event starts on time."""
    idx = np.nonzero(np.abs(x) > np.abs(x).max() * 0.02)[0] if len(x) else []
    if len(idx) == 0:
        return x
    return x[max(0, idx[0] - 160): idx[-1] + 160]


def build(background, events, corpus_dir, debian_dir):
    n = RATE * SECONDS
    bg = read_clip(background, corpus_dir, debian_dir)
    bg = np.tile(bg, int(np.ceil(n / len(bg))))[:n]
    mix = (bg * (BACKGROUND[2] / rms16(bg))).astype(np.float64)
    for start, name, row, level in events:
        clip = trim_silence(read_clip(row, corpus_dir, debian_dir))
        clip = clip[: int(RATE * MAX_EVENT_SECONDS.get(name, 3.0))].copy()
        fade = min(len(clip) // 4, RATE // 50)
        if fade:
            ramp = np.linspace(0.0, 1.0, fade)
            clip[:fade] *= ramp
            clip[-fade:] *= ramp[::-1]
        clip = clip * (level / max(loudest_frame_rms(clip), 1e-6))
        at = int(start * RATE)
        mix[at: at + len(clip)] += clip[: n - at]
    b, a = signal.butter(1, 60.0 / (RATE / 2), "high")  # no DC from the recordings
    mix = signal.lfilter(b, a, mix)
    return np.clip(np.round(mix * 32768.0), -32768, 32767).astype("<i2")


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def credit(row):
    text = CREDITS[row["source"]].format(path=row["path"])
    text += "".join(", " + who for pattern, who in AUTHORS if re.search(pattern, row["path"]))
    if row["kind"] == "debian":
        return "%s; the package's licences: %s" % (text, row["licence"])
    return "%s; %s" % (text, row["licence"])


def readme_text(digest, background, events):
    """data/sample/README.md for a scene whose WAV has this sha256. Its table
    names each recording as the manifests do (corpus file, or package:path)."""
    classes = sorted({name for _, name, _, _ in events} - {"background"})
    lines = ["# Bundled recordings", "",
             "- `zq_sample.wav`: the original short demo recording.",
             "- `zq_street_scene.wav`: %d s, 16000 Hz mono 16-bit, built by "
             "`model/make_sample_scene.py`: a Berlin street recording with events of %s and a few "
             "everyday sounds (footsteps, a door) on top (sha256 %s)." % (SECONDS, ", ".join(classes), digest), "",
             "Every recording in the street scene is **held out**: on the test side of the "
             "training recipe's split (`split` = `test` in `model/corpus_manifest.tsv` or "
             "`model/manifest.tsv`, and on the test side as `model/dataset.py` splits them), so "
             "none of it was used to train the bundled model or to choose its thresholds (those "
             "come from the validation side). What the model finds in it is what it finds in "
             "sound it has not met. The script picks the recordings by that rule (class, source, "
             "held out, redistributable licence) and refuses to build the scene from any "
             "recording that is not held out. The held-out side has no recording of a siren, a "
             "dog bark, a scream or breaking glass under a licence that allows redistribution, "
             "so the scene has none.", "",
             "## What is where in zq_street_scene.wav", "",
             "| from (s) | class | recording | origin; licence |", "|---|---|---|---|"]
    for start, name, row, _ in events:
        lines.append("| %.1f | %s | `%s` | %s |" % (start, name, row["file"], credit(row)))
    lines.append("| whole file | background | `%s` | %s |" % (background["file"], credit(background)))
    lines += ["", "## Attribution and licences", "",
              "Every recording above may be redistributed and used for any purpose, commercial "
              "use included; none is non-commercial or of unstated licence. The scene is a "
              "derivative of all of them, so it carries their conditions together:", "",
              "- attribution, given in the table, for the CC BY and CC BY-SA parts: the street "
              "bed (\"Berlin Noise by Thomas Rosen\", CC BY 4.0), the spoken digits (the Free "
              "Spoken Digit Dataset, CC-BY-SA-4.0), the footsteps (Mito551, CC BY-SA 3.0) and the "
              "door (CGEffex, modified by BlockMen, CC BY 3.0); and the copyright notice of the "
              "MIT-licensed ICU alarms (the source repository's LICENSE.md);",
              "- the netPanzer explosions are GPL-2+; their sources are at packages.debian.org "
              "(package netpanzer-data);",
              "- the share-alike licences (GPL-2+; CC BY-SA 3.0, which allows adaptations under "
              "CC BY-SA 4.0; CC BY-SA 4.0, which Creative Commons lists as one-way compatible "
              "with GPLv3) meet in GPL-3.0-or-later, so the scene as a whole is distributed under "
              "GPL-3.0-or-later, with the attributions above kept. Each recording on its own "
              "stays under its own licence.", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=corpus.DEFAULT_CORPUS)
    parser.add_argument("--debian", default=os.path.join(HERE, ".cache", "x"),
                        help="the unpacked Debian packages (model/prepare_data.py)")
    args = parser.parse_args()
    background, events = choose(args.corpus)
    pcm = build(background, events, args.corpus, args.debian)
    os.makedirs(OUT_DIR, exist_ok=True)
    wav_path = os.path.join(OUT_DIR, "zq_street_scene.wav")
    write_wav(wav_path, pcm)
    digest = hashlib.sha256(open(wav_path, "rb").read()).hexdigest()
    with open(os.path.join(OUT_DIR, "README.md"), "w") as f:
        f.write(readme_text(digest, background, events))
    return 0


if __name__ == "__main__":
    sys.exit(main())
