#!/usr/bin/python3
"""The README's shown outputs, produced by the build and compared: so that no
output, number or table the README shows can drift from what the tools print
(a retrained model changes them; this says where, and --update rewrites them).

Two kinds of marked text:

    <!-- readme-walk: output -->
    ```
    $ zq-detect --format text data/sample/zq_sample.wav
    ...the exact output, standard error and standard output as they interleave
    ```
A fenced block of commands (lines starting "$ ", a trailing backslash
continues one) each followed by its output. Each command runs in bash from
the source folder with the build's bin/ first on PATH; its output must be
the block's lines that follow it.

    <!-- readme-walk: demo -->
    ...text this module writes...
    <!-- readme-walk: end -->
What the bundled recordings show today: for every sound placed in them
(data/sample/README.md's table for the street scene, scripts/make-sample.sh's
placements for the demo recording), what zq-detect reports and the scores
its analyses gave, under the thresholds in use.

usage: readme_outputs.py --source DIR --build DIR [--update]
Exit status 0 when the README matches (or was updated), 1 when it differs."""

import argparse
import difflib
import json
import os
import re
import subprocess
import sys

OUTPUT_MARKER = re.compile(r"^<!--\s*readme-walk:\s*output\s*-->\s*$")
GENERATED_MARKER = re.compile(r"^<!--\s*readme-walk:\s*(demo)\s*-->\s*$")
END_MARKER = re.compile(r"^<!--\s*readme-walk:\s*end\s*-->\s*$")
RECORDINGS = ("data/sample/zq_sample.wav", "data/sample/zq_street_scene.wav")


def spans(lines):
    """(kind, first line, end line) of each marked span, lines[first:end]
    being what is compared (a block's body, or the generated text)."""
    found = []
    i = 0
    while i < len(lines):
        if OUTPUT_MARKER.match(lines[i]):
            if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
                sys.exit("README line %d: an output marker must be followed by a fenced block" % (i + 1))
            j = i + 2
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if j == len(lines):
                sys.exit("README line %d: the output block is not closed" % (i + 2))
            found.append(("output", i + 2, j))
            i = j
        elif GENERATED_MARKER.match(lines[i]):
            j = i + 1
            while j < len(lines) and not END_MARKER.match(lines[j]):
                j += 1
            if j == len(lines):
                sys.exit("README line %d: the generated text has no end marker" % (i + 1))
            found.append((GENERATED_MARKER.match(lines[i]).group(1), i + 1, j))
            i = j
        i += 1
    return found


def commands(body, line):
    """The commands of an output block, each with the continuation lines."""
    result = []
    i = 0
    while i < len(body):
        if not body[i].startswith("$ "):
            if not result:
                sys.exit("README line %d: an output block must start with a '$ ' command" % (line + i + 1))
            i += 1
            continue
        command = [body[i][2:]]
        while command[-1].endswith("\\") and i + 1 < len(body):
            i += 1
            command.append(body[i])
        result.append("\n".join(command))
        i += 1
    return result


def run(command, source, build):
    env = dict(os.environ, PATH=os.path.join(build, "bin") + os.pathsep + os.environ.get("PATH", ""),
               LC_ALL="C.UTF-8")
    for name in ("GST_PLUGIN_PATH", "ZQ_AUDIO_LIBRARY_DIR", "PYTHONPATH"):
        env.pop(name, None)
    done = subprocess.run(["bash", "-c", "set -o pipefail\n" + command], cwd=source, env=env, timeout=900,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.stdout.splitlines()


def output_block(body, line, source, build):
    """The block as the build prints it."""
    produced = []
    for command in commands(body, line):
        produced += ["$ " + c if k == 0 else c for k, c in enumerate(command.split("\n"))]
        produced += run(command, source, build)
    return produced


# The demo ----------------------------------------------------------------

def street_scene_placements(source):
    """(start seconds, class) of each sound data/sample/README.md places in the street scene."""
    placed = []
    with open(os.path.join(source, "data/sample/README.md"), encoding="utf-8") as f:
        for row in f:
            cells = [c.strip() for c in row.strip().strip("|").split("|")]
            if len(cells) >= 3 and re.fullmatch(r"[0-9]+(\.[0-9]+)?", cells[0]):
                placed.append((float(cells[0]), cells[1]))
    return placed


def sample_placements(source):
    """(start seconds, class) of each sound scripts/make-sample.sh mixes into the demo recording."""
    with open(os.path.join(source, "scripts/make-sample.sh"), encoding="utf-8") as f:
        text = f.read()
    return [(float(at), name) for name, at in re.findall(r"\$work/(\w+)\.wav -p pad ([0-9.]+)", text)]


def detect(recording, source, build):
    """zq-detect's analyses and incidents for a recording, the labels and thresholds in use."""
    done = subprocess.run([os.path.join(build, "bin", "zq-detect"), "--scores", "--format", "jsonl", recording],
                          cwd=source, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        sys.exit("zq-detect failed on %s: %s" % (recording, done.stderr))
    using = re.search(r"using the model's recommended thresholds (\S+)", done.stderr)
    if not using:
        sys.exit("zq-detect did not say which thresholds it used: %s" % done.stderr)
    thresholds = {}
    for item in using.group(1).split(","):
        label, value = item.split("=")
        thresholds[label] = float(value)
    records = [json.loads(line) for line in done.stdout.splitlines()]
    return records, list(thresholds), thresholds


def demo_text(source, build):
    rows = ["| Recording | At (s) | Placed sound | zq-detect reports | Best score of its class | Top class heard |",
            "|---|---|---|---|---|---|"]
    counts = {"class": 0, "other": 0, "loud": 0, "nothing": 0}
    everyday = {"reported": 0, "placed": 0}
    for recording, placements in ((RECORDINGS[0], sample_placements(source)),
                                  (RECORDINGS[1], street_scene_placements(source))):
        records, labels, thresholds = detect(recording, source, build)
        length = max([r["end"] for r in records] + [t for t, _ in placements]) + 1
        for k, (at, sound) in enumerate(placements):
            until = placements[k + 1][0] if k + 1 < len(placements) else length
            # A sound's analyses start at or after its onset (a frame's worth
            # of slack) and before the next sound's; its incidents are those
            # that overlap that stretch (one incident can cover several sounds).
            analyses = [r for r in records if r["record"] == "analysis" and not r["failed"]
                        and at - 0.05 <= r["start"] < until - 0.05]
            incidents = [r for r in records if r["record"] == "incident"
                         and r["start"] < until - 0.05 and r["end"] > at + 0.05]
            reports = ", ".join(
                "%s %.2f-%.2f s%s" % (i["label"] if i["kind"] == "classified" else "loud", i["start"], i["end"],
                                      " (%.3f)" % i["peak_confidence"] if i["kind"] == "classified" else "")
                for i in incidents) or "nothing"
            if sound in labels:
                index = labels.index(sound) + 1
                best = max((a["scores"][index] for a in analyses), default=None)
                best_text = "not analysed" if best is None else "%.3f (threshold %.2f)" % (best, thresholds[sound])
                found = [i for i in incidents if i["kind"] == "classified"]
                if any(i["label"] == sound for i in found):
                    counts["class"] += 1
                elif found:
                    counts["other"] += 1
                elif incidents:
                    counts["loud"] += 1
                else:
                    counts["nothing"] += 1
            else:
                best_text = "—"
                everyday["placed"] += 1
                everyday["reported"] += bool(incidents)
            top = max(analyses, key=lambda a: a["top_probability"], default=None)
            top_text = "—" if top is None else "%s %.3f" % (
                top["top_label"], top["top_probability"])
            rows.append("| `%s` | %.1f | %s | %s | %s | %s |" % (os.path.basename(recording), at,
                                                                  sound if sound in labels else "everyday sound",
                                                                  reports, best_text, top_text))
    placed = sum(counts.values())
    summary = ("Of the %d sounds of the model's classes placed in the two recordings, zq-detect reports %d as "
               "their class, %d as another class, %d only as loud sounds and %d not at all; of the %d everyday "
               "sounds it reports %d." % (placed, counts["class"], counts["other"], counts["loud"],
                                          counts["nothing"], everyday["placed"], everyday["reported"]))
    return [summary, ""] + rows


def produce(kind, body, line, source, build):
    if kind == "output":
        return output_block(body, line, source, build)
    return [""] + demo_text(source, build) + [""]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True, help="the checkout whose README.md is checked")
    p.add_argument("--build", required=True, help="its build folder (bin/zq-detect, share/)")
    p.add_argument("--update", action="store_true", help="rewrite the README's marked text from the build")
    a = p.parse_args()
    source, build = os.path.abspath(a.source), os.path.abspath(a.build)
    path = os.path.join(source, "README.md")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    marked = spans(lines)
    if not marked:
        sys.exit("readme-outputs: the README marks no output")
    differ = 0
    # From the end, so that replacing one span leaves the others' line numbers.
    for kind, first, end in reversed(marked):
        body = lines[first:end]
        produced = produce(kind, body, first, source, build)
        if produced != body:
            differ += 1
            print("README line %d (%s) differs from what the build gives:" % (first, kind))
            sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in body], [l + "\n" for l in produced],
                                                       "README.md", "the build", n=1))
            lines[first:end] = produced
        else:
            print("README line %d (%s): as the build gives it" % (first, kind))
    if differ and a.update:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print("readme-outputs: %d of %d marked parts rewritten from the build" % (differ, len(marked)))
        return 0
    if differ:
        print("readme-outputs: %d of %d marked parts differ; after checking the new figures against the text "
              "around them, run: %s --source %s --build %s --update" % (differ, len(marked), sys.argv[0], source,
                                                                         build))
        return 1
    print("readme-outputs: all %d marked parts are what the build gives" % len(marked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
