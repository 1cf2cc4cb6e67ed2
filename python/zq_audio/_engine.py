"""Engine: one detector per mono 16-bit stream, over the C engine; incidents
come from the events library, the same code zq-detect uses."""

import ctypes
import dataclasses
import math
import os
import warnings

from . import _native as n
from ._errors import ModelError, ThresholdError, UnsupportedConfigurationError, ZqAudioError
from ._samples import as_samples

SUPPORTED_RATES = (8000, 16000, 32000, 48000)


@dataclasses.dataclass(frozen=True)
class Result:
    """What the engine reported for one frame."""
    processed: bool
    is_event: bool
    kind: str            # "none", "loud" or "classified"
    class_index: int     # 1..7 for a classified sound, else 0
    label: str           # the class's label, "" when not classified
    confidence: float    # probability of the reported class, else 0.0
    level: int           # 0 without an analysis on this frame, else 1..3
    rms_dbfs: float      # the frame's loudness in dBFS


@dataclasses.dataclass(frozen=True)
class Event:
    """One incident: consecutive reports of one sound merged, times in seconds
    from the first sample handed to process_stream."""
    start: float
    end: float
    duration: float
    kind: str            # "loud" or "classified"
    class_index: int     # 1..7 for classified incidents, 0 for loud ones
    label: str
    confidence: float    # peak probability among its analyses (0 for loud)
    peak_dbfs: float     # loudest frame in it
    analyses: int        # analyses that contributed
    loud_frames: int     # frames reported loud
    end_of_input: bool   # an analysis in it ran on quiet frames added after the input ended
    state: str = "ended"  # "opened" (Engine.stream(open_events=True)): it began, its end comes later


def _text(raw):
    return raw.decode("utf-8", "replace")


def supported_configurations():
    """{sample_rate: [frame_ms, ...]} for every configuration the engine analyses."""
    lib = n.native()
    table = {}
    for rate in SUPPORTED_RATES:
        table[rate] = [ms for ms in range(1, 1001) if lib.is_supported(rate, ms)]
    return table


def supported_configurations_text():
    """The supported configurations, one rate per line."""
    lines = []
    for rate, lengths in supported_configurations().items():
        lines.append("  %d Hz: %s" % (rate, ", ".join(map(str, lengths)) + " ms" if lengths else "none"))
    return "\n".join(lines)


def _model_path_text(model_folder):
    if model_folder is None:
        return "zq_audio.bin in ../share beside the engine library"
    return "%r" % (str(model_folder).rstrip("/") + "/zq_audio.bin")


class Engine:
    """One detector for one mono 16-bit PCM stream.

    Engine(sample_rate=16000, frame_ms=40, model_folder=None) loads the model
    (model_folder/zq_audio.bin; None: the engine's default ../share beside
    the library) and applies the thresholds the model recommends, as zq-detect
    does. Use it as a context manager, or call close(); a closed engine raises
    ZqAudioError. One engine must not be used from two threads at once.
    """

    def __init__(self, sample_rate=16000, frame_ms=40, model_folder=None):
        lib = n.native()
        self._lib = lib
        self._handle = None
        sample_rate, frame_ms = int(sample_rate), int(frame_ms)
        if not lib.is_supported(sample_rate, frame_ms):
            raise UnsupportedConfigurationError(
                "%d Hz with %d ms frames is not a configuration the engine analyses; supported:\n%s"
                % (sample_rate, frame_ms, supported_configurations_text()))
        self.sample_rate = sample_rate
        self.frame_ms = frame_ms
        self.frame_size = (sample_rate // 1000) * frame_ms
        self.model_folder = None if model_folder is None else os.fsdecode(model_folder)
        folder = None if model_folder is None else os.fsencode(model_folder)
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
        if lib.read_model_info(folder, ctypes.byref(rate), ctypes.byref(ms), None, 0) == n.EVENTS_OK:
            self.trained_for = (rate.value, ms.value)
        else:
            self.trained_for = (16000, 40)
        if self.trained_for != (sample_rate, frame_ms):
            warnings.warn("analysing %d Hz with %d ms frames, but the model was trained for %d Hz with %d ms frames: "
                          "it detects less; use Engine(sample_rate=%d, frame_ms=%d) and resample the audio"
                          % ((sample_rate, frame_ms) + self.trained_for + self.trained_for), stacklevel=2)

    # -- lifetime -------------------------------------------------------------

    def close(self):
        """Releases the engine; further calls raise ZqAudioError. Idempotent."""
        if self._handle is not None:
            self._lib.release(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()

    def _live(self):
        if self._handle is None:
            raise ZqAudioError("this Engine was closed; create a new one")
        return self._handle

    # -- labels and thresholds -------------------------------------------------

    @property
    def labels(self):
        """The eight class names: index 0 is the background, 1..7 the classes."""
        return list(self._label_list)

    @property
    def thresholds(self):
        """The seven thresholds in use, for classes 1..7 (a list of floats).

        Set it to one number (all classes), seven numbers, a dict by label or
        class index ({"siren": 0.5, 4: 0.9}; classes not named keep theirs), or
        a string as zq-detect --thresholds takes it. Values must lie in [0, 1];
        a refused setting raises ThresholdError and changes nothing."""
        params = n.Params()
        if self._lib.get_params(self._live(), ctypes.byref(params)) != n.SUCCESS:
            raise ZqAudioError("the engine's thresholds could not be read")
        return [float(v) for v in params.thresholds]

    @thresholds.setter
    def thresholds(self, value):
        current = self.thresholds
        if isinstance(value, str):
            text = value
        elif isinstance(value, dict):
            text = ", ".join("%s=%s" % (k, self._number(v)) for k, v in value.items())
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            text = self._number(value)
        else:
            try:
                values = list(value)
            except TypeError:
                raise ThresholdError("thresholds take a number, seven numbers, a dict by label or class index, "
                                     "or a string (got %r)" % (value,)) from None
            if len(values) != n.CLASS_COUNT:
                raise ThresholdError("thresholds take seven values, for classes 1..7 (%s); got %d"
                                     % (", ".join(self.labels[1:]), len(values)))
            text = ",".join(self._number(v) for v in values)
        raw = (ctypes.c_float * n.CLASS_COUNT)(*current)
        note = ctypes.create_string_buffer(512)
        error = ctypes.create_string_buffer(1024)
        if self._lib.parse_thresholds(text.encode(), ctypes.byref(self._labels), raw, note, len(note),
                                      error, len(error)) != n.EVENTS_OK:
            raise ThresholdError(_text(error.value))
        if note.value:
            warnings.warn(_text(note.value), stacklevel=2)
        self._set_raw_thresholds(list(raw))

    @staticmethod
    def _number(v):
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ThresholdError("a threshold must be a number from 0 to 1 (got %r)" % (v,))
        return repr(float(v))

    def _set_raw_thresholds(self, values):
        params = n.Params((ctypes.c_float * n.CLASS_COUNT)(*values))
        if self._lib.set_params(self._live(), ctypes.byref(params)) != n.SUCCESS:
            raise ZqAudioError("the engine refused the thresholds")

    # -- processing ------------------------------------------------------------

    def _run(self, pointer, result):
        frame = (ctypes.c_void_p * 1)(ctypes.cast(pointer, ctypes.c_void_p))
        code = self._lib.process(self._live(), 0, frame, ctypes.byref(result))
        if code != n.SUCCESS:
            raise ZqAudioError("the engine failed on this frame (code %d); the engine stays usable" % code)

    def _result(self, raw, rms):
        kind = {n.EVENT_LOUD: "loud", n.EVENT_CLASSIFIED: "classified"}.get(raw.eventType, "none")
        label = self._label_list[raw.classIndex] if kind == "classified" and 1 <= raw.classIndex <= 7 else ""
        return Result(bool(raw.processed), bool(raw.isEvent), kind if raw.isEvent else "none", raw.classIndex,
                      label, float(raw.confidence), raw.level, float(self._lib.rms_to_dbfs(rms)))

    def process(self, frame):
        """Analyses one frame of exactly frame_size samples (numpy int16,
        array('h'), bytes of little-endian PCM or ints) and returns its Result."""
        samples = as_samples(frame)
        if samples.count != self.frame_size:
            raise ValueError("a frame holds %d samples (%d Hz, %d ms); got %d. Use process_stream for audio of "
                             "any length" % (self.frame_size, self.sample_rate, self.frame_ms, samples.count))
        raw = n.AudioResult()
        self._run(samples.pointer(), raw)
        rms = self._lib.frame_rms(samples.pointer(), self.frame_size)
        return self._result(raw, rms)

    def process_stream(self, samples, merge_gap=None):
        """Analyses a whole stream (any length) and returns its incidents, as
        zq-detect reports them for a file: frames are cut from the start, a
        last partial frame is completed with silence, a countdown cut short by
        the end is completed with quiet frames, and consecutive reports of one
        sound are merged (merge_gap seconds; None: the library's default).
        The engine's noise floor carries over from earlier calls."""
        with self.stream(merge_gap=merge_gap) as stream:
            return stream.feed(samples) + stream.close()

    def stream(self, merge_gap=None, open_events=False):
        """A Stream for audio that arrives in pieces (a microphone, a socket):
        feed() returns the incidents completed so far, close() the rest. With
        open_events, an incident is also returned (state "opened") as soon as
        it begins, so a long sound is known before it ends."""
        return Stream(self, merge_gap, open_events)

    def _event(self, inc):
        return Event(float(inc.start), float(inc.end), float(inc.duration),
                     "classified" if inc.kind == n.KIND_CLASSIFIED else "loud", inc.classIndex,
                     _text(inc.label), float(inc.peakConfidence), float(inc.peakDbfs), inc.analyses,
                     inc.loudFrames, bool(inc.flags & n.FLAG_END_OF_INPUT),
                     "opened" if inc.state == n.STATE_OPENED else "ended")


class Stream:
    """Incidents of one live stream analysed by an Engine: feed() takes pieces
    of any size and returns the incidents they completed (an incident ends
    when nothing can extend it any more: at most the merge gap plus one
    second after its last frame); close() ends the input as zq-detect ends a
    file and returns the rest. Times count from the first sample fed. Use it
    as a context manager or call close(); one Stream at a time per Engine."""

    def __init__(self, engine, merge_gap=None, open_events=False):
        gap = -1.0 if merge_gap is None else float(merge_gap)
        if math.isnan(gap):
            raise ValueError("merge_gap must be a number of seconds")
        engine._live()
        self._engine = engine
        self._lib = engine._lib
        config = n.MergerConfig(engine.sample_rate, engine.frame_size, gap, 1 if open_events else 0,
                                ctypes.pointer(engine._labels))
        merger = self._lib.merger_create(ctypes.byref(config))
        if not merger:
            raise ZqAudioError("the incident merger could not be created (out of memory?)")
        self._merger = ctypes.c_void_p(merger)
        self._index = 0
        self._frame = (ctypes.c_int16 * engine.frame_size)()
        self._held = 0  # samples of a partial frame waiting in _frame
        self._out = (n.Incident * n.OUTPUT_CAPACITY)()
        self._count = ctypes.c_int32(0)
        self._raw = n.AudioResult()

    def _push(self, pointer, flags, events):
        engine = self._engine
        engine._run(pointer, self._raw)
        rms = self._lib.frame_rms(pointer, engine.frame_size)
        code = self._lib.merger_push(self._merger, self._index, ctypes.byref(self._raw), rms, flags, self._out,
                                     len(self._out), ctypes.byref(self._count))
        if code != n.EVENTS_OK:
            raise ZqAudioError("the incident merger refused frame %d (code %d)" % (self._index, code))
        self._index += 1
        events.extend(map(engine._event, self._out[:self._count.value]))

    def _open(self):
        if self._merger is None:
            raise ZqAudioError("this Stream was closed; start a new one with Engine.stream()")

    def feed(self, samples):
        """Analyses the next samples (any of the forms Engine.process takes);
        returns the incidents completed so far, oldest start first."""
        self._open()
        block = as_samples(samples)
        size = self._engine.frame_size
        events = []
        at = 0
        if self._held:
            take = min(size - self._held, block.count)
            ctypes.memmove(ctypes.addressof(self._frame) + 2 * self._held, block.pointer(0), 2 * take)
            self._held += take
            at = take
            if self._held < size:
                return events
            self._push(self._frame, 0, events)
            self._held = 0
        while block.count - at >= size:
            self._push(block.pointer(at), 0, events)
            at += size
        if at < block.count:
            self._held = block.count - at
            ctypes.memmove(self._frame, block.pointer(at), 2 * self._held)
        return events

    def close(self):
        """Ends the input: a partial frame is completed with silence, a
        countdown the end cut short with quiet frames (its incident is marked
        end_of_input); returns the remaining incidents. Idempotent."""
        if self._merger is None:
            return []
        events = []
        try:
            if self._held:
                ctypes.memset(ctypes.addressof(self._frame) + 2 * self._held, 0, 2 * (len(self._frame) - self._held))
                self._push(self._frame, 0, events)
                self._held = 0
            quiet = (ctypes.c_int16 * self._engine.frame_size)()
            for _ in range(PADDING_FRAMES if self._index > 0 else 0):
                self._push(quiet, n.FRAME_PADDING, events)
                if self._raw.level > 0:
                    break  # the countdown's analysis ran, as zq-detect stops
            while True:
                if self._lib.merger_flush(self._merger, self._out, len(self._out),
                                          ctypes.byref(self._count)) != n.EVENTS_OK:
                    raise ZqAudioError("the incident merger could not be flushed")
                if self._count.value == 0:
                    break
                events.extend(map(self._engine._event, self._out[:self._count.value]))
        finally:
            self._release()
        return events

    def _release(self):
        if self._merger is not None:
            self._lib.merger_release(self._merger)
            self._merger = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()  # what close() would return is dropped: call it to get the last incidents
        return False

    def __del__(self):
        if getattr(self, "_merger", None) is not None:
            self._release()


# Most quiet frames added after the end of a stream: enough to finish any
# countdown (25 frames, the first of which was a real one); zq-detect's rule.
PADDING_FRAMES = 24
