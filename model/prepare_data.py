#!/usr/bin/python3
"""Gathers the real recordings: fetches the Debian packages named in
sources.py, unpacks them, selects files by the rules, decodes them to 16 kHz
mono 16-bit PCM, assigns each recording group to the training, validation or
held-out side as the training recipe splits them (corpus.assign_splits, the
rule of the corpus), and writes manifest.tsv (package, file, class, licence,
group, split).

Everything downloaded or decoded lives under model/.cache (git-ignored).
"""
import hashlib
import os
import re
import subprocess
import sys

import numpy as np

import corpus
import sources

HERE, CACHE, RATE = corpus.HERE, corpus.CACHE, corpus.RATE
DEBS = os.path.join(CACHE, "debs")
UNPACKED = os.path.join(CACHE, "x")
PCM = os.path.join(CACHE, "pcm")
MANIFEST = os.path.join(HERE, "manifest.tsv")
# Long recordings (music, ambience) are cut to this many seconds.
MAX_SECONDS = 60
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
    # The sides dataset.py trains and evaluates on: the corpus's rule over
    # (class, source, recording group), every Debian file being of source
    # "debian".
    split_rows = [{"class": sources.ALL_CLASSES[l], "source_name": "debian", "group": g}
                  for _, _, l, _, g, _, _ in out]
    corpus.assign_splits(split_rows)
    out = [(p, r, sources.ALL_CLASSES[l], lic, g, sr["split"], k, sec)
           for (p, r, l, lic, g, k, sec), sr in zip(out, split_rows)]
    with open(MANIFEST, "w", encoding="utf-8") as f:
        f.write("package\tfile\tclass\tlicence\tgroup\tsplit\tcache_key\tseconds\n")
        for row in out:
            f.write("\t".join(row) + "\n")
    counts = {}
    for row in out:
        counts[(row[2], row[5])] = counts.get((row[2], row[5]), 0) + 1
    for name in sources.ALL_CLASSES:
        print("%-16s train %4d  val %4d  test %4d" % (
            name, counts.get((name, "train"), 0), counts.get((name, "val"), 0),
            counts.get((name, "test"), 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
