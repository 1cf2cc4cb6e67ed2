#!/usr/bin/python3
"""Follows the README from a fresh clone: runs, in order, the fenced blocks
the README marks for it, in a throwaway clone of the repository with its own
build folder, so that the README's commands cannot drift from what works.

A block is run when the line before its opening fence is
    <!-- readme-walk -->          the whole block
    <!-- readme-walk: first -->   only its first command (e.g. the main job, not the test command)
sh blocks run in bash (set -euo pipefail) from the clone's root; python
blocks run with /usr/bin/python3 and PYTHONPATH=DIR/python. The word DIR
(the README's install prefix) becomes a folder of the walk's own. Then the
outputs the README shows (readme-walk: output blocks, the demo table) are
produced by the clone's build and compared (readme_outputs.py).

usage: readme_walk.py --source REPO --work FOLDER
The clone is of REPO's committed HEAD. The exit status is 77 (skipped) when
REPO is not a git checkout."""

import argparse
import os
import re
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*readme-walk(?::\s*(\w+))?\s*-->\s*$")
FENCE = re.compile(r"^```(\w*)\s*$")
# Markers of what the README shows as produced by the build, compared by readme_outputs.py.
SHOWN_OUTPUTS = ("output", "demo", "end")


def marked_blocks(readme_text):
    """(language, text, mode, line number) of each marked fenced block."""
    lines = readme_text.splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        if marker and marker.group(1) in SHOWN_OUTPUTS:
            i += 1  # readme_outputs.py's
            continue
        if marker and i + 1 < len(lines) and FENCE.match(lines[i + 1]):
            language = FENCE.match(lines[i + 1]).group(1) or "sh"
            body = []
            j = i + 2
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
            if j == len(lines):
                sys.exit("README line %d: the marked block is not closed" % (i + 2))
            blocks.append((language, "\n".join(body) + "\n", marker.group(1) or "all", i + 2))
            i = j
        elif marker:
            sys.exit("README line %d: a readme-walk marker must be followed by a fenced block" % (i + 1))
        i += 1
    return blocks


def first_command(text):
    """The block's first command, with its continuation lines."""
    command = []
    for line in text.splitlines():
        if not command and (not line.strip() or line.lstrip().startswith("#")):
            continue
        command.append(line)
        if not line.rstrip().endswith("\\"):
            break
    return "\n".join(command) + "\n"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    if subprocess.run(["git", "-C", a.source, "rev-parse", "--git-dir"], capture_output=True).returncode != 0:
        print("readme-walk: %s is not a git checkout; skipped" % a.source)
        return 77
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    clone = os.path.join(a.work, "clone")
    prefix = os.path.join(a.work, "prefix")
    subprocess.run(["git", "clone", "--quiet", a.source, clone], check=True)
    # The pinned npm archives the source checkout already fetched and
    # verified: the clone's install-deps.sh finds them and downloads nothing.
    third_party = os.path.join(a.source, "third_party")
    if os.path.isdir(third_party) and not os.path.exists(os.path.join(clone, "third_party")):
        os.symlink(os.path.realpath(third_party), os.path.join(clone, "third_party"))

    with open(os.path.join(clone, "README.md"), encoding="utf-8") as f:
        blocks = marked_blocks(f.read())
    if not blocks:
        sys.exit("readme-walk: the README marks no block to run")
    env = dict(os.environ, GST_REGISTRY=os.path.join(a.work, "gst-registry.bin"), PYTHONDONTWRITEBYTECODE="1")
    for name in ("GST_PLUGIN_PATH", "ZQ_AUDIO_LIBRARY_DIR", "PYTHONPATH", "BUILD_DIR"):
        env.pop(name, None)
    for language, text, mode, line in blocks:
        if mode == "first":
            text = first_command(text)
        elif mode != "all":
            sys.exit("README line %d: unknown readme-walk mode '%s'" % (line - 1, mode))
        text = re.sub(r"\bDIR\b", prefix, text)
        print("=== README line %d (%s) ===\n%s" % (line, language, text), flush=True)
        if language in ("sh", "bash", "shell"):
            command = ["bash", "-c", "set -euo pipefail\n" + text]
            block_env = env
        elif language == "python":
            command = ["/usr/bin/python3", "-c", text]
            block_env = dict(env, PYTHONPATH=os.path.join(prefix, "python"))
        else:
            sys.exit("README line %d: cannot run a '%s' block" % (line, language))
        try:
            run = subprocess.run(command, cwd=clone, env=block_env, timeout=1800)
        except subprocess.TimeoutExpired:
            sys.exit("FAILED: the block at README line %d did not end within 30 minutes" % line)
        if run.returncode != 0:
            sys.exit("FAILED: the block at README line %d exited with %d" % (line, run.returncode))
    print("=== the outputs the README shows, from the clone's build ===", flush=True)
    compared = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "readme_outputs.py"),
                               "--source", clone, "--build", os.path.join(clone, "build")], env=env, timeout=1800)
    if compared.returncode != 0:
        sys.exit("FAILED: the README shows outputs the build does not give (see above)")
    print("readme-walk: %d blocks ran as written, and the outputs shown are the build's" % len(blocks))
    shutil.rmtree(a.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
