"""Engine: input forms, configuration and model errors, thresholds, lifetime."""

import array
import math
import os
import warnings

import numpy as np
import pytest

import zq_audio
from conftest import burst_signal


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
    (np.zeros((640, 2), dtype=np.int16), zq_audio.AudioFormatError, "mono"),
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


def test_labels_come_from_the_model():
    with zq_audio.Engine() as engine:
        labels = engine.labels
    assert len(labels) == 8
    assert labels[0] == "background"
    assert all(labels)


@pytest.mark.parametrize("setting, expected", [
    (0.5, [0.5] * 7),
    (1, [1.0] * 7),
    ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]),
    ((0.9,) * 7, [0.9] * 7),
    ({"LABEL2": 0.6, 4: 0.8}, {2: 0.6, 4: 0.8}),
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
        before = engine.thresholds
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            engine.thresholds = setting
        got = engine.thresholds
    if isinstance(expected, dict):
        expected = [expected.get(i + 1, before[i]) for i in range(7)]
    assert got == pytest.approx(expected, abs=1e-7)
    # Stored as the single-precision value of what was given.
    assert got == [float(np.float32(v)) for v in expected]


@pytest.mark.parametrize("setting, words", [
    ("background=0.5", "valid labels"),
    ({"no_such_sound": 0.5}, "valid labels"),
    (1.5, "1.5"),
    (-0.1, "-0.1"),
    (float("nan"), "nan"),
    ([0.5] * 6, "seven"),
    (True, "number"),
    ({"siren": "high"}, "number"),
    (None, "number"),
])
def test_refused_thresholds_change_nothing(setting, words):
    with zq_audio.Engine() as engine:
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
