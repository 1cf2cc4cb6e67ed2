"""Audio of one recording for the scan, as mono 16-bit samples at the
engine's rate, read in bounded pieces from any sample position, through
libzq_audio_io, the reader every host uses (any format libsndfile reads,
mixed down and resampled with libsoxr, with one set of rules for damaged
files and open lengths). A file at the engine's rate whose
header gives its length is read in pieces that several workers analyse;
anything else in one piece."""

import numpy as np

from .._errors import AudioFormatError
from .._wav import AudioFile


class AudioSource:
    """A recording decoded by libzq_audio_io. A file at the engine's rate
    whose length the header gives is seekable (the reader seeks exactly);
    otherwise read() must ask for the samples right after the previous
    ones. samples is the header's length when seekable, else the length
    decoded so far (the whole once read() returned less than asked)."""

    channels = 1

    def __init__(self, path, rate):
        self.path = path
        self._file = AudioFile(path, rate)
        known = self._file.expected_samples is not None
        self.seekable = known and self._file.file_rate == rate
        self._position = 0
        self.samples = self._file.expected_samples if self.seekable else 0

    def read(self, start, count):
        """Up to count mono samples from sample start (fewer at the end)."""
        if start != self._position:
            if not self.seekable:
                raise AudioFormatError("%s can only be read in order (asked for sample %d after %d)"
                                       % (self.path, start, self._position))
            self._file.seek(start)
            self._position = start
        out = np.empty(max(0, count), dtype=np.int16)
        got = self._file.read_into(out.ctypes.data, out.shape[0]) if count > 0 else 0
        self._position += got
        if not self.seekable:
            self.samples = self._position
        return out[:got]

    def close(self):
        self._file.close()


def open_source(path, rate):
    """A source for path at rate Hz. Raises AudioFormatError (or OSError)
    with the reason when the file cannot be read."""
    return AudioSource(path, rate)


def probe(path, rate):
    """(samples at rate, seekable) from the header alone: samples is None
    when the header does not tell, and a file that cannot be read at all
    fails when it is analysed, with the reason."""
    try:
        source = AudioSource(path, rate)
    except Exception:
        return None, False
    try:
        return (source.samples if source.seekable else source._file.expected_samples), source.seekable
    finally:
        source.close()


__all__ = ["open_source", "probe", "AudioFormatError"]
