"""process_stream and detect_file: incidents, end of input, resampling, and
agreement with zq-detect on the same files."""

import array
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import zq_audio
from conftest import BUILD_DIR, burst_signal, write_wav


def zq_detect_records(zq_detect, path, *args):
    out = subprocess.run([zq_detect, "--quiet", "--format", "jsonl", *args, path], check=True,
                         capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def same_as_zq_detect(events, records):
    """The incidents of zq_audio against zq-detect's JSON records, to the
    digits zq-detect prints."""
    records = [r for r in records if r["record"] == "incident"]
    assert len(events) == len(records), (events, records)
    for e, r in zip(events, records):
        assert e.start == pytest.approx(r["start"], abs=5e-7)
        assert e.end == pytest.approx(r["end"], abs=5e-7)
        assert e.kind == r["kind"]
        assert e.class_index == r["class"]
        assert e.label == r["label"]  # None for loud incidents: null in the JSON
        assert (e.start_ms, e.end_ms) == (round(r["start"] * 1000), round(r["end"] * 1000))
        assert e.confidence == pytest.approx(r["peak_confidence"], abs=5e-7)
        assert e.peak_dbfs == pytest.approx(r["peak_dbfs"], abs=0.005 + 1e-9)
        assert e.analyses == r["analyses"]
        assert e.end_of_input == r["end_of_input"]


def test_one_sound_gives_one_incident():
    signal = burst_signal(seconds=6.0, bursts=((1.0, 1.5),))
    with zq_audio.Engine() as engine:
        events = engine.process_stream(np.array(signal, dtype=np.int16))
    assert len(events) == 1
    (e,) = events
    assert e.start == pytest.approx(1.0)
    assert 1.5 <= e.end <= 2.04
    assert e.peak_dbfs > -10
    assert e.analyses == 1 and not e.end_of_input
    with zq_audio.Engine() as engine:
        engine.thresholds = 1.0  # no class passes: the sound is only loud
        (loud,) = engine.process_stream(signal)
    assert loud.kind == "loud" and loud.label is None and loud.class_index == 0


@pytest.mark.parametrize("bursts", [((1.0, 1.08),), ((0.3, 0.7), (2.9, 3.5))])
def test_times_are_whole_milliseconds(bursts):
    signal = burst_signal(seconds=6.0, bursts=bursts)
    with zq_audio.Engine() as engine:
        events = engine.process_stream(signal, merge_gap=0)
    assert events
    for e in events:
        assert (e.start, e.end, e.duration) == (e.start_ms / 1000, e.end_ms / 1000, e.duration_ms / 1000)
        assert e.duration_ms == e.end_ms - e.start_ms and e.start_ms % 40 == 0 and e.end_ms % 40 == 0
        # Each prints as the decimal it is (0.08, never 0.08000000000000007).
        assert all(len(repr(t).partition(".")[2]) <= 3 for t in (e.start, e.end, e.duration))


def test_a_sound_cut_by_the_end_is_still_analysed_and_marked():
    # The stream ends 0.3 s into a burst, mid-frame: the partial frame is
    # completed with silence and the countdown with quiet frames.
    signal = burst_signal(seconds=1.31, bursts=((1.0, 1.31),))
    with zq_audio.Engine() as engine:
        events = engine.process_stream(array.array("h", signal))
    assert len(events) == 1
    assert events[0].start == pytest.approx(1.0)
    assert events[0].end == pytest.approx(1.32)  # the end of the last real (partial) frame
    assert events[0].analyses == 1 and events[0].end_of_input


@pytest.mark.parametrize("left_by", ["a stream without close", "frames given to process"])
def test_a_new_stream_never_analyses_audio_from_before_it(left_by):
    # The earlier audio ends 0.3 s into a burst, inside a countdown, with no
    # end of input. At thresholds of 0 every analysis reports a class, so an
    # analysis of that burst would show in the digital silence that follows.
    burst = np.array(burst_signal(seconds=1.3, bursts=((1.0, 1.3),)), dtype=np.int16)
    silence = np.zeros(2 * 16000, dtype=np.int16)
    with zq_audio.Engine() as engine:
        with pytest.warns(UserWarning, match="several classes can pass"):
            engine.thresholds = 0.0
        if left_by == "a stream without close":
            with engine.stream() as earlier:
                assert earlier.feed(burst) == []
        else:
            size = engine.frame_size
            assert all(engine.process(burst[at:at + size]).level == 0 for at in range(0, len(burst) - size + 1, size))
        assert engine.process_stream(silence) == []
        # The same engine still analyses what a stream brings.
        (cut,) = engine.process_stream(burst)
        assert cut.kind == "classified" and cut.end_of_input
        assert engine.process_stream(silence) == []


def test_every_input_form_gives_the_same_incidents():
    signal = burst_signal(seconds=5.0, bursts=((0.5, 0.9), (3.0, 3.2)))
    forms = [signal, np.array(signal, dtype=np.int16), array.array("h", signal), array.array("h", signal).tobytes()]
    outcomes = []
    for form in forms:
        with zq_audio.Engine() as engine:
            outcomes.append(engine.process_stream(form))
    assert outcomes[0]
    assert all(o == outcomes[0] for o in outcomes)


def test_empty_stream_gives_no_incident():
    with zq_audio.Engine() as engine:
        assert engine.process_stream([]) == []


def test_merge_gap_joins_or_splits_nearby_sounds():
    signal = burst_signal(seconds=8.0, bursts=((1.0, 1.3), (2.6, 2.9)))
    with zq_audio.Engine() as engine:
        apart = engine.process_stream(signal, merge_gap=0.0)
    with zq_audio.Engine() as engine:
        joined = engine.process_stream(signal, merge_gap=np.float32(3.0))
    assert len(apart) == 2 and len(joined) == 1
    assert joined[0].start == apart[0].start and joined[0].end == apart[1].end


@pytest.mark.parametrize("gap", [float("nan"), float("inf"), 10**400, -1.0, "1", True])
def test_merge_gaps_that_are_no_finite_seconds_are_refused(gap):
    with zq_audio.Engine() as engine, pytest.raises(ValueError, match="merge_gap"):
        engine.process_stream([0] * 640, merge_gap=gap)


def test_merge_gap_limits_are_the_librarys_as_in_every_host():
    """zq-detect refuses --merge-gap 5000: so does the Stream, from the same table."""
    with zq_audio.Engine() as engine:
        assert engine.process_stream([0] * 640, merge_gap=3600) == []
        with pytest.raises(ValueError, match="between 0 and 3600"):
            engine.process_stream([0] * 640, merge_gap=5000)


def test_bundled_sample_matches_zq_detect(zq_detect, sample):
    events = zq_audio.detect_file(sample)
    assert events
    same_as_zq_detect(events, zq_detect_records(zq_detect, sample))


def test_frame_results_match_zq_detect_frames(zq_detect, sample):
    from zq_audio._wav import AudioFile
    with AudioFile(sample, 16000) as audio:
        samples = np.concatenate([np.array(block, dtype=np.int16) for block in audio.blocks()])
    samples = np.concatenate([samples, np.zeros(-len(samples) % 640, dtype=np.int16)])
    got = []
    with zq_audio.Engine() as engine:
        for i in range(len(samples) // 640):
            r = engine.process(samples[i * 640:(i + 1) * 640])
            if r.is_event:
                got.append((i, r.kind, r.class_index, r.label, r.level, r.confidence, r.rms_dbfs))
    expected = [r for r in zq_detect_records(zq_detect, sample, "--frames")
                if r["record"] == "frame" and r["event"] != "none"]
    assert got
    assert [g[:5] for g in got] == [(r["frame"], r["event"], r["class"], r["label"], r["level"])
                                    for r in expected]
    for g, r in zip(got, expected):
        assert g[5] == pytest.approx(r["confidence"], abs=5e-7)
        assert g[6] == pytest.approx(r["dbfs"], abs=0.005 + 1e-9)


def test_stereo_and_synthetic_files_match_zq_detect(zq_detect, tmp_path):
    left = burst_signal(seconds=6.0, bursts=((1.0, 1.4), (4.0, 4.1)), seed=1)
    right = burst_signal(seconds=6.0, bursts=((1.0, 1.4), (3.0, 3.3)), seed=2)
    cases = {
        "mono.wav": write_wav(tmp_path / "mono.wav", [left], 16000),
        "stereo.wav": write_wav(tmp_path / "stereo.wav", [left, right], 16000),
    }
    for name, path in cases.items():
        events = zq_audio.detect_file(path)
        assert events, name
        same_as_zq_detect(events, zq_detect_records(zq_detect, path))


@pytest.mark.parametrize("rate", [8000, 32000, 44100, 48000])
def test_other_rates_are_resampled(tmp_path, rate):
    signal = burst_signal(rate=rate, seconds=5.0, bursts=((1.0, 1.5),), tone_hz=1000)
    path = write_wav(tmp_path / ("r%d.wav" % rate), [signal], rate)
    events = zq_audio.detect_file(path)
    assert len(events) == 1
    assert events[0].start == pytest.approx(1.0, abs=0.041)


@pytest.mark.filterwarnings("ignore:analysing")
def test_detect_file_takes_thresholds_and_frame_length(sample):
    events = zq_audio.detect_file(sample, thresholds=1.0)  # no class can pass
    assert events and all(e.kind == "loud" for e in events)
    assert zq_audio.detect_file(sample, frame_ms=50)


PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(zq_audio.__file__)))


def run_python(code, env_changes, cwd):
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_PARENT
    env.update(env_changes)
    for key in [k for k, v in env_changes.items() if v is None]:
        env.pop(key, None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd, capture_output=True,
                          text=True)


def test_without_numpy_files_at_any_rate_are_read(tmp_path, sample):
    other_rate = write_wav(tmp_path / "r8k.wav", [burst_signal(rate=8000, seconds=2.0)], 8000)
    code = """
        import sys
        sys.modules["numpy"] = None  # as if numpy were not installed
        import zq_audio
        print(len(zq_audio.detect_file(%r)), len(zq_audio.detect_file(%r)))
    """ % (sample, other_rate)
    result = run_python(code, {}, str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert [int(c) for c in result.stdout.split()] == [len(zq_audio.detect_file(sample)),
                                                       len(zq_audio.detect_file(other_rate))]


def test_library_errors_name_the_library_and_what_is_wrong(tmp_path):
    # A folder with the engine library but without libzq_events.so (a
    # build tree where only the engine was built), then with a file of that
    # name that is no library.
    lib_dir = os.environ["ZQ_AUDIO_LIBRARY_DIR"]
    for name in os.listdir(lib_dir):
        if not name.startswith("libzq_events"):
            path = os.path.join(lib_dir, name)
            if os.path.isfile(path):
                os.symlink(path, tmp_path / name)
    code = "import zq_audio; zq_audio.Engine()"
    missing = run_python(code, {"ZQ_AUDIO_LIBRARY_DIR": str(tmp_path)}, str(tmp_path))
    assert missing.returncode != 0 and "LibraryNotFoundError" in missing.stderr
    assert "has no libzq_events.so (it has: libzq_audio_analytics.so" in missing.stderr
    assert "zq_events_shared" in missing.stderr
    (tmp_path / "libzq_events.so").write_text("not a library")
    broken = run_python(code, {"ZQ_AUDIO_LIBRARY_DIR": str(tmp_path)}, str(tmp_path))
    assert "libzq_events.so is there but could not be loaded" in broken.stderr
    assert "file too short" in broken.stderr  # the loader's own words
    nowhere = run_python(code, {"ZQ_AUDIO_LIBRARY_DIR": str(tmp_path / "absent")}, str(tmp_path))
    assert "which is not a folder" in nowhere.stderr


def test_installed_package_finds_its_libraries_and_model(tmp_path, sample):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    assert (prefix / "python" / "zq_audio" / "__init__.py").is_file()
    code = """
        import zq_audio, zq_audio._native as n
        print(n.native().engine_lib._name)
        print(len(zq_audio.detect_file(%r)))
    """ % sample
    result = run_python(code, {"PYTHONPATH": str(prefix / "python"), "ZQ_AUDIO_LIBRARY_DIR": None}, str(tmp_path))
    assert result.returncode == 0, result.stderr
    loaded, count = result.stdout.split()
    assert loaded.startswith(str(prefix / "lib"))
    assert int(count) == len(zq_audio.detect_file(sample))


@pytest.mark.parametrize("piece, as_bytes", [(1, False), (7, False), (639, False), (640, False), (641, False),
                                             (16000, False), (10**6, False), (1, True), (1279, True), (3333, True)])
def test_a_stream_fed_in_pieces_gives_the_incidents_of_the_whole(piece, as_bytes):
    signal = np.array(burst_signal(seconds=9.0, bursts=((0.5, 0.9), (3.0, 3.2), (8.7, 9.0))), dtype=np.int16)
    with zq_audio.Engine() as engine:
        whole = engine.process_stream(signal)
    assert len(whole) >= 2 and whole[-1].end_of_input
    data = signal.astype("<i2").tobytes() if as_bytes else signal  # bytes pieces may split a sample
    with zq_audio.Engine() as engine:
        got = []
        with engine.stream() as stream:
            for at in range(0, len(data), piece):
                got += stream.feed(data[at:at + piece])
            got += stream.close()
            assert stream.close() == []
            with pytest.raises(zq_audio.ZqAudioError, match="closed"):
                stream.feed(signal[:640])
    assert got == whole


def test_a_split_sample_must_be_completed_as_bytes():
    with zq_audio.Engine() as engine, engine.stream() as stream:
        stream.feed(b"\1\2\3")
        with pytest.raises(zq_audio.AudioFormatError, match="middle of a sample"):
            stream.feed([0] * 640)
        stream.feed(b"\4")
        stream.feed([0] * 640)


class BlockingSamples:
    """Samples whose iteration waits until released: the thread feeding them
    stays inside Stream.feed meanwhile."""

    def __init__(self):
        self.inside, self.release = threading.Event(), threading.Event()

    def __iter__(self):
        self.inside.set()
        assert self.release.wait(60)
        return iter([0] * 640)


def test_a_second_thread_feeding_a_stream_gets_a_clear_error():
    with zq_audio.Engine() as engine, engine.stream() as stream:
        blocking = BlockingSamples()
        first = threading.Thread(target=stream.feed, args=(blocking,))
        first.start()
        try:
            assert blocking.inside.wait(60)
            for call in (lambda: stream.feed([0] * 640), stream.close):
                with pytest.raises(zq_audio.ZqAudioError, match="one thread at a time"):
                    call()
        finally:
            blocking.release.set()
            first.join(60)
        stream.feed([0] * 640)  # once the first feeder left, the stream goes on
        assert stream.close() == []


def test_a_live_stream_reports_an_incident_once_it_is_over():
    with zq_audio.Engine() as engine, engine.stream() as stream:
        assert stream.feed(burst_signal(seconds=2.0, bursts=((0.5, 0.9),))) == []
        later = stream.feed([0] * (16000 * 3))  # silence: nothing can extend it any more
        assert len(later) == 1 and later[0].start == pytest.approx(0.48)  # the frame holding 0.5 s
        assert stream.close() == []


def test_open_events_announce_a_long_sound_while_it_lasts():
    signal = burst_signal(seconds=10.0, bursts=((1.0, 6.0),))
    with zq_audio.Engine() as engine, engine.stream(open_events=True) as stream:
        early = stream.feed(signal[:16000 * 4])  # 3 s into the 5 s sound
        late = stream.feed(signal[16000 * 4:]) + stream.close()
    assert [e.state for e in early] == ["opened"] and early[0].start == 1.0
    assert [e.state for e in late] == ["ended"] and late[0].start == 1.0 and late[0].end >= 6.0
    with zq_audio.Engine() as engine:
        assert engine.process_stream(signal) == late  # without open_events, only the ended record
