#!/usr/bin/python3
"""Rebuilds the real-recording corpus folder from clones of the public
repositories it was taken from, for users without a ready-made copy.

  assemble_corpus.py --print-clones            # the git commands to fetch the sources
  assemble_corpus.py --clones DIR --out CORPUS # convert every listed file

model/corpus_manifest.tsv lists every file: its name in the corpus, its
class, the source repository (`github:owner/name`, `@commit` where a fixed
commit is needed), the path inside it and its licence. A clone of
github:owner/name is expected at DIR/owner/name. Each file is converted with
sox to 16000 Hz mono Ogg Vorbis (quality 4) at the corpus name, and
CORPUS/manifest.tsv is written in the corpus's own format (file, class,
source, path, licence, seconds), ready for `model/train.sh CORPUS`.
Files missing from a clone are listed and skipped.
"""
import argparse
import csv
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "corpus_manifest.tsv")


def repository(source):
    """("owner/name", commit or None) of a source column."""
    m = re.match(r"github:([\w.-]+/[\w.-]+)(?:@([0-9a-f]{7,40}))?", source)
    if not m:
        raise ValueError("unknown source: %s" % source)
    return m.group(1), m.group(2)


def load():
    with open(MANIFEST, encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def print_clones(rows):
    repos = sorted({repository(r["source"]) for r in rows}, key=lambda x: x[0])
    for name, commit in repos:
        print("git clone https://github.com/%s.git %s" % (name, name))
        if commit:
            print("git -C %s checkout %s" % (name, commit))


def seconds_of(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def assemble(rows, clones, out_dir):
    missing = []
    written = []
    for r in rows:
        name, _ = repository(r["source"])
        src = os.path.join(clones, name, r["path"])
        dst = os.path.join(out_dir, r["file"])
        if not os.path.exists(src):
            missing.append(src)
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if not os.path.exists(dst):
            subprocess.run(["sox", "-q", "-D", src, "-C", "4", "-c", "1", "-r", "16000", dst],
                           check=True)
        written.append(dict(r, seconds="%.2f" % seconds_of(dst)))
    fields = ["file", "class", "source", "path", "licence", "seconds"]
    with open(os.path.join(out_dir, "manifest.tsv"), "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(fields)
        for r in written:
            w.writerow([r[k] for k in fields])
    for path in missing:
        print("missing: %s" % path, file=sys.stderr)
    print("%d files written, %d missing" % (len(written), len(missing)))
    return 0 if written else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--print-clones", action="store_true")
    parser.add_argument("--clones", help="folder holding owner/name clones")
    parser.add_argument("--out", help="corpus folder to write")
    args = parser.parse_args()
    rows = load()
    if args.print_clones:
        print_clones(rows)
        return 0
    if not args.clones or not args.out:
        parser.error("--clones and --out are needed (or --print-clones)")
    return assemble(rows, args.clones, args.out)


if __name__ == "__main__":
    sys.exit(main())
