#!/usr/bin/python3
"""The real-recording corpus: reads its manifest, names the source recording
of every clip, splits recordings (never clips) into training, validation and
held-out sides, and decodes the clips to 16 kHz mono 16-bit PCM under
model/.cache/corpus/.

A corpus folder holds `<class>/<name>.ogg` files and `manifest.tsv` (file,
class, source, path, licence, seconds). model/corpus_manifest.tsv, written
here, is the committed copy of that list with the recording group and split
of every file; model/assemble_corpus.py rebuilds the folder from clones of
the source repositories.
"""
import argparse
import concurrent.futures
import csv
import hashlib
import os
import re
import subprocess
import sys

import numpy as np

import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
PCM = os.path.join(CACHE, "corpus")
COMMITTED = os.path.join(HERE, "corpus_manifest.tsv")
# Background recordings in which YAMNet hears one of our classes (teacher.py --scan).
HEARD = os.path.join(HERE, "background_heard.tsv")
RATE = 16000
# Long recordings (street walks, market scenes) are cut here; every clip's
# audio is held in memory while a side's scenes are rendered.
MAX_SECONDS = 180
DEFAULT_CORPUS = os.path.join(os.path.dirname(HERE), "..", "shared", "corpus")
# Shares of each (class, source)'s recording groups per side.
SIDES = (("test", 0.2), ("val", 0.15), ("train", 0.65))
# Background gives more to validation: false classified events per hour
# are estimated on it when thresholds are chosen, and a few tens of minutes
# of audio let a single event move the rate by several per hour. This share
# of the background groups that SIDES puts on the training side moves to
# validation (the held-out side keeps its recordings).
BACKGROUND_TO_VAL = 0.25
# (class, source) cells held out whole: every recording goes to the test
# side, so the report has figures on sources the network never heard (the
# other cells' test recordings come from sources it trained on). Chosen so
# that each class keeps at least one source to train on; dog barks have
# only two sources, both needed for training. The sources added to the
# corpus last (Assaf glass, Speech Commands and BATHNet background) were not
# heard by the previous model either.
UNSEEN_SOURCES = {
    ("alarm", "samjbobb_smokealarm"), ("alarm", "arm_pico_firealarm"),
    ("siren", "sesa"),
    ("glass_breaking", "assaf_glass"),
    ("bang", "dcase2016_task2"), ("bang", "belize_gunshots"), ("bang", "berlin_noise"),
    ("scream_shout", "avs_screams"),
    ("speech", "dcase2016_task2"),
    ("background", "sc_bgnoise"), ("background", "bathnet_bg"),
    ("background", "berlin_noise"), ("background", "dcase2016_task2"),
}
# Licences that allow use of a trained model for any purpose (with
# attribution or share-alike where they say so), as the licence text starts.
PERMISSIVE = re.compile(r"^(CC0|CC[- ]BY[- ]SA|CC[- ]BY[- ]\d|CC[- ]BY |MIT|GPL|LGPL|Apache|"
                        r"public domain|ODbL)", re.IGNORECASE)
# Words anywhere in the licence text that take a row out of the permissive
# set even when it starts with a permissive name: "none stated for the
# audio ... the repository is MIT" licenses the code, not the recordings.
NOT_PERMISSIVE = re.compile(r"none stated|not stated|unknown|royalty-free|non-commercial|"
                            r"\bNC\b|-NC|research use|theme only|see copyright|other",
                            re.IGNORECASE)
# Short names of the sources in reports (the clip name's prefix otherwise).
SHORT_NAMES = {
    "IrakizaGaius+Surveillance_Model_MLOP": "sesa",
    "dlzou+smh": "audioset",
    "gveres+donateacry-corpus": "donateacry",
    "thomasrosen+berlin_noise": "berlin_noise",
    "lydiakatsis+tropical_forest_gunshot_classifier": "belize_gunshots",
    "caneuro+caneuro.github.io": "avs_screams",
}
# Sources whose clips carry a clip-level label only: the event may fill a
# small part of the clip, so training takes the part where it is.
WEAK_LABELS = ("audioset",)


def is_permissive(licence):
    """True when the whole licence text grants use for any purpose."""
    return bool(PERMISSIVE.match(licence.strip())) and not NOT_PERMISSIVE.search(licence)


def source_name(file_name):
    """Short name of the source: the clip name's prefix before "__"."""
    prefix = os.path.basename(file_name).split("__", 1)[0]
    return SHORT_NAMES.get(prefix, prefix)


def _numbered_block(stem, size):
    """Files numbered in sequence (bark_118, d94, maleScream-038) are often
    cut from one longer recording: neighbours share a group."""
    m = re.match(r"^(.*?)(\d+)$", stem)
    if not m:
        return stem
    return "%s#%d" % (m.group(1), int(m.group(2)) // size)


def recording_group(source, path):
    """Clips of one source recording get the same group name."""
    stem = os.path.splitext(os.path.basename(path))[0]
    if source == "us8k":
        return stem.split("-")[0]  # <freesound id>-<class>-<occurrence>-<slice>
    if source == "fsdd":
        return stem.split("_")[1]  # <digit>_<speaker>_<take>: one speaker
    if source == "zalmotek_glass":
        for pattern in (r"breaking_glass\.(\w+?)\.ingestion", r"orig_\w+?\.(\w+?)\.wav\.",
                        r"unknown\.(\w+?)_nohash"):
            m = re.search(pattern, path)
            if m:
                return m.group(1)
        return stem.split(".ingestion")[0]
    if source == "scream_collection_rohan":
        m = re.match(r"^(\d+)__", stem)  # Freesound id
        return m.group(1) if m else _numbered_block(stem, 10)
    if source in ("wrosales_dog", "icu_alarm_vishnurams"):
        return _numbered_block(stem, 20 if source == "wrosales_dog" else 10)
    if source == "sesa":
        # Neighbouring numbers are often cut from one Freesound recording.
        return _numbered_block(stem, 10)
    if source == "donateacry":
        # <phone id>-<timestamp>-...: the cries of one phone are one baby.
        return stem.split("-")[0][:8].lower()
    if source == "avs_screams":
        return "lab"  # six screams of one lab's recording sessions
    return stem


def assign_splits(rows):
    """Splits each (class, source)'s recording groups so that the sides get
    about their shares of its clips: groups in a fixed pseudo-random order,
    each to the side furthest below its share."""
    by_cell = {}
    for r in rows:
        cell = by_cell.setdefault((r["class"], r["source_name"]), {})
        cell[r["group"]] = cell.get(r["group"], 0) + 1
    split = {}
    for cell, groups in by_cell.items():
        total = sum(groups.values())
        shares = SIDES
        if cell in UNSEEN_SOURCES:
            shares = (("test", 1.0),)
        have = {side: 0 for side, _ in shares}
        order = sorted(groups, key=lambda g: hashlib.sha1(
            ("zq-split-v2:%s:%s:%s" % (cell[0], cell[1], g)).encode()).hexdigest())
        for g in order:
            side = max(shares, key=lambda s: s[1] * total - have[s[0]])[0]
            have[side] += groups[g]
            if side == "train" and cell[0] == "background" and int(hashlib.sha1(
                    ("zq-val-bg:%s:%s" % (cell[1], g)).encode()).hexdigest()[:8], 16) < \
                    BACKGROUND_TO_VAL * 2 ** 32:
                side = "val"
            split[cell + (g,)] = side
    for r in rows:
        r["split"] = split[(r["class"], r["source_name"], r["group"])]


def load(corpus_dir):
    rows = []
    with open(os.path.join(corpus_dir, "manifest.tsv"), encoding="utf-8") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            r["source_name"] = source_name(r["file"])
            r["group"] = "%s:%s" % (r["source_name"], recording_group(r["source_name"], r["path"]))
            r["label"] = sources.ALL_CLASSES.index(r["class"])
            # "CC0 ... / BigSoundBank royalty-free" covers files under both terms
            # without telling which is which: not counted as permissive.
            r["permissive"] = is_permissive(r["licence"])
            r["cache_key"] = hashlib.sha1(r["file"].encode()).hexdigest()[:16]
            rows.append(r)
    assign_splits(rows)
    return rows


def pcm_path(row):
    return os.path.join(PCM, row["cache_key"] + ".s16")


def _decode(args):
    src, dst = args
    tmp = dst + ".tmp"
    # -D: no dither, so decoding is deterministic.
    result = subprocess.run(["sox", "-q", "-D", src, "-t", "raw", "-e", "signed-integer", "-b",
                             "16", "-c", "1", "-r", str(RATE), tmp, "trim", "0", str(MAX_SECONDS)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        return src
    os.replace(tmp, dst)
    return None


def decode_all(corpus_dir, rows, jobs):
    os.makedirs(PCM, exist_ok=True)
    todo = [(os.path.join(corpus_dir, r["file"]), pcm_path(r)) for r in rows
            if not os.path.exists(pcm_path(r))]
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for i, bad in enumerate(pool.map(_decode, todo)):
            if bad:
                failed.append(bad)
            if (i + 1) % 2000 == 0:
                print("corpus: decoded %d/%d" % (i + 1, len(todo)), flush=True)
    return failed


def load_pcm(row):
    audio = np.fromfile(pcm_path(row), dtype=np.int16)
    return audio.astype(np.float32) / 32768.0


def usable(rows):
    """Rows whose decoded audio exists and is not silent."""
    out = []
    for r in rows:
        path = pcm_path(r)
        if not os.path.exists(path) or os.path.getsize(path) < 2 * RATE // 10:
            continue
        out.append(r)
    return out


def corpus_rows(corpus_dir, permissive_only):
    """Corpus clips usable for training and evaluation. Clips the source
    labels background but that are single spoken words (the glass-break
    set's "unknown" keyword clips) are left out: they are speech."""
    rows = usable(load(corpus_dir))
    rows = [r for r in rows if not (r["label"] == 0 and "nohash" in r["path"])]
    if permissive_only:
        rows = [r for r in rows if r["permissive"]]
    for r in rows:
        r["origin"] = r["source_name"]
    return rows


def debian_rows(permissive_only):
    """Recordings from Debian packages (model/manifest.tsv), re-split into
    three sides by their recording group."""
    path = os.path.join(HERE, "manifest.tsv")
    if not os.path.exists(path):
        return []
    rows = []
    with open(path, encoding="utf-8") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            if not os.path.exists(os.path.join(CACHE, "pcm", r["cache_key"] + ".s16")):
                continue
            r["label"] = sources.ALL_CLASSES.index(r["class"])
            r["source_name"] = "debian"
            r["origin"] = "debian"
            r["permissive"] = is_permissive(r["licence"])
            rows.append(r)
    assign_splits(rows)
    if permissive_only:
        rows = [r for r in rows if r["permissive"]]
    return rows


def heard_in_background():
    """Background recordings in which YAMNet hears one of our classes (talk
    in the dog-walk and glass-break sets' negatives, mostly): {file: class}.
    teacher.py --scan writes the list; without it nothing is left out."""
    if not os.path.exists(HEARD):
        return {}
    with open(HEARD, encoding="utf-8") as f:
        return {r["file"]: r["heard"] for r in csv.DictReader(f, delimiter="\t")}


def all_rows(corpus_dir, permissive_only):
    """Every recording the recipe uses: corpus and Debian rows, without the
    background recordings that hold an event of our classes (as background
    they would teach the network to ignore that class, and as held-out
    background they would count its detections as false alarms)."""
    heard = heard_in_background()
    rows = corpus_rows(corpus_dir, permissive_only) + debian_rows(permissive_only)
    return [r for r in rows if not (r["label"] == 0 and r["file"] in heard)]


def swap_background(rows):
    """The second fold of background: copies of rows in which the background
    recordings of the training and validation sides trade places (the
    held-out side keeps its own). A network trained on this fold has not
    heard the training side's background, so together with the bundled
    network every non-held-out hour of background is scored by a network
    that never trained on it."""
    trade = {"train": "val", "val": "train"}
    out = []
    for r in rows:
        if r["label"] == 0 and r["split"] in trade:
            r = dict(r, split=trade[r["split"]])
        out.append(r)
    return out


def pool_background(rows):
    """Copies of rows in which the validation side's background recordings
    join the training side's (the held-out side keeps its own): the training
    set of a network that hears every hour of background outside the
    held-out side, so that only cross-validation can measure its false
    alarms there."""
    return [dict(r, split="train") if r["label"] == 0 and r["split"] == "val" else r
            for r in rows]


def load_audio(row):
    if row["origin"] == "debian":
        audio = np.fromfile(os.path.join(CACHE, "pcm", row["cache_key"] + ".s16"), dtype=np.int16)
        return audio.astype(np.float32) / 32768.0
    return load_pcm(row)


def write_committed(rows):
    fields = ["file", "class", "source", "path", "licence", "seconds", "group", "split"]
    with open(COMMITTED, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(fields)
        for r in sorted(rows, key=lambda r: r["file"]):
            w.writerow([r[k] for k in fields])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=DEFAULT_CORPUS)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    rows = load(args.corpus)
    failed = decode_all(args.corpus, rows, args.jobs)
    for path in failed:
        print("corpus: cannot decode %s" % path, file=sys.stderr)
    write_committed(rows)
    counts = {}
    for r in rows:
        key = (r["class"], r["split"])
        counts[key] = counts.get(key, 0) + 1
    for name in sources.ALL_CLASSES:
        print("%-16s train %5d  val %5d  test %5d" % (
            name, counts.get((name, "train"), 0), counts.get((name, "val"), 0),
            counts.get((name, "test"), 0)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
