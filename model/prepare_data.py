#!/usr/bin/python3
"""Gathers the real recordings: fetches the Debian packages named in
sources.py, unpacks them, selects files by the rules, decodes them to 16 kHz
mono 16-bit PCM, assigns each recording group to the training or held-out
side, and writes manifest.tsv (package, file, class, licence, group, split).

Everything downloaded or decoded lives under model/.cache (git-ignored).
"""
import hashlib
import os
import re
import subprocess
import sys

import numpy as np

import sources

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
DEBS = os.path.join(CACHE, "debs")
UNPACKED = os.path.join(CACHE, "x")
PCM = os.path.join(CACHE, "pcm")
MANIFEST = os.path.join(HERE, "manifest.tsv")
RATE = 16000
# Long recordings (music, ambience) are cut to this many seconds.
MAX_SECONDS = 60
# Share of each class's groups held out for evaluation.
HELD_OUT_SHARE = 0.25
AUDIO_EXT = (".wav", ".ogg", ".flac")


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def fetch_packages():
    os.makedirs(DEBS, exist_ok=True)
    have = {f.split("_")[0] for f in os.listdir(DEBS) if f.endswith(".deb")}
    missing = [p for p in sources.PACKAGES if p not in have]
    if missing:
        run(["apt-get", "download"] + missing, cwd=DEBS)
    for deb in sorted(os.listdir(DEBS)):
        if not deb.endswith(".deb"):
            continue
        package = deb.split("_")[0]
        target = os.path.join(UNPACKED, package)
        if not os.path.isdir(target):
            os.makedirs(target)
            run(["dpkg-deb", "-x", os.path.join(DEBS, deb), target])


def licence_of(package):
    path = os.path.join(UNPACKED, package, "usr/share/doc", package, "copyright")
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return "unknown"
    names = []
    for line in text.splitlines():
        m = re.match(r"^License:\s*(\S.*)$", line)
        if m and m.group(1).strip() not in names:
            names.append(m.group(1).strip())
    return " / ".join(names[:4]) if names else "see copyright file"


def decode(path, out_path):
    """Decodes to raw s16 mono 16 kHz; False when sox cannot read the file."""
    try:
        # -D: no dither, whose noise sox would draw afresh on every run.
        run(["sox", "-q", "-D", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
             "-r", str(RATE), out_path, "trim", "0", str(MAX_SECONDS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return False
    return os.path.getsize(out_path) >= 2 * RATE // 10


def split_of(group, label):
    """Deterministic held-out choice from the group name alone."""
    digest = hashlib.sha1(("zq-split:%d:%s" % (label, group)).encode()).digest()
    return "test" if digest[0] / 256.0 < HELD_OUT_SHARE else "train"


def select_files():
    rows = []
    seen_files = set()
    for package, pattern, label, grouping in sources.RULES:
        root = os.path.join(UNPACKED, package)
        regex = re.compile(pattern)
        matches = []
        for dirpath, _, files in os.walk(root):
            for name in files:
                if not name.lower().endswith(AUDIO_EXT):
                    continue
                full = os.path.join(dirpath, name)
                rel = "/" + os.path.relpath(full, root)
                if regex.search(rel):
                    matches.append(rel)
        per_group = {}
        for rel in sorted(matches):
            if grouping == "file":
                group = "%s:%s" % (package, rel)
            else:
                m = re.search(grouping[len("lang:"):], rel)
                group = "%s:lang=%s" % (package, m.group(1) if m else "?")
                if per_group.get(group, 0) >= sources.SPEECH_FILES_PER_GROUP:
                    continue
            per_group[group] = per_group.get(group, 0) + 1
            if (package, rel) in seen_files:
                continue
            seen_files.add((package, rel))
            rows.append((package, rel, label, group))
    return rows


def balance_splits(rows):
    """Every class gets at least one held-out and one training group."""
    groups = {}
    for package, rel, label, group in rows:
        groups.setdefault(label, []).append(group)
    split = {}
    for label, names in groups.items():
        unique = sorted(set(names))
        for g in unique:
            split[(label, g)] = split_of(g, label)
        sides = [split[(label, g)] for g in unique]
        if len(unique) >= 2 and "test" not in sides:
            split[(label, unique[-1])] = "test"
        if len(unique) >= 2 and "train" not in sides:
            split[(label, unique[0])] = "train"
    return split


def main():
    fetch_packages()
    os.makedirs(PCM, exist_ok=True)
    rows = select_files()
    licences = {}
    seen_audio = {}
    out = []
    for package, rel, label, group in rows:
        key = hashlib.sha1(("%s%s" % (package, rel)).encode()).hexdigest()[:16]
        pcm_path = os.path.join(PCM, key + ".s16")
        if not os.path.exists(pcm_path):
            if not decode(os.path.join(UNPACKED, package) + rel, pcm_path):
                if os.path.exists(pcm_path):
                    os.remove(pcm_path)
                print("skipped (undecodable or too short): %s %s" % (package, rel))
                continue
        audio = np.fromfile(pcm_path, dtype=np.int16)
        if np.abs(audio.astype(np.int32)).max() < 200:
            print("skipped (silent): %s %s" % (package, rel))
            continue
        digest = hashlib.sha1(audio.tobytes()).hexdigest()
        if digest in seen_audio:
            print("skipped (duplicate of %s): %s %s" % (seen_audio[digest], package, rel))
            continue
        seen_audio[digest] = "%s %s" % (package, rel)
        if package not in licences:
            licences[package] = licence_of(package)
        out.append((package, rel, label, licences[package], group, key,
                    "%.2f" % (len(audio) / RATE)))
    split = balance_splits([(p, r, l, g) for p, r, l, _, g, _, _ in out])
    out = [(p, r, sources.CLASSES[l], lic, g, split[(l, g)], k, sec)
           for p, r, l, lic, g, k, sec in out]
    with open(MANIFEST, "w", encoding="utf-8") as f:
        f.write("package\tfile\tclass\tlicence\tgroup\tsplit\tcache_key\tseconds\n")
        for row in out:
            f.write("\t".join(row) + "\n")
    counts = {}
    for row in out:
        counts[(row[2], row[5])] = counts.get((row[2], row[5]), 0) + 1
    for name in sources.CLASSES:
        print("%-16s train %4d  test %4d" % (name, counts.get((name, "train"), 0),
                                              counts.get((name, "test"), 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
