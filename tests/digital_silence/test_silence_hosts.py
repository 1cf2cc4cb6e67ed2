"""zq-detect and the Python Stream on each case of the silence table
(silence_cases.cpp, written as WAV files by digital_silence_wavs): no
record or incident may carry a class, also not at the end of input, where
both pad the last partial frame and complete the countdown with quiet
frames; a spoken word may only be `speech`. Both run the bundled model at
its recommended thresholds, as a user gets it. At thresholds of 0, where
every analysis reports its probability, their analyses must be the
engine's on the same samples ended with exact zeros (written beside each
WAV file): the padding is quiet frames and nothing else."""

import atexit
import csv
import io
import json
import os
import shutil
import subprocess
import tempfile
import wave

import numpy as np
import pytest

import zq_audio

WAVS_TOOL = os.environ.get("ZQ_SILENCE_WAVS", "")
ZQ_DETECT = os.environ.get("ZQ_DETECT", "")
RATE = 16000
# Pieces handed to Stream.feed: frames of 640 samples straddle them.
PIECE = 1000


def _table():
    """The cases as (name, speech allowed, WAV path, why left out)."""
    if not os.path.exists(WAVS_TOOL):
        return []
    folder = tempfile.mkdtemp(prefix="zq-digital-silence-")
    atexit.register(shutil.rmtree, folder, True)
    subprocess.run([WAVS_TOOL, folder], check=True, timeout=120)
    cases = []
    with open(os.path.join(folder, "cases.tsv"), encoding="utf-8") as f:
        for line in f:
            name, speech, file_name, why = line.rstrip("\n").split("\t")
            cases.append((name, speech == "1", os.path.join(folder, file_name), why))
    return cases


TABLE = _table()


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", TABLE or [None], ids=[c[0] for c in TABLE] or ["no-table"])


def unexpected(case, reports):
    """The reports (where, time, label, confidence, end of input) that the
    case does not allow, one line each."""
    name, speech_allowed = case[0], case[1]
    return ["%s at %.2f s: %s %.5f (%s%s)" % (name, t, label, confidence, where, ", end of input" if end else "")
            for where, t, label, confidence, end in reports if not (speech_allowed and label == "speech")]


def wav_path(case):
    if case is None:
        pytest.fail("digital_silence_wavs is not built (ZQ_SILENCE_WAVS=%r)" % WAVS_TOOL)
    if case[3]:
        pytest.skip(case[3])
    return case[2]


def reference(case):
    """The engine's analyses of the case at thresholds of 0, ended with
    exact zeros: (frame, label, confidence, on padding)."""
    rows = []
    with open(case[2][:-len(".wav")] + ".analyses.tsv", encoding="utf-8") as f:
        for line in f:
            frame, label, confidence, padding = line.rstrip("\n").split("\t")
            rows.append((int(frame), label, float(confidence), padding == "1"))
    return rows


def run_zq_detect(*args, stdin=None):
    """zq-detect's standard output; stdin: bytes for its standard input."""
    return subprocess.run([ZQ_DETECT, "--quiet", *args], check=True, capture_output=True, input=stdin,
                          timeout=120).stdout.decode()


def wav_samples(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def stream_events(path, thresholds=None):
    """The incidents of a Stream fed the file's samples in pieces, then closed."""
    samples = wav_samples(path)
    with zq_audio.Engine(sample_rate=RATE, frame_ms=40) as engine:
        if thresholds is not None:
            engine.thresholds = thresholds
        stream = engine.stream()
        events = []
        for at in range(0, len(samples), PIECE):
            events += stream.feed(samples[at:at + PIECE])
        return events + stream.close()


def test_zq_detect_reports_no_class(case):
    path = wav_path(case)
    # The incidents a user reads (JSON lines), and every reporting frame
    # (CSV), padding frames included.
    incidents = [json.loads(line) for line in run_zq_detect(path).splitlines() if line.strip()]
    frames = list(csv.DictReader(io.StringIO(run_zq_detect("--frames", "--format", "csv", path))))
    reports = [("incident", r["start"], r["label"], r["peak_confidence"], r["end_of_input"])
               for r in incidents if r["record"] == "incident" and r["class"] != 0]
    reports += [("frame", float(r["time"]) - 0.96, r["label"], float(r["confidence"]), r["end_of_input"] == "1")
                for r in frames if r["record"] == "frame" and r["class"] not in ("", "0")]
    bad = unexpected(case, reports)
    assert not bad, "zq-detect reported classes where the case allows none:\n" + "\n".join(bad)


def test_python_stream_reports_no_class(case):
    events = stream_events(wav_path(case))
    reports = [("incident", e.start, e.label, e.confidence, e.end_of_input) for e in events if e.kind == "classified"]
    bad = unexpected(case, reports)
    assert not bad, "Stream reported classes where the case allows none:\n" + "\n".join(bad)


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_zq_detect_pads_with_quiet_frames_only(case, source):
    path = wav_path(case)
    if source == "file":
        out = run_zq_detect("--frames", "--thresholds", "0", path)
    else:
        # Raw PCM through a pipe: reads come short, frames must not.
        out = run_zq_detect("--frames", "--thresholds", "0", "--rate", str(RATE), "-",
                            stdin=wav_samples(path).tobytes())
    records = [json.loads(line) for line in out.splitlines() if line.strip()]
    analyses = [(r["frame"], r["label"], r["confidence"], r.get("end_of_input", False))
                for r in records if r["record"] == "frame" and r["level"] > 0]
    expected = reference(case)
    assert [a[0:2] + a[3:] for a in analyses] == [e[0:2] + e[3:] for e in expected]
    # zq-detect prints six decimals.
    assert [a[2] for a in analyses] == pytest.approx([e[2] for e in expected], abs=5e-7)


@pytest.mark.filterwarnings("ignore:with thresholds below 0.5")
def test_python_stream_pads_with_quiet_frames_only(case):
    events = stream_events(wav_path(case), thresholds=0.0)
    expected = reference(case)
    # Incidents merge analyses: their count, the peak probability and the
    # end-of-input mark must still be the engine's.
    assert all(e.kind == "classified" for e in events)
    assert sum(e.analyses for e in events) == len(expected)
    assert max((e.confidence for e in events), default=0.0) == pytest.approx(
        max((e[2] for e in expected), default=0.0), rel=1e-6)
    assert any(e.end_of_input for e in events) == any(e[3] for e in expected)
