"""zq-detect and the Python Stream on each case of the silence table
(silence_cases.cpp, written as WAV files by digital_silence_wavs): no
record or incident may carry a class, also not at the end of input, where
both pad the last partial frame and complete the countdown with quiet
frames; a spoken word may only be `speech`. Both run the bundled model at
its recommended thresholds, as a user gets it."""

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


def run_zq_detect(*args):
    return subprocess.run([ZQ_DETECT, "--quiet", *args], check=True, capture_output=True, text=True,
                          timeout=120).stdout


def test_zq_detect_reports_no_class(case):
    path = wav_path(case)
    # The incidents a user reads (JSON lines), and every analysis frame with
    # its scores (CSV), padding frames included.
    incidents = [json.loads(line) for line in run_zq_detect(path).splitlines() if line.strip()]
    frames = list(csv.DictReader(io.StringIO(run_zq_detect("--frames", "--format", "csv", path))))
    reports = [("incident", r["start"], r["label"], r["peak_confidence"], r["end_of_input"])
               for r in incidents if r["record"] == "incident" and r["class"] != 0]
    reports += [("frame", float(r["time"]) - 0.96, r["label"], float(r["confidence"]), r["end_of_input"] == "1")
                for r in frames if r["record"] == "frame" and r["class"] not in ("", "0")]
    bad = unexpected(case, reports)
    assert not bad, "zq-detect reported classes where the case allows none:\n" + "\n".join(bad)


def test_python_stream_reports_no_class(case):
    path = wav_path(case)
    with wave.open(path, "rb") as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    with zq_audio.Engine(sample_rate=RATE, frame_ms=40) as engine:
        stream = engine.stream()
        events = []
        for at in range(0, len(samples), PIECE):
            events += stream.feed(samples[at:at + PIECE])
        events += stream.close()
    reports = [("incident", e.start, e.label, e.confidence, e.end_of_input) for e in events if e.kind == "classified"]
    bad = unexpected(case, reports)
    assert not bad, "Stream reported classes where the case allows none:\n" + "\n".join(bad)
