"""The bundled street scene (data/sample/zq_street_scene.wav) is made of
held-out recordings only: every recording its README lists is on the test
side today, and the scene script's picks follow the split (a recording
moved to the training side leaves the scene, or stops the build when
nothing held out replaces it)."""
import csv
import hashlib
import os
import re

import pytest

import make_sample_scene as scene

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "data", "sample")


def test_every_recording_in_the_committed_scene_is_held_out():
    # With the corpus beside the checkout its split is recomputed as the
    # recipe does; without it (a fresh clone) the committed manifest's split
    # stands in. Checks the committed README's table, so that a re-split that
    # moves one of the scene's recordings to the training side is caught
    # even when nobody rebuilds the scene.
    with open(os.path.join(SAMPLE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    listed = re.findall(r"^\| [^|]+ \| \w+ \| `([^`]+)` \|", readme, re.MULTILINE)
    assert len(listed) == len(scene.SCENE) + 1, listed
    rows = {r["file"]: r for r in scene.recordings(scene.corpus.DEFAULT_CORPUS)}
    for name in listed:
        assert name in rows, name
        assert scene.held_out(rows[name]), rows[name]
        assert scene.corpus.is_permissive(rows[name]["licence"]), rows[name]
    with open(os.path.join(SAMPLE, "zq_street_scene.wav"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert "(sha256 %s)" % digest in readme, "data/sample/README.md describes another WAV"


def _picks():
    background, events = scene.choose("/nonexistent")
    return [background] + [row for _, _, row, _ in events]


def _moved_to_training(tmp_path, monkeypatch, manifest, wanted):
    """Copies `manifest` (an attribute of the script naming a committed TSV)
    with the rows `wanted` selects put on the training side."""
    with open(getattr(scene, manifest), encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    moved = 0
    for r in rows:
        if wanted(r):
            r["split"] = "train"
            moved += 1
    assert moved, "no row selected"
    path = tmp_path / os.path.basename(getattr(scene, manifest))
    with open(path, "w", encoding="utf-8", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]), delimiter="\t", lineterminator="\n")
        w.writeheader()
        w.writerows(rows)
    monkeypatch.setattr(scene, manifest, str(path))


def _first_pick(name, source=None):
    return next(r for r in _picks() if r["class"] == name and source in (None, r["source"]))


@pytest.mark.parametrize("manifest, name, source, replaced", [
    ("CORPUS_MANIFEST", "speech", "fsdd", True),       # another held-out digit takes its place
    ("CORPUS_MANIFEST", "background", "berlin_noise", True),  # the source is held out whole
    ("DEBIAN_MANIFEST", "bang", "debian:netpanzer-data", False),  # both held-out ones in use
    ("DEBIAN_MANIFEST", "background", "debian:minetest-data", False),  # the one footstep
])
def test_a_recording_moved_to_training_leaves_the_scene(tmp_path, monkeypatch, manifest, name, source,
                                                        replaced):
    before = _first_pick(name, source)
    key = "file" if manifest == "CORPUS_MANIFEST" else "package"
    _moved_to_training(tmp_path, monkeypatch, manifest, lambda r: (
        r["file"] == before["file"] if key == "file" else "%s:%s" % (r["package"], r["file"]) == before["file"]))
    if replaced:
        assert before["file"] not in [r["file"] for r in _picks()]
    else:
        with pytest.raises(SystemExit, match="no unused held-out recording of %s from %s" % (name, source)):
            _picks()


def test_a_pick_not_held_out_stops_the_build():
    row = dict(_first_pick("speech"), trained="train")
    with pytest.raises(SystemExit, match="not held out.*" + row["file"]):
        scene.check_held_out([row])
