"""Audio of one recording for the scan, as mono 16-bit samples at the
engine's rate, read in bounded pieces from any sample position.

16-bit PCM WAV at the engine's rate is read straight from the file (seekable,
so a long recording can be cut into pieces that several workers analyse).
Anything else is decoded whole by the package's own reader and resampled,
and is analysed in one piece."""

import os
import wave

import numpy as np

from .._errors import AudioFormatError


def _mix(pcm, channels):
    """Mono int16 from interleaved int16, as the package's reader mixes:
    the mean of the channels in single precision, rounded."""
    if channels == 1:
        return pcm.astype(np.int16, copy=False)
    scaled = pcm.reshape(-1, channels).astype(np.float32) / np.float32(32768)
    total = scaled[:, 0].copy()
    for c in range(1, channels):
        total += scaled[:, c]
    mono = np.rint((total / np.float32(channels)) * np.float32(32768))
    return np.clip(mono, -32768, 32767).astype(np.int16)


class WavSource:
    """A 16-bit PCM WAV file whose rate is the engine's: read(start, count)
    seeks, so any piece costs only its own length."""

    seekable = True

    def __init__(self, path, handle):
        self.path = path
        self._wave = handle
        self.channels = handle.getnchannels()
        self.samples = handle.getnframes()

    def read(self, start, count):
        """Up to count mono samples from sample start (fewer at the end)."""
        if start >= self.samples or count <= 0:
            return np.zeros(0, dtype=np.int16)
        self._wave.setpos(start)
        data = self._wave.readframes(min(count, self.samples - start))
        usable = len(data) - len(data) % (2 * self.channels)
        return _mix(np.frombuffer(data[:usable], dtype="<i2"), self.channels)

    def close(self):
        self._wave.close()


class DecodedSource:
    """A recording decoded whole into memory (another format or rate)."""

    seekable = False
    channels = 1

    def __init__(self, path, samples):
        self.path = path
        self._samples = np.asarray(samples, dtype=np.int16)
        self.samples = int(self._samples.shape[0])

    def read(self, start, count):
        return self._samples[start:start + max(0, count)]

    def close(self):
        self._samples = None


def open_source(path, rate):
    """A source for path at rate Hz. Raises AudioFormatError (or OSError)
    with the reason when the file cannot be read."""
    try:
        handle = wave.open(os.fsdecode(path), "rb")
    except OSError:
        raise
    except Exception:  # wave.Error, EOFError, and RuntimeError for a chunk that overruns the file
        handle = None
    if handle is not None:
        if handle.getsampwidth() == 2 and handle.getframerate() == rate and handle.getnchannels() >= 1:
            return WavSource(path, handle)
        handle.close()
    from .._wav import _read_wav, _resample
    try:
        samples, file_rate = _read_wav(path)
        if file_rate != rate:
            samples = _resample(samples, file_rate, rate, path)
    except (AudioFormatError, OSError):
        raise
    except Exception as e:  # a malformed file the reader did not expect
        raise AudioFormatError("%s cannot be read as audio (%s: %s)" % (path, type(e).__name__, e)) from e
    return DecodedSource(path, samples)


def probe(path, rate):
    """(samples at rate, seekable) from the header alone: samples is None
    when the header does not tell (the file is then analysed in one piece,
    and a file that cannot be read at all fails there, with the reason)."""
    try:
        with wave.open(os.fsdecode(path), "rb") as handle:
            frames, file_rate = handle.getnframes(), handle.getframerate()
            seekable = handle.getsampwidth() == 2 and file_rate == rate and handle.getnchannels() >= 1
    except Exception:  # any header it cannot make sense of: reading the file will say why
        return None, False
    if file_rate < 1:
        return None, False
    return (frames if seekable else int(round(frames * rate / file_rate))), seekable


__all__ = ["open_source", "probe", "AudioFormatError"]
