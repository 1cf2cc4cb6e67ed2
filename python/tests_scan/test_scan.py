"""The archive scan on a local process pool: pieces of a recording give the
whole recording's incidents, results equal zq-detect's, a rerun skips what
is done and redoes what changed, a bad file is an error row."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import zq_audio
from conftest import FRAME, RATE, SAMPLE, recording, write_wav
from zq_audio.scan import scan
from zq_audio.scan._chunk import calibration_frames, detect_chunk, stitch
from zq_audio.scan._results import read_result
from zq_audio.scan._worker import model_checksum, model_container, run_piece

BLOCK_SECONDS = calibration_frames() * FRAME / RATE  # 60 s: the smallest piece


def _task(path, **settings):
    st = os.stat(path)
    task = {"path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "rate": RATE, "frame_ms": 40,
            "model_folder": None, "thresholds": [0.5] * 7, "merge_gap": None, "start": 0, "next_start": None,
            "index": 0}
    task.update(settings)
    return task


def _in_pieces(path, piece_frames, **settings):
    frames = -(-os.path.getsize(path) // (2 * FRAME))
    starts = list(range(0, frames, piece_frames))
    return [detect_chunk(_task(path, start=a, next_start=starts[i + 1] if i + 1 < len(starts) else None, index=i,
                               **settings)) for i, a in enumerate(starts)]


# Sounds at the nominal piece starts (every 60 s) and around them, where a
# piece that simply started there would have another noise floor, countdown
# or open incident than the whole run.
AT_BOUNDARIES = tuple((60.0 * k + d, length, 9000) for k in range(1, 6)
                      for d, length in ((-0.5, 0.7), (-0.03, 0.1), (0.0, 0.04), (1.9, 0.4), (3.1, 0.2)))
# Pairs of sounds that one incident joins across 1.6 s of quiet (merge gap
# 2.5 s), just
# after the piece starts: a piece may only start where no incident is open.
# No class passes (thresholds 1), so both are loud and of one kind.
PAIRS_AFTER_BOUNDARIES = tuple((60.0 * k + d, 0.3, 15000) for k in range(1, 5) for d in (0.5, 2.4))

CASES = {
    # name: (recording arguments, piece frames, settings, pieces expected to own audio (at least))
    "sounds at the piece boundaries": (dict(seconds=330, seed=1, sounds=AT_BOUNDARIES), 1500, {}, 5),
    "sounds a merge gap apart after the boundaries": (dict(seconds=280, seed=8, sounds=PAIRS_AFTER_BOUNDARIES),
                                                      1500, {"thresholds": [1.0] * 7, "merge_gap": 2.5}, 4),
    "moving noise floor, busy": (dict(seconds=400, seed=2, background=(100, 900, 1800, 400), random_sounds=0.25),
                                 1500, {}, 5),
    "merge gap 0": (dict(seconds=400, seed=3, background=(100, 2500), random_sounds=0.3), 1500,
                    {"merge_gap": 0.0}, 5),
    "merge gap 2.5 s, larger pieces": (dict(seconds=500, seed=4, background=(600,), random_sounds=0.3), 4500,
                                       {"merge_gap": 2.5}, 2),
    "a sound longer than a piece": (dict(seconds=300, seed=5, sounds=((50.0, 140.0, 8000),) + AT_BOUNDARIES[:10]),
                                    1500, {}, 2),
    "hardly a quiet second": (dict(seconds=300, seed=6, background=(200,), random_sounds=3.0), 1500, {}, 1),
    "recording's end cuts a countdown": (dict(seconds=180.02, seed=7, sounds=((179.9, 0.2, 20000),)), 1500,
                                         {}, 2),
}


@pytest.mark.parametrize("name", list(CASES))
def test_pieces_give_exactly_the_whole_recordings_incidents(tmp_path, name):
    arguments, piece_frames, settings, owners = CASES[name]
    path = write_wav(tmp_path / "r.wav", recording(**arguments))
    whole = detect_chunk(_task(path, **settings))
    pieces = _in_pieces(path, piece_frames, **settings)
    incidents, analyses, end_of_input = stitch(pieces)
    assert whole["incidents"], "the recording should have incidents"
    assert incidents == whole["incidents"]
    assert (analyses, end_of_input) == (whole["analyses"], whole["end_of_input_analysis"])
    assert sum(1 for p in pieces if p["first"] is not None) >= owners
    if name == "recording's end cuts a countdown":
        assert whole["end_of_input_analysis"] and whole["incidents"][-1]["end_of_input"]


def test_pieces_that_do_not_join_are_refused():
    piece = {"index": 0, "first": 0, "stop": 100, "incidents": [], "analyses": 0, "end_of_input_analysis": False}
    with pytest.raises(Exception, match="starts at frame 120"):
        stitch([piece, dict(piece, index=1, first=120, stop=200)])


@pytest.mark.parametrize("change, words", [
    (lambda task: dict(task, model_sha256="0" * 64), "has another model"),
    (lambda task: dict(task, size=task["size"] + 1), "changed while the scan ran"),
    (lambda task: dict(task, mtime_ns=task["mtime_ns"] - 1), "changed while the scan ran"),
    (lambda task: dict(task, path=task["path"] + ".gone"), "No such file"),
])
def test_a_piece_that_cannot_be_analysed_is_an_error_not_an_exception(tmp_path, change, words):
    # Raised, Dask would run it again on every worker; returned, it is one error row.
    path = write_wav(tmp_path / "r.wav", recording(seconds=5, seed=1))
    task = dict(_task(path), model_sha256=model_checksum(None))
    assert "error" not in run_piece(task)
    outcome = run_piece(change(task))
    assert set(outcome) == {"index", "error"} and words in outcome["error"], outcome


def test_the_model_checked_is_the_engines_also_when_the_loader_found_the_library(tmp_path):
    # Found through LD_LIBRARY_PATH, the engine library is known to ctypes by
    # its bare name only; the model beside it must still be the one checked
    # (it was looked for relative to the current folder, and the scan failed).
    library_dir = os.environ.get("ZQ_AUDIO_LIBRARY_DIR")
    if not library_dir:
        pytest.skip("ZQ_AUDIO_LIBRARY_DIR (set by ctest) names no library folder")
    env = {k: v for k, v in os.environ.items() if k != "ZQ_AUDIO_LIBRARY_DIR"}
    env.update(LD_LIBRARY_PATH=library_dir, PYTHONPATH=os.path.dirname(os.path.dirname(zq_audio.__file__)))
    child = subprocess.run([sys.executable, "-c", "from zq_audio.scan._worker import model_container as m, "
                            "model_checksum as c; print(m(None)); print(c(None))"],
                           cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [model_container(None), model_checksum(None)]


@pytest.mark.parametrize("gap", [-1.0, float("nan"), float("inf")])
def test_a_merge_gap_the_engine_refuses_is_refused_before_any_work(tmp_path, gap):
    # A negative gap was silently the default, an infinite one failed every
    # piece on the workers.
    with pytest.raises(ValueError, match="merge_gap"):
        scan([str(tmp_path)], str(tmp_path / "out"), merge_gap=gap)
    assert not os.path.exists(tmp_path / "out")


def _detect(zq_detect, path):
    out = subprocess.run([zq_detect, path], capture_output=True, text=True, timeout=120, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def _incidents(out_dir, path):
    found = read_result(out_dir, path)
    assert found is not None, path
    return found[0]


@pytest.fixture()
def archive(tmp_path):
    """A folder of recordings: a long one (pieces), the bundled sample, a
    stereo one, an empty one, and a file that is not audio."""
    folder = tmp_path / "archive"
    (folder / "cam2").mkdir(parents=True)
    files = {
        "long": write_wav(folder / "long.wav", recording(seconds=200, seed=11, random_sounds=0.2)),
        "stereo": write_wav(folder / "cam2" / "stereo.wav", recording(seconds=40, seed=12, random_sounds=0.3,
                                                                      channels=2)),
        "empty": write_wav(folder / "cam2" / "empty.wav", np.zeros(0, dtype=np.int16)),
    }
    if os.path.exists(SAMPLE):
        with open(SAMPLE, "rb") as src, open(folder / "sample.wav", "wb") as dst:
            dst.write(src.read())
        files["sample"] = str(folder / "sample.wav")
    # Read through the package's reader, in one piece: another rate, another format.
    files["8k"] = write_wav(folder / "cam2" / "slow.wav", recording(seconds=50, seed=14, random_sounds=0.3)[::2],
                            rate=8000)
    if shutil.which("sox"):
        flac = str(folder / "cam2" / "long.flac")
        subprocess.run(["sox", files["long"], flac], check=True, timeout=120)
        files["flac"] = flac
    bad = folder / "cam2" / "broken.wav"
    bad.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(range(200)))
    files["bad"] = str(bad)
    whole = open(files["long"], "rb").read()
    truncated = folder / "truncated.wav"
    truncated.write_bytes(whole[:len(whole) * 2 // 3])
    files["truncated"] = str(truncated)
    return folder, files


FAILING = ("bad", "truncated")


def test_scan_equals_zq_detect_and_reruns_only_what_changed(tmp_path, archive, zq_detect):
    folder, files = archive
    out = str(tmp_path / "out")
    report = scan([str(folder)], out, workers=2, chunk_minutes=1, progress=False)

    by_file = {row["file"]: row for row in report.rows}
    assert set(by_file) == set(files.values())
    assert not report.ok and sorted(r["file"] for r in report.errors) == sorted(files[n] for n in FAILING)
    assert "broken.wav" in by_file[files["bad"]]["error"]
    assert "truncated" in by_file[files["truncated"]]["error"]
    for name, path in files.items():
        if name not in FAILING:
            assert by_file[path]["status"] == "done", name
            assert _incidents(out, path) == _detect(zq_detect, path), name
    assert any(_incidents(out, files["long"]))
    manifest = json.load(open(os.path.join(out, "manifest.json")))
    assert manifest["model_sha256"] == model_checksum(None)
    assert {e["file"]: e["status"] for e in manifest["files"]}[files["bad"]] == "error"
    every = [json.loads(line) for line in open(os.path.join(out, "incidents.jsonl"))]
    assert len(every) == report.incidents == sum(len(_incidents(out, p)) for n, p in files.items() if n not in FAILING)

    # The rerun: one recording changed, one result damaged (as by a disk
    # that filled up), the rest are skipped untouched.
    write_wav(files["stereo"], recording(seconds=30, seed=13, random_sounds=0.5, channels=2))
    damaged = os.path.join(out, "files", [f for f in os.listdir(os.path.join(out, "files")) if "empty" in f][0])
    with open(damaged, "w") as f:
        f.write('{"record":"incident"')
    before = {p: os.stat(os.path.join(out, "files", p)).st_mtime_ns for p in os.listdir(os.path.join(out, "files"))}
    again = scan([str(folder)], out, workers=1, chunk_minutes=1, progress=False)
    status = {row["file"]: row["status"] for row in again.rows}
    assert status == dict({p: "skipped" for p in files.values()}, **{files["stereo"]: "done", files["empty"]: "done"},
                          **{files[n]: "error" for n in FAILING})
    assert _incidents(out, files["stereo"]) == _detect(zq_detect, files["stereo"])
    after = {p: os.stat(os.path.join(out, "files", p)).st_mtime_ns for p in os.listdir(os.path.join(out, "files"))}
    changed = sorted(p for p in after if after[p] != before.get(p))
    assert changed == sorted(p for p in after if "stereo" in p or "empty" in p)


def test_command_line_redoes_everything_with_other_thresholds(tmp_path, archive):
    folder, files = archive
    out = str(tmp_path / "out")
    env = dict(os.environ)
    command = [sys.executable, "-m", "zq_audio.scan", "-o", out, "--workers", "1", "--chunk-minutes", "1"]
    first = subprocess.run(command + ["--progress", str(folder / "long.wav")], capture_output=True, text=True,
                           timeout=180, env=env)
    assert first.returncode == 0, first.stderr
    assert "h audio" in first.stderr and "1/1 files" in first.stderr, "the bar asked for is drawn"
    assert "1 recordings: 1 analysed, 0 already done, 0 failed" in first.stdout
    assert "%-12s" % "(loud)" in first.stdout and "long.wav" in first.stdout

    second = subprocess.run(command + ["--thresholds", "0.3", str(folder / "*.wav"), str(folder / "cam2")],
                            capture_output=True, text=True, timeout=180, env=env)
    assert second.returncode == 1, second.stdout + second.stderr
    assert "analysed, 0 already done, 2 failed" in second.stdout
    assert "error: " in second.stderr and "broken.wav" in second.stderr
    assert "h audio" not in second.stderr, "no progress bar off a terminal"
    settings = json.load(open(os.path.join(out, "manifest.json")))["settings"]
    assert settings["thresholds"] == [pytest.approx(0.3)] * 7

    os.mkfifo(str(tmp_path / "pipe.wav"))  # opening it would wait for a writer forever
    missing = subprocess.run(command + [str(folder / "nothing-*.wav"), str(folder / "absent.wav"),
                                        str(tmp_path / "pipe.wav")], capture_output=True, text=True, timeout=180,
                             env=env)
    assert missing.returncode == 1
    for reason in ("the pattern matches no file", "no such file or folder", "pipe.wav: not a regular file"):
        assert reason in missing.stderr, missing.stderr

    # A stop (SIGTERM, as from a service manager) while the pool starts: the
    # scan ends as by Ctrl-C, saying how to resume.
    stopped_out = str(tmp_path / "stopped")
    stopped = subprocess.Popen([sys.executable, "-m", "zq_audio.scan", "-o", stopped_out, "--workers", "1",
                                str(folder / "long.wav")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    try:
        manifest = os.path.join(stopped_out, "manifest.json")
        for _ in range(1200):
            if os.path.exists(manifest) or stopped.poll() is not None:
                break
            time.sleep(0.05)
        stopped.send_signal(signal.SIGTERM)
        _, err = stopped.communicate(timeout=120)
    finally:
        if stopped.poll() is None:
            stopped.kill()
            stopped.wait(timeout=30)
    assert stopped.returncode == 130, err
    assert "To do the rest, run: " in err
    assert json.load(open(manifest))["files"][0]["status"] == "pending"

    refused = subprocess.run(command + ["--thresholds", "siren=2", str(folder)], capture_output=True, text=True,
                             timeout=60, env=env)
    assert refused.returncode == 2 and "zq_audio.scan:" in refused.stderr


def _with_size_field(source, target, chunk, value, riff=None):
    data = bytearray(open(source, "rb").read())
    at = data.find(chunk)
    data[at + 4:at + 8] = value.to_bytes(4, "little")
    if riff is not None:
        data[4:8] = riff.to_bytes(4, "little")
    open(target, "wb").write(bytes(data))
    return str(target)


# WAV files written to a pipe: the writer could not go back to fill in the
# sizes. Each host read a size of 0 as no audio ("0.00 s, no incidents",
# exit 0), and zq-detect and the scan disagreed on the others.
OPEN_SIZES = {"data size 0": (0, None), "data and RIFF size 0": (0, 0),
              "data size 0xFFFFFFFF": (0xFFFFFFFF, 0xFFFFFFFF), "GStreamer's placeholder": (0x7FFF0000, 0x7FFF0024)}


def test_every_host_reads_an_open_size_as_the_whole_file(tmp_path, zq_detect):
    from zq_audio import detect_file
    whole = write_wav(tmp_path / "whole.wav", recording(seconds=20, seed=5, sounds=tuple(
        (1.0 + 4 * k, 0.8, 15000) for k in range(5))))
    expected = _detect(zq_detect, whole)
    assert len([r for r in expected if r["record"] == "incident"]) >= 3
    folder = tmp_path / "piped"
    folder.mkdir()
    paths = [_with_size_field(whole, folder / ("%d.wav" % k), b"data", data, riff)
             for k, (data, riff) in enumerate(OPEN_SIZES.values())]
    report = scan([str(folder)], str(tmp_path / "out"), workers=1, chunk_minutes=1, progress=False)
    assert report.ok, report.errors
    reference = detect_file(whole, thresholds=0.5)
    for name, path in zip(OPEN_SIZES, paths):
        detected = _detect(zq_detect, path)
        assert [dict(r, file=None) for r in detected] == [dict(r, file=None) for r in expected], name
        assert [dict(r, file=None) for r in _incidents(str(tmp_path / "out"), path)] == \
            [dict(r, file=None) for r in expected if r["record"] == "incident"], name
        assert detect_file(path, thresholds=0.5) == reference, name
