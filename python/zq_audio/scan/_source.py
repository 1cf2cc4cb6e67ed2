"""Audio of one recording for the scan, as mono 16-bit samples at the
engine's rate, read in bounded pieces from any sample position.

16-bit PCM WAV at the engine's rate is read straight from the file (seekable,
so a long recording can be cut into pieces that several workers analyse),
mixed down as the package's reader mixes; it is read here rather than by
that reader because the reader takes libsndfile's length for the declared
one, which libsndfile shortens to what a truncated WAV holds, so only this
path reports such a file as damaged. Anything else goes through that
reader (libzq_audio_io: any format libsndfile reads, resampled with libsoxr,
as zq-detect reads it): in pieces too when it is at the engine's rate and
its header gives its length, else in one piece."""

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
        wanted = min(count, self.samples - start)
        data = self._wave.readframes(wanted)
        if len(data) < wanted * 2 * self.channels:
            raise AudioFormatError("%s: the file ends after %d of the %d frames its header declares: it is damaged "
                                   "or truncated" % (self.path, start + len(data) // (2 * self.channels),
                                                     self.samples))
        return _mix(np.frombuffer(data, dtype="<i2"), self.channels)

    def close(self):
        self._wave.close()


class StreamSource:
    """Any other file, decoded by the package's reader. A file at the
    engine's rate whose length the header gives is seekable (the reader
    seeks exactly); otherwise read() must ask for the samples right after
    the previous ones. samples is the header's length when seekable, else
    the length decoded so far (the whole once read() returned less than
    asked)."""

    channels = 1

    def __init__(self, path, rate):
        from .._wav import AudioFile
        self.path = path
        self._file = AudioFile(path, rate)
        known = self._file.expected_samples is not None
        self.seekable = known and self._file.file_rate == rate
        self._blocks = self._file.blocks()
        self._pending = np.zeros(0, dtype=np.int16)
        self._position = 0
        self.samples = self._file.expected_samples if self.seekable else 0

    def read(self, start, count):
        if start != self._position:
            if not self.seekable:
                raise AudioFormatError("%s can only be read in order (asked for sample %d after %d)"
                                       % (self.path, start, self._position))
            self._file.seek(start)
            self._blocks = self._file.blocks()
            self._pending = np.zeros(0, dtype=np.int16)
            self._position = start
        pieces, have = [self._pending], self._pending.shape[0]
        while have < count:
            block = next(self._blocks, None)
            if block is None:
                break
            pieces.append(np.frombuffer(block, dtype=np.int16).copy())
            have += len(block)
        joined = np.concatenate(pieces)
        out, self._pending = joined[:count], joined[count:]
        self._position += out.shape[0]
        if not self.seekable:
            self.samples = self._position
        return out

    def close(self):
        self._file.close()


def open_source(path, rate):
    """A source for path at rate Hz. Raises AudioFormatError (or OSError)
    with the reason when the file cannot be read."""
    try:
        handle = wave.open(os.fsdecode(path), "rb")
    except OSError:
        raise
    except Exception:  # not a WAV the standard library reads (wave.Error, EOFError, RuntimeError)
        handle = None
    if handle is not None:
        if handle.getsampwidth() == 2 and handle.getframerate() == rate and handle.getnchannels() >= 1:
            return WavSource(path, handle)
        handle.close()
    return StreamSource(path, rate)


def probe(path, rate):
    """(samples at rate, seekable) from the header alone: samples is None
    when the header does not tell, and a file that cannot be read at all
    fails when it is analysed, with the reason."""
    try:
        with wave.open(os.fsdecode(path), "rb") as handle:
            frames, file_rate = handle.getnframes(), handle.getframerate()
            if handle.getsampwidth() == 2 and file_rate == rate and handle.getnchannels() >= 1:
                return frames, True
    except Exception:  # any header the standard library cannot make sense of: the package's reader decides
        pass
    try:
        source = StreamSource(path, rate)
    except Exception:
        return None, False
    try:
        return (source.samples if source.seekable else source._file.expected_samples), source.seekable
    finally:
        source.close()


__all__ = ["open_source", "probe", "AudioFormatError"]
