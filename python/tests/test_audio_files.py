"""detect_file reads audio files through libzq_audio_io, the reader zq-detect
uses: other formats and rates give zq-detect's incidents, untrusted files a
clear AudioFormatError, and memory stays within one block whatever a header
claims."""

import os
import shutil
import struct
import subprocess

import pytest

import zq_audio
from zq_audio._wav import AudioFile
from conftest import burst_signal, write_wav
from test_stream import run_python, same_as_zq_detect, zq_detect_records

needs_sox = pytest.mark.skipif(shutil.which("sox") is None, reason="sox is not installed")


def sox(*args):
    subprocess.run(["sox", "-R", "-D", *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def bursts(tmp_path_factory):
    """Stereo 16 kHz bursts, the source of the other formats: a tone in both
    channels at once, loud enough to be a loud sound at every rate (noise
    loses half its power to an 8 kHz band limit, and what the model makes of
    it is not this test's business), and noise in one channel or the other."""
    folder = tmp_path_factory.mktemp("bursts")
    tone = burst_signal(seconds=6.0, bursts=((1.0, 1.4),), tone_hz=700)
    left = [a + b for a, b in zip(tone, burst_signal(seconds=6.0, bursts=((4.0, 4.3),), seed=3,
                                                     amplitude=10000))]
    right = [a + b for a, b in zip(tone, burst_signal(seconds=6.0, bursts=((2.5, 2.8),), seed=4,
                                                      amplitude=10000))]
    return write_wav(folder / "bursts.wav", [left, right], 16000)


@needs_sox
@pytest.mark.parametrize("name, options", [
    ("flac.flac", []),
    ("vorbis.ogg", []),
    ("pcm8.wav", ["-b", "8"]),
    ("rate8k.wav", ["-r", "8000"]),
    ("rate44k.aiff", ["-r", "44100", "-b", "24"]),
])
def test_other_formats_and_rates_give_zq_detects_incidents(zq_detect, bursts, tmp_path, name, options):
    path = tmp_path / name
    sox(bursts, *options, path)
    events = zq_audio.detect_file(path)
    assert events
    same_as_zq_detect(events, zq_detect_records(zq_detect, str(path)))


def float_wav(path, samples, rate=16000):
    payload = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, 1, rate, 4 * rate, 4, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE" +
                     b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(payload)) + payload)
    return path


def claiming_rate(path, rate):
    """A valid 16-bit mono WAV whose header claims rate."""
    write_wav(path, [burst_signal(seconds=1.0)], 16000)
    data = bytearray(path.read_bytes())
    data[24:28] = struct.pack("<I", rate)
    data[28:32] = struct.pack("<I", (2 * rate) & 0xffffffff)
    path.write_bytes(bytes(data))
    return path


def damaged_ogg(path):
    sox("-n", "-r", "16000", "-c", "1", path, "synth", "20", "whitenoise", "gain", "-6")
    data = bytearray(path.read_bytes())
    middle = len(data) // 2
    data[middle:middle + 2000] = b"\x55" * 2000
    path.write_bytes(bytes(data))
    return path


UNTRUSTED = [
    ("not audio", lambda p: p.write_bytes(b"not audio at all") and p, "cannot read audio file"),
    ("empty", lambda p: p.write_bytes(b"") or p, "cannot read audio file"),
    ("folder", lambda p: p.mkdir() or p, "is a folder, not an audio file"),
    ("1 Hz", lambda p: claiming_rate(p, 1), "declares a sample rate of 1 Hz, and only 1000 to 768000 Hz"),
    ("2147483647 Hz", lambda p: claiming_rate(p, 2147483647), "declares a sample rate of 2147483647 Hz"),
    ("NaN", lambda p: float_wav(p, [0.001] * 8000 + [float("nan")] + [0.0] * 100),
     r"frame 8000 \(0.50 s\), channel 1 holds a sample that is not a finite number"),
    ("infinity", lambda p: float_wav(p, [float("-inf")] * 10), "not a finite number"),
]


@pytest.mark.parametrize("name, make, words", UNTRUSTED, ids=[c[0] for c in UNTRUSTED])
def test_untrusted_files_raise_audio_format_error(tmp_path, name, make, words):
    path = make(tmp_path / "input.wav")
    with pytest.raises(zq_audio.AudioFormatError, match=words):
        zq_audio.detect_file(path)


@needs_sox
def test_a_file_that_decodes_short_of_its_declared_length_is_an_error(tmp_path):
    path = damaged_ogg(tmp_path / "damaged.ogg")
    with pytest.raises(zq_audio.AudioFormatError, match="of the 320000 frames the header declares .*damaged"):
        zq_audio.detect_file(path)


def test_a_missing_file_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        zq_audio.detect_file(tmp_path / "missing.wav")


def test_files_are_streamed_in_blocks_of_at_most_the_documented_size(tmp_path):
    # The lowest rate accepted, read at 48 kHz: 48 samples out of each one in.
    path = write_wav(tmp_path / "r1k.wav", [burst_signal(rate=1000, seconds=10.0, tone_hz=100)], 1000)
    with AudioFile(path, 48000) as audio:
        assert (audio.file_rate, audio.channels, audio.expected_samples) == (1000, 1, 480000)
        sizes = [len(block) for block in audio.blocks()]
    assert max(sizes) == 4096 and abs(sum(sizes) - 480000) <= 1


def test_lying_headers_are_refused_within_a_memory_limit(tmp_path):
    """Before the reader checked the rate, a 1 Hz header asked for ~6 GB and
    2147483647 Hz for 320 GiB; under a 2 GiB address-space limit both must be
    refused with AudioFormatError, not MemoryError."""
    paths = [str(claiming_rate(tmp_path / ("r%d.wav" % rate), rate)) for rate in (1, 2147483647)]
    code = """
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import zq_audio
        for path in %r:
            try:
                zq_audio.detect_file(path)
            except zq_audio.AudioFormatError:
                print("refused")
    """ % (paths,)
    result = run_python(code, {}, str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["refused", "refused"]


def test_pieces_read_after_a_seek_join_up_exactly(tmp_path):
    path = write_wav(tmp_path / "s.wav", [burst_signal(seconds=3.0, seed=9), burst_signal(seconds=3.0, seed=8)], 16000)
    with AudioFile(path, 16000) as audio:
        whole = [s for block in audio.blocks() for s in block]
        pieces = []
        for start, end in ((0, 10000), (10000, 30001), (30001, 48000)):
            audio.seek(start)
            got = []
            for block in audio.blocks():
                got.extend(block)
                if len(got) >= end - start:
                    break
            pieces += got[:end - start]
    assert pieces == whole
    with AudioFile(path, 8000) as audio, pytest.raises(zq_audio.AudioFormatError, match="resampled"):
        audio.seek(0)
