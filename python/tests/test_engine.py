"""Engine: input forms, configuration and model errors, thresholds, lifetime."""

import array
import json
import math
import os
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import zq_audio
from conftest import BUILD_DIR, SOURCE_DIR, burst_signal


def frames_of(samples, size):
    return [samples[i:i + size] for i in range(0, len(samples) - size + 1, size)]


def test_every_input_form_gives_the_same_results():
    signal = burst_signal(seconds=3.0)
    as_forms = {
        "list": lambda f: f,
        "numpy": lambda f: np.array(f, dtype=np.int16),
        "numpy view": lambda f: np.repeat(np.array(f, dtype=np.int16), 2)[::2],  # strided: copied
        "array": lambda f: array.array("h", f),
        "bytes": lambda f: array.array("h", f).tobytes(),
        "bytearray": lambda f: bytearray(array.array("h", f).tobytes()),
    }
    outcomes = {}
    for name, convert in as_forms.items():
        with zq_audio.Engine() as engine:
            outcomes[name] = [engine.process(convert(f)) for f in frames_of(signal, engine.frame_size)]
    reference = outcomes.pop("list")
    assert any(r.kind == "loud" for r in reference)
    for name, results in outcomes.items():
        assert results == reference, name


@pytest.mark.parametrize("frame, error, words", [
    (np.zeros(640, dtype=np.float32), zq_audio.AudioFormatError, "int16"),
    (np.zeros(640, dtype=bool), zq_audio.AudioFormatError, "integer type"),
    (np.zeros((640, 2), dtype=np.int16), zq_audio.AudioFormatError, "mono"),
    (np.full(640, 40000, dtype=np.int32), zq_audio.AudioFormatError, "holds 40000"),
    (np.full(640, -2**40, dtype=np.int64), zq_audio.AudioFormatError, "holds -1099511627776"),
    (np.full(640, 65535, dtype=np.uint16), zq_audio.AudioFormatError, "never scaled"),
    (array.array("i", [70000] * 640), zq_audio.AudioFormatError, "holds 70000"),
    (b"\0" * 1279, zq_audio.AudioFormatError, "odd"),
    ([40000] * 640, zq_audio.AudioFormatError, "-32768 to 32767"),
    (array.array("f", [0.0] * 640), zq_audio.AudioFormatError, "array('h')"),
    ([0] * 639, ValueError, "640 samples"),
    ("not audio", zq_audio.AudioFormatError, "int16"),
])
def test_refuses_frames_it_cannot_take(frame, error, words):
    with zq_audio.Engine() as engine:
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            engine.process(frame)


def test_integers_of_any_width_are_sample_values_when_they_fit():
    frame = burst_signal(seconds=0.04, bursts=((0.0, 0.04),), amplitude=32768)  # -32768..32767
    forms = [np.array(frame, dtype=t) for t in (np.int32, np.int64, np.dtype(">i2"))]
    forms += [array.array(code, frame) for code in "ilq"]
    forms += [np.arange(640, dtype=np.uint8), np.arange(640, dtype=np.uint16)]
    for form in forms:
        with zq_audio.Engine() as engine:
            expected = engine.process(np.array(form, dtype=np.int16))
        with zq_audio.Engine() as engine:
            assert engine.process(form) == expected, (form.dtype if hasattr(form, "dtype") else form.typecode)


@pytest.mark.parametrize("rate, frame_ms", [(44100, 40), (8000, 40), (16000, 37), (48000, 100), (16000, 0)])
def test_unsupported_configuration_lists_the_supported_ones(rate, frame_ms):
    with pytest.raises(zq_audio.UnsupportedConfigurationError) as caught:
        zq_audio.Engine(sample_rate=rate, frame_ms=frame_ms)
    message = str(caught.value)
    assert "16000 Hz: 40, 50, 100, 200, 250, 500 ms" in message
    assert "48000 Hz: 40, 50 ms" in message


@pytest.mark.filterwarnings("ignore:analysing")
def test_supported_configurations_match_the_engine():
    table = zq_audio.supported_configurations()
    assert table[16000] == [40, 50, 100, 200, 250, 500]
    assert table[32000] == [40, 50, 100, 125, 200]
    assert table[8000] == []
    for rate, lengths in table.items():
        for ms in lengths:
            with zq_audio.Engine(sample_rate=rate, frame_ms=ms) as engine:
                assert engine.frame_size == rate // 1000 * ms


def test_other_configurations_than_the_models_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zq_audio.Engine().close()  # the bundled model's own configuration
    for rate, frame_ms in [(32000, 40), (16000, 50)]:
        with pytest.warns(UserWarning, match="trained for 16000 Hz with 40 ms frames"):
            zq_audio.Engine(sample_rate=rate, frame_ms=frame_ms).close()


@pytest.mark.parametrize("form", [str, os.fsencode, lambda p: p])
def test_missing_model_says_where_and_what_to_do(tmp_path, form):
    with pytest.raises(zq_audio.ModelError) as caught:
        zq_audio.Engine(model_folder=form(tmp_path))
    assert str(tmp_path) in str(caught.value)
    assert "model_folder" in str(caught.value)


@pytest.mark.parametrize("stream, stream_name", [
    ('thresholds=[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]', "thresholds"),
    ('labels=["a"]', "labels"),
    ('model_info={"sample_rate": "fast"}', "model_info"),
])
def test_a_broken_optional_stream_refuses_the_model(tmp_path, stream, stream_name):
    # The same rule as zq-detect and the element: present but broken is an
    # error naming the stream, never a quiet fallback to defaults.
    maker = os.path.join(os.environ.get("ZQ_BUILD_DIR", "build"), "bin", "zq-test-model")
    if not os.path.exists(maker):
        pytest.skip("zq-test-model is not built")
    subprocess.run([maker, "--class", "4", "--stream", stream, str(tmp_path / "zq_audio.bin")], check=True)
    with pytest.raises(zq_audio.ModelError, match=stream_name):
        zq_audio.Engine(model_folder=str(tmp_path))


@pytest.mark.parametrize("rate, frame_ms", [(10**400, 40), (16000, 2**40), (16000.5, 40), ("16000", 40),
                                            (True, 40)])
def test_configuration_values_that_are_no_int32_are_unsupported(rate, frame_ms):
    with pytest.raises(zq_audio.UnsupportedConfigurationError, match="16000 Hz: 40"):
        zq_audio.Engine(sample_rate=rate, frame_ms=frame_ms)


@pytest.mark.parametrize("form", [str, os.fsencode])
def test_a_nul_in_the_model_folder_is_refused_not_cut(form):
    # Cut at the NUL the path would name the real model's folder.
    share = os.path.join(os.environ.get("ZQ_BUILD_DIR", "build"), "share")
    with pytest.raises(zq_audio.ModelError, match="NUL"):
        zq_audio.Engine(model_folder=form(share + "\0/nonexistent"))


@pytest.mark.parametrize("share, committed, class2", [
    (None, "model", "siren"),                      # the default: the street model in share/
    ("share/home", os.path.join("model", "home"), "baby_cry"),
])
def test_labels_thresholds_and_configuration_come_from_the_model(share, committed, class2):
    # Each bundled model as model_folder selects it: the labels, recommended
    # thresholds and training configuration it was committed with.
    folder = None if share is None else os.path.join(BUILD_DIR, share)
    with zq_audio.Engine(model_folder=folder) as engine:
        labels = engine.labels
        thresholds = engine.thresholds
        trained_for = engine.trained_for
    source = os.path.join(SOURCE_DIR, committed)

    def committed_file(name):
        with open(os.path.join(source, name), encoding="utf-8") as f:
            return json.load(f)
    assert labels == committed_file("zq_audio_labels.json")
    assert labels[0] == "background" and labels[2] == class2
    assert list(thresholds) == labels[1:]
    assert list(thresholds.values()) == committed_file("zq_audio_thresholds.json")
    info = committed_file("zq_audio_model_info.json")
    assert trained_for == (info["sample_rate"], info["frame_ms"])


@pytest.mark.parametrize("setting, expected", [
    (0.5, [0.5] * 7),
    (1, [1.0] * 7),
    (np.float32(0.95), [0.95] * 7),
    (np.int64(1), [1.0] * 7),
    (Fraction(1, 4), [0.25] * 7),
    (Decimal("0.3"), [0.3] * 7),
    ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]),
    ((0.9,) * 7, [0.9] * 7),
    (np.linspace(0.1, 0.7, 7, dtype=np.float32), [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]),
    ({"LABEL2": 0.6, 4: 0.8}, {2: 0.6, 4: 0.8}),
    ({np.int64(3): np.float32(0.55)}, {3: 0.55}),
    ("0.95", [0.95] * 7),
    ("LABEL1=0.7 , 7=0.75", {1: 0.7, 7: 0.75}),
])
def test_thresholds_take_numbers_lists_dicts_and_text(setting, expected):
    with zq_audio.Engine() as engine:
        labels = engine.labels
        if isinstance(setting, dict):
            setting = {labels[2] if k == "LABEL2" else k: v for k, v in setting.items()}
        if isinstance(setting, str):
            setting = setting.replace("LABEL1", labels[1])
        before = list(engine.thresholds.values())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            engine.thresholds = setting
            got = engine.thresholds
            # What it reads is a setting that gives the same thresholds back.
            engine.thresholds = got
            assert engine.thresholds == got
    if isinstance(expected, dict):
        expected = [expected.get(i + 1, before[i]) for i in range(7)]
    # Read by label, each the shortest decimal naming the single-precision value stored.
    assert list(got) == labels[1:]
    assert list(got.values()) == expected


@pytest.mark.parametrize("setting, words", [
    ("background=0.5", "valid labels"),
    ({"no_such_sound": 0.5}, "valid labels"),
    (1.5, "1.5"),
    (-0.1, "-0.1"),
    (float("nan"), "nan"),
    (float("inf"), "between 0 and 1"),
    (10**400, "between 0 and 1"),
    (-10**400, "between 0 and 1"),
    ([0.5] * 6, "seven"),
    (True, "number"),
    ({"siren": "high"}, "number"),
    ({"LABEL1=0.01, LABEL2": 0.5}, "one label"),  # would set another class
    ({True: 0.5}, "class index"),
    ("0.9\x00,0.1", "NUL"),
    (b"0.5", "bytes"),
    (None, "number"),
])
def test_refused_thresholds_change_nothing(setting, words):
    with zq_audio.Engine() as engine:
        labels = engine.labels
        if isinstance(setting, dict):
            setting = {k.replace("LABEL1", labels[1]).replace("LABEL2", labels[2]) if isinstance(k, str) else k: v
                       for k, v in setting.items()}
        before = engine.thresholds
        with pytest.raises(zq_audio.ThresholdError, match=words):
            engine.thresholds = setting
        assert engine.thresholds == before


def test_low_thresholds_warn_that_the_lowest_class_wins():
    with zq_audio.Engine() as engine:
        with pytest.warns(UserWarning, match="lowest"):
            engine.thresholds = 0.3


def test_thresholds_reach_the_engine():
    # Thresholds of 0 let class 1 pass on every analysis whose probability is above 0.
    signal = burst_signal(seconds=4.0)
    with zq_audio.Engine() as engine:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            engine.thresholds = [0.0] * 7
        results = [engine.process(f) for f in frames_of(signal, engine.frame_size)]
        label = engine.labels[1]
    analysed = [r for r in results if r.level > 0]
    assert analysed
    assert all(r.kind == "classified" and r.class_index == 1 and r.label == label for r in analysed)


def test_a_closed_engine_refuses_work():
    engine = zq_audio.Engine()
    with engine:
        pass
    with pytest.raises(zq_audio.ZqAudioError, match="closed"):
        engine.process([0] * 640)
    engine.close()  # again: harmless


def test_results_describe_loud_frames_in_dbfs():
    loud = [20000, -20000] * 320
    with zq_audio.Engine() as engine:
        result = engine.process(loud)
        quiet = engine.process([0] * 640)
    assert result.kind == "loud" and result.is_event
    assert result.rms_dbfs == pytest.approx(20 * math.log10(20000 / 32768), abs=1e-4)
    assert quiet.rms_dbfs < -100


CLOSE_WHILE_PROCESSING = """
import threading
import numpy as np
import zq_audio
frame = np.random.default_rng(1).integers(-20000, 20000, 640).astype(np.int16)
for _ in range(10):
    engine = zq_audio.Engine()
    errors, started = [], [threading.Event() for _ in range(3)]
    def work(started):
        try:
            while True:
                engine.process(frame)
                started.set()
        except zq_audio.ZqAudioError as e:
            errors.append(str(e))
    threads = [threading.Thread(target=work, args=(s,)) for s in started]
    for t in threads:
        t.start()
    assert all(s.wait(60) for s in started)
    engine.close()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert len(errors) == 3 and all("closed" in e for e in errors), errors
print("ok")
"""


def test_close_while_other_threads_process_waits_for_them():
    # Before close() waited for calls in flight, this killed the interpreter
    # (the engine freed under a running analysis); in a child, so a
    # regression fails this test instead of the whole run.
    result = subprocess.run([sys.executable, "-c", CLOSE_WHILE_PROCESSING], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-2000:])


UNDER_A_DECIMAL_COMMA = """
import locale, subprocess, sys, warnings
names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
for name in ["de_DE.UTF-8", "fr_FR.UTF-8"] + names:
    try:
        locale.setlocale(locale.LC_NUMERIC, name)
    except locale.Error:
        continue
    if locale.localeconv()["decimal_point"] == ",":
        break
else:
    print("none")
    sys.exit(0)
import zq_audio
warnings.simplefilter("ignore")
with zq_audio.Engine() as engine:
    label = engine.labels[1]
    got = []
    for setting in (0.5, [0.25] * 7, {label: 0.75}, "0.625", "%s=0.125" % label):
        engine.thresholds = setting
        got.append(engine.thresholds[label])
    try:
        engine.thresholds = 1.5
    except zq_audio.ThresholdError:
        got.append("refused")
print(name, got)
"""


def test_thresholds_read_the_same_under_a_decimal_comma_locale(tmp_path):
    # A host that set LC_NUMERIC to a locale writing 0,5 must not change what
    # a threshold means (strtod there stops at the '.' of "0.5"). The locale
    # is compiled here (found through LOCPATH) so the test runs on hosts
    # that have none installed; an installed one serves when that fails.
    env = dict(os.environ)
    try:
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                              capture_output=True, timeout=120)
        if made.returncode == 0:
            env["LOCPATH"] = str(tmp_path)
    except (OSError, subprocess.TimeoutExpired):
        pass
    result = subprocess.run([sys.executable, "-c", UNDER_A_DECIMAL_COMMA], capture_output=True, text=True,
                            timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "none":
        pytest.skip("no locale with a decimal comma is installed and localedef could not make one (Debian's "
                    "locales package); the thresholds were not tried under one")
    name, _, got = result.stdout.strip().partition(" ")
    assert got == "[0.5, 0.25, 0.75, 0.625, 0.125, 'refused']", name
