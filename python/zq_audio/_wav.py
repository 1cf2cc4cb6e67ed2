"""detect_file: reads an audio file through libzq_audio_io, the reader
zq-detect uses (any format libsndfile reads, mixed down to mono and resampled
with libsoxr to the engine's rate), and streams it block by block into an
Engine, so a file of any length takes the same small amount of memory."""

import array
import ctypes
import errno
import os
from typing import Any, Iterator, List, Optional, SupportsFloat, Union

from . import _native as n
from ._engine import Engine, Event, ThresholdSetting
from ._errors import AudioFormatError


class AudioFile:
    """An audio file opened for reading as mono int16 samples at sample_rate.
    Raises FileNotFoundError when path does not exist and AudioFormatError
    when it cannot be read (a folder, not audio, a header that declares a
    rate outside 1000..768000 Hz). Use it as a context manager or call
    close()."""

    def __init__(self, path: Union[str, "os.PathLike[str]"], sample_rate: int) -> None:
        self.path = os.fspath(path)
        self._lib = n.audio_io()
        self._reader: Optional[ctypes.c_void_p] = None
        info = n.AudioIoInfo()
        error = ctypes.create_string_buffer(512)
        encoded = os.fsencode(self.path)
        if b"\0" in encoded:
            raise AudioFormatError("%r: a path cannot hold a NUL character" % (self.path,))
        rate = int(sample_rate)
        if not -2 ** 31 <= rate < 2 ** 31:
            rate = 0  # out of range either way; the library says so instead of seeing a wrapped value
        reader = self._lib.open(encoded, rate, ctypes.byref(info), error, len(error))
        if not reader:
            text = error.value.decode("utf-8", "replace")
            if not os.path.lexists(self.path):
                raise FileNotFoundError(errno.ENOENT, text, self.path)
            raise AudioFormatError("%s: %s" % (self.path, text))
        self._reader = ctypes.c_void_p(reader)
        self.file_rate = info.sampleRate
        self.channels = info.channels
        # Samples at sample_rate the header promises; None when it does not say.
        self.expected_samples = info.expectedSamples if info.expectedSamples >= 0 else None

    def blocks(self) -> Iterator["array.array[int]"]:
        """Yields array('h') blocks of at most 4096 samples until the end.
        Raises AudioFormatError when the file turns out damaged: it decodes
        short of the length its header declares, fails to decode, or holds a
        sample that is not a finite number (NaN, infinity). The blocks
        before the fault were yielded."""
        block = array.array("h", bytes(2 * n.AUDIO_IO_BLOCK_SAMPLES))
        address = ctypes.cast(block.buffer_info()[0], ctypes.POINTER(ctypes.c_int16))
        count = ctypes.c_int32(0)
        error = ctypes.create_string_buffer(512)
        while True:
            if self._reader is None:
                raise AudioFormatError("%s was closed" % self.path)
            status = self._lib.read(self._reader, address, len(block), ctypes.byref(count), error, len(error))
            if status != n.AUDIO_IO_OK:
                raise AudioFormatError("%s: %s" % (self.path, error.value.decode("utf-8", "replace")))
            if count.value == 0:
                return
            # A full block is handed over as it is; the consumer is done with
            # it before the next read overwrites it.
            yield block if count.value == len(block) else block[:count.value]

    def read_into(self, address: int, capacity: int) -> int:
        """Reads up to capacity samples into the int16 buffer at address
        (which must hold that many) and returns how many; fewer only at
        the end. Raises AudioFormatError as blocks() does."""
        count = ctypes.c_int32(0)
        error = ctypes.create_string_buffer(512)
        done = 0
        while done < capacity:
            if self._reader is None:
                raise AudioFormatError("%s was closed" % self.path)
            ask = min(capacity - done, n.AUDIO_IO_BLOCK_SAMPLES)
            status = self._lib.read(self._reader, ctypes.cast(address + 2 * done, ctypes.POINTER(ctypes.c_int16)),
                                    ask, ctypes.byref(count), error, len(error))
            if status != n.AUDIO_IO_OK:
                raise AudioFormatError("%s: %s" % (self.path, error.value.decode("utf-8", "replace")))
            if count.value == 0:
                break
            done += count.value
        return done

    def seek(self, frame: int) -> None:
        """Makes the next blocks() start at frame, so pieces of one file read
        by several AudioFiles join up exactly. Only for a seekable file read
        at its own rate; AudioFormatError says why otherwise."""
        if self._reader is None:
            raise AudioFormatError("%s was closed" % self.path)
        error = ctypes.create_string_buffer(512)
        if self._lib.seek(self._reader, int(frame), error, len(error)) != n.AUDIO_IO_OK:
            raise AudioFormatError("%s: %s" % (self.path, error.value.decode("utf-8", "replace")))

    def close(self) -> None:
        if self._reader is not None:
            self._lib.close(self._reader)
            self._reader = None

    def __enter__(self) -> "AudioFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_reader", None) is not None:
            self.close()


def detect_file(path: Union[str, "os.PathLike[str]"], sample_rate: int = 16000, frame_ms: int = 40,
                model_folder: Optional[str] = None, thresholds: Optional[ThresholdSetting] = None,
                merge_gap: Optional[SupportsFloat] = None) -> List[Event]:
    """Incidents (a list of Event) in an audio file, analysed by a fresh
    engine at sample_rate (16000, the bundled model's, by default). The file
    is read by libzq_audio_io, the reader every host uses: any format libsndfile reads (WAV, FLAC,
    Ogg Vorbis, AIFF, ...), mixed down to mono, resampled with libsoxr when
    its rate differs, and streamed, so memory does not grow with its length.
    A damaged file raises AudioFormatError (see AudioFile.blocks).
    thresholds takes what Engine.thresholds takes."""
    # The engine first: it refuses a configuration it cannot analyse with
    # the list of those it can.
    with Engine(sample_rate=sample_rate, frame_ms=frame_ms, model_folder=model_folder) as engine, \
            AudioFile(path, engine.sample_rate) as audio:
        if thresholds is not None:
            engine.thresholds = thresholds
        with engine.stream(merge_gap=merge_gap) as stream:
            events: List[Event] = []
            for block in audio.blocks():
                events += stream.feed(block)
            events += stream.close()
    return events

