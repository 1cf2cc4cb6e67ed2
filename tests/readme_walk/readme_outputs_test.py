#!/usr/bin/python3
"""readme_outputs.py finds a shown output that is not what the command
prints, names where, leaves the README alone unless asked, and with --update
writes what the command prints; a README whose outputs match passes."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
README = """# A readme

<!-- readme-walk: output -->
```
$ echo one; echo two >&2
%s
$ echo a \\
  b
a b
```
"""


def check(source, *extra):
    return subprocess.run([sys.executable, os.path.join(HERE, "readme_outputs.py"), "--source", source,
                           "--build", source] + list(extra), capture_output=True, text=True, timeout=120)


def main():
    with tempfile.TemporaryDirectory() as source:
        path = os.path.join(source, "README.md")
        with open(path, "w") as f:
            f.write(README % "one\nthree")
        stale = check(source)
        assert stale.returncode == 1, stale.stdout + stale.stderr
        assert "README line 4 (output) differs" in stale.stdout and "-three" in stale.stdout and "+two" in stale.stdout, \
            stale.stdout
        assert open(path).read() == README % "one\nthree", "the README changed without --update"
        updated = check(source, "--update")
        assert updated.returncode == 0, updated.stdout + updated.stderr
        assert open(path).read() == README % "one\ntwo", open(path).read()
        fresh = check(source)
        assert fresh.returncode == 0 and "all 1 marked parts" in fresh.stdout, fresh.stdout + fresh.stderr
    print("readme_outputs: a stale output is found and rewritten; a current one passes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
