"""Engine: one detector per mono 16-bit stream, over the C engine; incidents
come from the events library, the same code zq-detect uses."""

import contextlib
import ctypes
import dataclasses
import decimal
import math
import numbers
import operator
import os
import struct
import threading
import warnings
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, SupportsFloat, Union

from . import _native as n
from ._errors import AudioFormatError, ModelError, ThresholdError, UnsupportedConfigurationError, ZqAudioError
from ._samples import SampleInput, as_samples

SUPPORTED_RATES = (8000, 16000, 32000, 48000)

# What Engine.thresholds takes: one number, a mapping by label or class
# index (str or int keys), seven numbers (any iterable, numpy arrays
# included), or text.
ThresholdSetting = Union[SupportsFloat, str, Mapping[Any, SupportsFloat], Iterable[SupportsFloat]]


@dataclasses.dataclass(frozen=True)
class Result:
    """What the engine reported for one frame."""
    processed: bool
    is_event: bool
    kind: str                # "none", "loud" or "classified"
    class_index: int         # 1..7 for a classified sound, else 0
    label: Optional[str]     # the class's label; None unless classified
    confidence: float        # probability of the reported class, else 0.0
    level: int               # 0 without an analysis on this frame, else 1..3
    rms_dbfs: float          # the frame's loudness in dBFS


@dataclasses.dataclass(frozen=True)
class Event:
    """One incident: consecutive reports of one sound merged. Times are in
    seconds from the first sample handed to process_stream or the Stream;
    they fall on frame boundaries, so they are whole milliseconds: `start`,
    `end` and `duration` are the floats nearest those decimals (0.08 prints
    as 0.08), and start_ms, end_ms and duration_ms give them as integers."""
    start: float
    end: float
    duration: float
    kind: str                # "loud" or "classified"
    class_index: int         # 1..7 for classified incidents, 0 for loud ones
    label: Optional[str]     # the class's label; None for loud incidents (null in zq-detect's JSON)
    confidence: float        # peak probability among its analyses (0 for loud)
    peak_dbfs: float         # loudest frame in it
    analyses: int            # analyses that contributed
    loud_frames: int         # frames reported loud
    end_of_input: bool       # an analysis in it ran on quiet frames added after the input ended
    state: str = "ended"     # "opened" (Engine.stream(open_events=True)): it began, its end comes later

    @property
    def start_ms(self) -> int:
        """start in whole milliseconds."""
        return _whole_ms(self.start)

    @property
    def end_ms(self) -> int:
        """end in whole milliseconds."""
        return _whole_ms(self.end)

    @property
    def duration_ms(self) -> int:
        """end_ms - start_ms."""
        return self.end_ms - self.start_ms


def _whole_ms(seconds: float) -> int:
    return int(round(seconds * 1000))


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _shortest_single(value: float) -> float:
    """The float of the shortest decimal that names the same single-precision
    value, so a threshold stored as 0.95f reads back as 0.95, not
    0.949999988079071."""
    single = float(struct.unpack("f", struct.pack("f", value))[0])
    if not math.isfinite(single):
        return single
    for digits in range(1, 10):
        shortest = float("%.*g" % (digits, single))
        if float(struct.unpack("f", struct.pack("f", shortest))[0]) == single:
            return shortest
    return single


def supported_configurations() -> Dict[int, List[int]]:
    """{sample_rate: [frame_ms, ...]} for every configuration the engine analyses."""
    lib = n.native()
    table = {}
    for rate in SUPPORTED_RATES:
        table[rate] = [ms for ms in range(1, 1001) if lib.is_supported(rate, ms)]
    return table


def supported_configurations_text() -> str:
    """The supported configurations, one rate per line."""
    lines = []
    for rate, lengths in supported_configurations().items():
        lines.append("  %d Hz: %s" % (rate, ", ".join(map(str, lengths)) + " ms" if lengths else "none"))
    return "\n".join(lines)


def _model_path_text(model_folder: Optional[str]) -> str:
    if model_folder is None:
        return "zq_audio.bin in ../share beside the engine library"
    return "%r" % (str(model_folder).rstrip("/") + "/zq_audio.bin")


def _configuration_value(name: str, value: Any) -> int:
    """sample_rate or frame_ms as an int32 the engine can be asked about;
    anything else is an unsupported configuration, not a ctypes error."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)
    except TypeError:
        raise UnsupportedConfigurationError("%s must be a whole number (got %r); supported configurations:\n%s"
                                            % (name, value, supported_configurations_text())) from None
    return number if -2**31 <= number < 2**31 else 0


def _threshold_value_text(value: Any) -> str:
    """A threshold number as the threshold parser reads it in any locale:
    a value in [0, 1] is written as integer digits and a decimal exponent
    ("5e-1" for 0.5), with no decimal point that a host's LC_NUMERIC could
    read as something else. Others are written plainly for the parser to
    refuse by name ("1.5", "nan"); a value too large for a float is "inf"."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, decimal.Decimal)):
        raise ThresholdError("a threshold must be a number from 0 to 1 (got %r)" % (value,))
    try:
        number = float(value)
    except OverflowError:
        return "-inf" if str(value).startswith("-") else "inf"
    if not 0.0 <= number <= 1.0:
        return repr(number)
    _, digits, exponent = decimal.Decimal(repr(number)).as_tuple()
    return "%se%d" % ("".join(map(str, digits)), int(exponent))


def _threshold_key_text(key: Any) -> str:
    """A dict key (a label or a class index) as the threshold parser reads
    it; a key that would read as more than one item is refused."""
    if isinstance(key, str):
        if any(c in key for c in ",=\0"):
            raise ThresholdError("a threshold key is one label or class index; %r holds ',', '=' or a NUL "
                                 "character, which no label does" % (key,))
        return key
    if isinstance(key, numbers.Integral) and not isinstance(key, bool):
        return str(int(key))
    raise ThresholdError("a threshold key is a label or a class index 1..7 (got %r)" % (key,))


class _Thresholds:
    """Engine.thresholds: reads as a mapping label -> value and takes any
    ThresholdSetting (a descriptor, so type checkers see both types)."""

    def __get__(self, engine: Optional["Engine"], owner: Any = None) -> Dict[str, float]:
        if engine is None:
            raise AttributeError("thresholds belong to an Engine instance")
        return engine._get_thresholds()

    def __set__(self, engine: "Engine", value: ThresholdSetting) -> None:
        engine._set_thresholds(value)


class Engine:
    """One detector for one mono 16-bit PCM stream.

    Engine(sample_rate=16000, frame_ms=40, model_folder=None) loads the model
    (model_folder/zq_audio.bin; None: the engine's default ../share beside
    the library) and applies the thresholds the model recommends (the
    session's order: 0.99, then the model's, then the caller's). Use it as a context manager, or call close(); a closed engine raises
    ZqAudioError.

    Threads: calls on one engine are serialised (the engine analyses one
    frame at a time anyway). close() waits for a call in flight to finish;
    calls made after it raise ZqAudioError. Frames from several threads are
    still one stream to the engine: give each audio stream its own Engine.
    """

    def __init__(self, sample_rate: int = 16000, frame_ms: int = 40,
                 model_folder: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", None] = None) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self._lock = threading.RLock()
        # True once audio went in without an end of input after it: the
        # engine may be counting down towards an analysis of that audio.
        self._unsettled = False
        lib = n.native()
        self._lib = lib
        sample_rate = _configuration_value("sample_rate", sample_rate)
        frame_ms = _configuration_value("frame_ms", frame_ms)
        if not lib.is_supported(sample_rate, frame_ms):
            raise UnsupportedConfigurationError(
                "%d Hz with %d ms frames is not a configuration the engine analyses; supported:\n%s"
                % (sample_rate, frame_ms, supported_configurations_text()))
        self.sample_rate = sample_rate
        self.frame_ms = frame_ms
        self.frame_size = (sample_rate // 1000) * frame_ms
        folder = None if model_folder is None else os.fsencode(model_folder)
        self.model_folder = None if folder is None else os.fsdecode(folder)
        if folder is not None and b"\0" in folder:
            raise ModelError("model_folder %r holds a NUL character, which no path does; pass the folder that "
                             "holds zq_audio.bin" % (self.model_folder,))
        self._folder = folder

        init = n.InitParams(sample_rate, 1, frame_ms, folder)
        handle = lib.init(ctypes.byref(init))
        if not handle:
            raise ModelError(
                "the sound model %s could not be loaded (missing, unreadable, or a network the engine cannot use); "
                "pass model_folder= the folder that holds zq_audio.bin, and check the file with "
                "'zq-container verify'" % _model_path_text(self.model_folder))
        self._handle = ctypes.c_void_p(handle)

        error = ctypes.create_string_buffer(512)
        self._labels = n.Labels()
        if lib.read_labels(folder, ctypes.byref(self._labels), error, len(error)) == n.EVENTS_ERROR:
            self.close()
            raise ModelError("the labels of %s cannot be read (%s); repack the model with a valid labels stream"
                             % (_model_path_text(self.model_folder), _text(error.value)))
        self._label_list = [_text(bytes(name).split(b"\0", 1)[0]) for name in self._labels.names]
        recommended = (ctypes.c_float * n.CLASS_COUNT)()
        if lib.read_thresholds(folder, recommended, error, len(error)) == n.EVENTS_ERROR:
            self.close()
            raise ModelError("the recommended thresholds of %s cannot be read (%s); repack the model with a valid "
                             "thresholds stream" % (_model_path_text(self.model_folder), _text(error.value)))
        self._set_raw_thresholds(list(recommended))
        rate, ms = ctypes.c_int32(0), ctypes.c_int32(0)
        status = lib.read_model_info(folder, ctypes.byref(rate), ctypes.byref(ms), error, len(error))
        if status == n.EVENTS_ERROR:
            self.close()
            raise ModelError("the training configuration of %s cannot be read (%s); repack the model with a valid "
                             "model_info stream" % (_model_path_text(self.model_folder), _text(error.value)))
        self.trained_for = (rate.value, ms.value) if status == n.EVENTS_OK else (16000, 40)
        if self.trained_for != (sample_rate, frame_ms):
            warnings.warn("analysing %d Hz with %d ms frames, but the model was trained for %d Hz with %d ms frames: "
                          "it detects less; use Engine(sample_rate=%d, frame_ms=%d) and resample the audio"
                          % ((sample_rate, frame_ms) + self.trained_for + self.trained_for), stacklevel=2)

    # -- lifetime -------------------------------------------------------------

    def close(self) -> None:
        """Releases the engine once any call in flight on another thread has
        finished; further calls raise ZqAudioError. Idempotent."""
        with self._lock:
            if self._handle is not None:
                self._lib.release(self._handle)
                self._handle = None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # Nothing else can hold this engine any more: no lock is needed.
        if getattr(self, "_handle", None) is not None:
            self._lib.release(self._handle)
            self._handle = None

    def _live(self) -> ctypes.c_void_p:
        """The handle, or ZqAudioError once closed. A caller that passes it
        to C holds self._lock meanwhile (or uses _holding), so that close()
        cannot free the engine under the call."""
        if self._handle is None:
            raise ZqAudioError("this Engine was closed; create a new one")
        return self._handle

    @contextlib.contextmanager
    def _holding(self) -> Iterator[ctypes.c_void_p]:
        """The handle, held against close() for the duration of the block."""
        with self._lock:
            yield self._live()

    # -- labels and thresholds -------------------------------------------------

    thresholds = _Thresholds()
    """The thresholds in use, by label ({"siren": 0.9, ...}, classes 1..7
    in order). Each is stored in single precision and read back as the
    shortest decimal that names it (0.95, not 0.949999988).

    Set it to one number (all classes), seven numbers, a mapping by label
    or class index ({"siren": 0.5, 4: 0.9}; classes not named keep theirs;
    what this property returns is such a mapping), or a string as
    zq-detect --thresholds takes it. Numbers are Python or numpy numbers
    in [0, 1]; a refused setting raises ThresholdError and changes
    nothing."""

    @property
    def labels(self) -> List[str]:
        """The eight class names: index 0 is the background, 1..7 the classes."""
        return list(self._label_list)

    def _get_thresholds(self) -> Dict[str, float]:
        values = self._raw_thresholds()
        return {label: _shortest_single(v) for label, v in zip(self._label_list[1:], values)}

    def _set_thresholds(self, value: ThresholdSetting) -> None:
        if isinstance(value, str):
            if "\0" in value:
                raise ThresholdError("the threshold setting %r holds a NUL character" % (value,))
            text = value
        elif isinstance(value, Mapping):
            text = ", ".join("%s=%s" % (_threshold_key_text(k), _threshold_value_text(v)) for k, v in value.items())
        elif isinstance(value, (numbers.Real, decimal.Decimal)) and not isinstance(value, bool):
            text = _threshold_value_text(value)
        elif isinstance(value, (bytes, bytearray)):
            raise ThresholdError("thresholds take a str, not bytes (got %r)" % (value,))
        else:
            try:
                values = list(value)  # type: ignore[arg-type]
            except TypeError:
                raise ThresholdError("thresholds take a number, seven numbers, a dict by label or class index, "
                                     "or a string (got %r)" % (value,)) from None
            if len(values) != n.CLASS_COUNT:
                raise ThresholdError("thresholds take seven values, for classes 1..7 (%s); got %d"
                                     % (", ".join(self.labels[1:]), len(values)))
            text = ",".join(_threshold_value_text(v) for v in values)
        with self._holding():
            raw = (ctypes.c_float * n.CLASS_COUNT)(*self._raw_thresholds())
            note = ctypes.create_string_buffer(512)
            error = ctypes.create_string_buffer(1024)
            if self._lib.parse_thresholds(text.encode(), ctypes.byref(self._labels), raw, note, len(note),
                                          error, len(error)) != n.EVENTS_OK:
                raise ThresholdError(_text(error.value))
            self._set_raw_thresholds(list(raw))
        if note.value:
            warnings.warn(_text(note.value), stacklevel=3)  # the assignment in the caller's code

    def _raw_thresholds(self) -> List[float]:
        params = n.Params()
        with self._holding() as handle:
            if self._lib.get_params(handle, ctypes.byref(params)) != n.SUCCESS:
                raise ZqAudioError("the engine's thresholds could not be read")
        return [float(v) for v in params.thresholds]

    def _set_raw_thresholds(self, values: List[float]) -> None:
        params = n.Params((ctypes.c_float * n.CLASS_COUNT)(*values))
        with self._holding() as handle:
            if self._lib.set_params(handle, ctypes.byref(params)) != n.SUCCESS:
                raise ZqAudioError("the engine refused the thresholds")

    # -- processing ------------------------------------------------------------

    def _run(self, pointer: Any, result: n.AudioResult, padding: bool = False) -> None:
        """One frame through the engine; padding marks a quiet frame added
        after the input ended."""
        frame = (ctypes.c_void_p * 1)(ctypes.cast(pointer, ctypes.c_void_p))
        with self._holding() as handle:
            code = self._lib.process(handle, 0, frame, ctypes.byref(result))
            if not padding:
                self._unsettled = True
        if code != n.SUCCESS:
            raise ZqAudioError("the engine failed on this frame (code %d); the engine stays usable" % code)

    def _result(self, raw: n.AudioResult, rms: float) -> Result:
        kind = {n.EVENT_LOUD: "loud", n.EVENT_CLASSIFIED: "classified"}.get(raw.eventType, "none")
        classified = raw.isEvent and kind == "classified" and 1 <= raw.classIndex <= 7
        label = self._label_list[raw.classIndex] if classified else None
        return Result(bool(raw.processed), bool(raw.isEvent), kind if raw.isEvent else "none", raw.classIndex,
                      label, float(raw.confidence), raw.level, float(self._lib.rms_to_dbfs(rms)))

    def process(self, frame: SampleInput) -> Result:
        """Analyses one frame of exactly frame_size samples (numpy integer
        array, array of integers, bytes of little-endian 16-bit PCM, or a
        sequence of ints; see as_samples for the rule on integer widths) and
        returns its Result."""
        samples = as_samples(frame)
        if samples.count != self.frame_size:
            raise ValueError("a frame holds %d samples (%d Hz, %d ms); got %d. Use process_stream for audio of "
                             "any length" % (self.frame_size, self.sample_rate, self.frame_ms, samples.count))
        raw = n.AudioResult()
        self._run(samples.pointer(), raw)
        rms = self._lib.frame_rms(samples.pointer(), self.frame_size)
        return self._result(raw, rms)

    def process_stream(self, samples: SampleInput, merge_gap: Optional[SupportsFloat] = None) -> List[Event]:
        """Analyses a whole stream (any length) and returns its incidents, as
        zq-detect reports them for a file: frames are cut from the start, a
        last partial frame is completed with silence, a countdown cut short by
        the end is completed with quiet frames, and consecutive reports of one
        sound are merged (merge_gap seconds, finite and >= 0; None: the
        library's default of 1 s). The engine's noise floor carries over from
        earlier calls."""
        with self.stream(merge_gap=merge_gap) as stream:
            return stream.feed(samples) + stream.close()

    def stream(self, merge_gap: Optional[SupportsFloat] = None, open_events: bool = False) -> "Stream":
        """A Stream for audio that arrives in pieces (a microphone, a socket):
        feed() returns the incidents completed so far, close() the rest. With
        open_events, an incident is also returned (state "opened") as soon as
        it begins, so a long sound is known before it ends.

        A Stream starts from a settled engine: a countdown that earlier audio
        left open (a Stream left without close(), frames given to process())
        is first completed with quiet frames and its analysis dropped, so no
        analysis of the new stream covers audio from before it."""
        return Stream(self, merge_gap, open_events)

    def _settle(self) -> None:
        """Completes, with quiet frames whose results are dropped, a
        countdown that audio given without an end of input may have left
        open (zqEvents_SettleEngine). The engine does not tell whether one
        is open, so only an engine that took audio since its last end of
        input is settled. The caller holds the engine (_holding)."""
        if not self._unsettled:
            return
        with self._holding() as handle:
            if self._lib.settle_engine(handle, None) != n.EVENTS_OK:
                raise ZqAudioError("the engine could not be settled")
            self._unsettled = False

    def _event(self, inc: n.Incident) -> Event:
        start_ms, end_ms = _whole_ms(inc.start), _whole_ms(inc.end)
        classified = inc.kind == n.KIND_CLASSIFIED
        return Event(start_ms / 1000, end_ms / 1000, (end_ms - start_ms) / 1000,
                     "classified" if classified else "loud", inc.classIndex,
                     _text(inc.label) if classified else None, float(inc.peakConfidence), float(inc.peakDbfs),
                     inc.analyses, inc.loudFrames, bool(inc.flags & n.FLAG_END_OF_INPUT),
                     "opened" if inc.state == n.STATE_OPENED else "ended")


def _merge_gap_value(merge_gap: Any) -> float:
    """The merger's merge gap: None selects the library's default (-1).
    The limits are the library's settings table's, as every host's."""
    if merge_gap is None:
        return -1.0
    limits = n.native().setting("merge_gap")
    if isinstance(merge_gap, bool) or not isinstance(merge_gap, (numbers.Real, decimal.Decimal)):
        raise ValueError("merge_gap must be a number of seconds or None (got %r)" % (merge_gap,))
    try:
        gap = float(merge_gap)
    except OverflowError:
        gap = math.inf
    if not (limits.minimum <= gap <= limits.maximum):
        raise ValueError("merge_gap must be a number of seconds between %g and %g, or None for the default of %g s "
                         "(got %r)" % (limits.minimum, limits.maximum, limits.defaultValue, merge_gap))
    return gap


class Stream:
    """Incidents of one live stream analysed by an Engine: feed() takes pieces
    of any size and returns the incidents they completed (an incident ends
    when nothing can extend it any more: at most the merge gap plus one
    second after its last frame); close() ends the input through the session's
    end of input and returns the rest. Times count from the first sample fed. Use it
    as a context manager or call close(); one Stream at a time per Engine.

    The events library's session does the work (frames, merging, the
    end-of-input padding); the Stream hands it the engine and the pieces.

    A stream's pieces come in order from one thread: a feed() or close()
    while another thread is inside one raises ZqAudioError instead of
    mixing the two threads' audio."""

    def __init__(self, engine: Engine, merge_gap: Optional[SupportsFloat] = None, open_events: bool = False) -> None:
        self._session: Optional[ctypes.c_void_p] = None
        self._busy = threading.Lock()
        gap = _merge_gap_value(merge_gap)
        self._engine = engine
        self._lib = engine._lib
        error = ctypes.create_string_buffer(512)
        problem = ctypes.c_int32(0)
        with engine._holding() as handle:
            # A closed engine is refused now, not at the first frame.
            engine._settle()
            config = n.SessionConfig(sampleRate=engine.sample_rate, frameMs=engine.frame_ms,
                                     modelFolder=engine._folder, engine=handle.value, labels=ctypes.pointer(engine._labels),
                                     mergeGap=gap, reportOpened=1 if open_events else 0)
            session = self._lib.session_create(ctypes.byref(config), ctypes.byref(problem), error, len(error))
        if not session:
            if problem.value == n.PROBLEM_SETTINGS:
                raise ValueError("merge_gap %r is refused: %s" % (merge_gap, _text(error.value)))
            raise ZqAudioError("the stream could not be started: %s" % _text(error.value))
        self._session = ctypes.c_void_p(session)
        self._odd = b""  # the first byte of a sample whose second byte is in the next piece
        self._out = (n.Incident * n.OUTPUT_CAPACITY)()
        self._count = ctypes.c_int32(0)
        self._stats = n.SessionStats()

    @contextlib.contextmanager
    def _exclusive(self) -> Iterator[None]:
        if not self._busy.acquire(blocking=False):
            raise ZqAudioError("another thread is feeding or closing this Stream; a Stream takes its pieces from "
                               "one thread at a time (give each audio stream its own Engine and Stream)")
        try:
            yield
        finally:
            self._busy.release()

    def _open(self) -> None:
        if self._session is None:
            raise ZqAudioError("this Stream was closed; start a new one with Engine.stream()")

    def _failed_frames(self) -> int:
        self._lib.session_stats(self._session, ctypes.byref(self._stats))
        return int(self._stats.failedFrames)

    def _collect(self, call: Any, events: List[Event]) -> None:
        """Runs call(first, out, capacity, count), and again (first False:
        nothing more to do) while incidents wait."""
        first = True
        while True:
            code = call(first, self._out, len(self._out), ctypes.byref(self._count))
            first = False
            if code != n.EVENTS_OK:
                raise ZqAudioError("the events library refused the stream's samples (code %d)" % code)
            if self._count.value == 0:
                return
            events.extend(map(self._engine._event, self._out[:self._count.value]))

    def _whole_samples(self, samples: SampleInput) -> SampleInput:
        """Bytes may end in the middle of a sample: the odd byte waits for
        the next piece."""
        if isinstance(samples, (bytes, bytearray, memoryview)):
            data = self._odd + bytes(samples)
            cut = len(data) - len(data) % 2
            self._odd = data[cut:]
            return data[:cut]
        if self._odd:
            raise AudioFormatError("the last piece of bytes ended in the middle of a sample; feed the rest of it "
                                   "as bytes before switching to another form")
        return samples

    def feed(self, samples: SampleInput) -> List[Event]:
        """Analyses the next samples (any of the forms Engine.process takes;
        bytes of any length, an odd byte waiting for the next piece);
        returns the incidents completed so far, oldest start first."""
        with self._exclusive():
            self._open()
            block = as_samples(self._whole_samples(samples))
            events: List[Event] = []
            if block.count == 0:
                return events
            engine = self._engine
            failed = self._failed_frames()
            with engine._holding():
                engine._unsettled = True
                self._collect(lambda first, out, capacity, count: self._lib.session_push(
                    self._session, block.pointer(0) if first else None, block.count if first else 0, out, capacity,
                    count), events)
            if self._failed_frames() != failed:
                raise ZqAudioError("the engine failed on frame %d; the engine stays usable"
                                   % self._stats.firstFailedFrame)
            return events

    def close(self) -> List[Event]:
        """Ends the input: a partial frame is completed with silence, a
        countdown the end cut short with quiet frames (its incident is marked
        end_of_input); returns the remaining incidents. A last odd byte is
        half a sample and is dropped. Idempotent."""
        with self._exclusive():
            if self._session is None:
                return []
            events: List[Event] = []
            try:
                with self._engine._holding():
                    self._collect(lambda first, out, capacity, count: self._lib.session_end_input(
                        self._session, out, capacity, count), events)
                    self._engine._unsettled = False
            finally:
                self._release()
            return events

    def _release(self) -> None:
        if self._session is not None:
            self._lib.session_release(self._session)
            self._session = None

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        # What close() would return is dropped: call it to get the last
        # incidents. Waits for a feed() in flight on another thread.
        with self._busy:
            self._release()

    def __del__(self) -> None:
        if getattr(self, "_session", None) is not None:
            self._release()
