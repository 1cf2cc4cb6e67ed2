"""One piece of one recording through a fresh engine: the work a scan hands
to a worker. Pieces of a long recording give together exactly the incidents
of the whole recording, so they can run anywhere and in any order.

Why a piece can start in the middle: the engine's state is its noise floor
(the median frame RMS of the previous block of 1500 frames, blocks counted
from the first frame), the samples of the current block, its countdown and
its ring of 25 frames. Started at a block boundary, a fresh engine has the
exact floor one block later. The countdown and the ring agree once a run of
quiet frames has passed: frames that cannot start a countdown because their
RMS is at most 750 above the exact floor (computed here from the audio,
with the engine's own RMS). After `sync_gap` such frames every countdown
has ended and every incident has been completed, in the whole run as in
the piece's, so from the frame after such a run (a "sync point") both
engines and both incident mergers produce the same records.

Piece i is given a nominal start A_i (a multiple of 1500 frames) and the
next piece's A_{i+1}. It owns the frames from the first sync point whose
quiet run lies at or after A_i to the first whose run lies at or after
A_{i+1}: both ends are a function of the audio alone, so neighbouring
pieces agree on them without talking. A piece whose start point is its
successor's owns nothing; a recording without quiet runs is analysed by one
piece to its end, which is slower but still exact."""

import ctypes
import math
import os

import numpy as np

from .. import _native as n
from .._engine import PADDING_FRAMES, Engine
from .._errors import ZqAudioError
from ._source import open_source

CALIBRATION_FRAMES = 1500   # frames per noise-floor block of the engine (ZQ_EVENTS_NOISE_FLOOR_FRAMES)
WINDOW_FRAMES = 25          # frames in the engine's ring (one analysed window)
READ_FRAMES = CALIBRATION_FRAMES  # frames read from the file at once
DEFAULT_MERGE_GAP = 1.0     # seconds: the incident merger's default (ZQ_EVENTS_DEFAULT_MERGE_GAP)


class FileChangedError(ZqAudioError):
    """The recording changed between planning the scan and reading it."""


def sync_gap(merge_gap, frame_seconds):
    """Quiet frames after which no countdown runs and no incident is open
    any more: a countdown needs at most 25 frames to end, the incident
    merger closes an incident once a window starting 23 frames back could
    not reach it within the merge gap; two frames spare for rounding."""
    gap = DEFAULT_MERGE_GAP if merge_gap is None or merge_gap < 0 else float(merge_gap)
    return 2 * WINDOW_FRAMES + 2 + int(math.ceil(gap / frame_seconds))


class _TriggerTrackerFunctions:
    """libzq_events' trigger tracker, declared for ctypes."""

    def __init__(self, events):
        p, i32 = ctypes.c_void_p, ctypes.c_int32
        self.create = n._declare(events, "zqEvents_TriggerTrackerCreate", p, i32)
        self.push = n._declare(events, "zqEvents_TriggerTrackerPush", i32, p, p, i32, p, p)
        self.release = n._declare(events, "zqEvents_TriggerTrackerRelease", None, p)


_trigger_functions = []


def _trigger_tracker_functions():
    if not _trigger_functions:
        _trigger_functions.append(_TriggerTrackerFunctions(n.native().events_lib))
    return _trigger_functions[0]


class LevelTracker:
    """The engine's noise floor followed from a block boundary by
    libzq_events' trigger tracker (the engine's own level code): push()
    says, per frame of a block, whether it could start a countdown, and
    gives its RMS. Exact for frames from exact_from on."""

    def __init__(self, first_frame, frame_size):
        self.exact_from = first_frame + CALIBRATION_FRAMES if first_frame > 0 else 0
        self._lib = _trigger_tracker_functions()
        self._frame_size = frame_size
        self._tracker = self._lib.create(frame_size)
        if not self._tracker:
            raise MemoryError("the trigger tracker could not be created")

    def push(self, block):
        """block: int16 samples of whole frames. Returns (capable, rms):
        a bool array (above the trigger level of the floor before each
        frame) and a float32 array, one entry per frame."""
        frames = block.shape[0] // self._frame_size
        capable = np.zeros(frames, dtype=np.uint8)
        rms = np.zeros(frames, dtype=np.float32)
        code = self._lib.push(self._tracker, block.ctypes.data, frames, capable.ctypes.data,
                                              rms.ctypes.data)
        if code != n.EVENTS_OK:
            raise ZqAudioError("the trigger tracker refused %d frames (code %d)" % (frames, code))
        return capable.astype(bool), rms

    def close(self):
        if self._tracker:
            self._lib.release(self._tracker)
            self._tracker = None


class QuietRun:
    """Finds the first sync point whose quiet run lies at or after a frame."""

    def __init__(self, search_from, length):
        self.search_from = search_from
        self.length = length
        self._count = 0

    def update(self, first_index, capable):
        """capable: the trigger test of frames first_index, first_index + 1,
        ... Returns the sync point (the frame after the one that completes
        the run) when these frames complete it, else None."""
        skip = max(0, self.search_from - first_index)
        if skip >= len(capable):
            return None
        base = first_index + skip
        loud = np.flatnonzero(capable[skip:])
        # Quiet stretches: before the first capable frame (after the run
        # carried over), between capable frames, and after the last.
        head = (loud[0] if loud.size else len(capable) - skip)
        if self._count + head >= self.length:
            return base + self.length - self._count
        if loud.size:
            gaps = np.diff(loud) - 1
            long_enough = np.flatnonzero(gaps >= self.length)
            if long_enough.size:
                return base + int(loud[long_enough[0]]) + 1 + self.length
            self._count = len(capable) - skip - int(loud[-1]) - 1
            if self._count >= self.length:
                return base + int(loud[-1]) + 1 + self.length
        else:
            self._count += head
        return None


def _blocks(source, first, frame_size):
    """(index of the first frame, int16 samples of whole frames) of each
    block of up to READ_FRAMES frames from frame first to the end; a last
    partial frame is completed with silence."""
    index = first
    while True:
        block = source.read(index * frame_size, READ_FRAMES * frame_size)
        if block.shape[0] == 0:
            return
        whole = -(-block.shape[0] // frame_size)
        if whole * frame_size != block.shape[0]:
            block = np.concatenate([block, np.zeros(whole * frame_size - block.shape[0], dtype=np.int16)])
        yield index, np.ascontiguousarray(block, dtype=np.int16)
        index += whole
        if whole < READ_FRAMES:
            return


def _frames(source, first, frame_size):
    """(index, address) of each frame from frame first to the end; a last
    partial frame is completed with silence. An address stays valid until
    the next one is drawn."""
    index = first
    while True:
        block = source.read(index * frame_size, READ_FRAMES * frame_size)
        if block.shape[0] == 0:
            return
        whole = -(-block.shape[0] // frame_size)
        if whole * frame_size != block.shape[0]:
            block = np.concatenate([block, np.zeros(whole * frame_size - block.shape[0], dtype=np.int16)])
        block = np.ascontiguousarray(block, dtype=np.int16)
        base = block.ctypes.data
        for k in range(whole):
            yield index + k, base + 2 * k * frame_size
        index += whole
        if whole < READ_FRAMES:
            return


def _tracker_at(source, block_start, first, frame_size):
    """A LevelTracker fed from block_start (a block boundary) up to the
    frame before first, ready to take frame first."""
    tracker = LevelTracker(block_start, frame_size)
    index = block_start
    for index, block in _blocks(source, block_start, frame_size):
        frames = block.shape[0] // frame_size
        take = min(frames, first - index)
        if take > 0:
            tracker.push(block[:take * frame_size])
        if index + frames >= first:
            break
    return tracker


def _incident_fields(raw):
    return {
        "id": int(raw.id), "start_frame": int(raw.startFrame), "end_frame": int(raw.endFrame),
        "start": float(raw.start), "end": float(raw.end), "duration": float(raw.duration),
        "kind": "classified" if raw.kind == n.KIND_CLASSIFIED else "loud", "class": int(raw.classIndex),
        "label": raw.label.decode("utf-8", "replace") or None, "peak_confidence": float(raw.peakConfidence),
        "peak_dbfs": float(raw.peakDbfs), "analyses": int(raw.analyses), "loud_frames": int(raw.loudFrames),
        "state": "opened" if raw.state == n.STATE_OPENED else "ended",
        "end_of_input": bool(raw.flags & n.FLAG_END_OF_INPUT),
    }


class _Detector:
    """A fresh engine and incident merger, fed frame by frame.

    It works on the Engine's own library, handle and labels (private to the
    package): frames go to the engine by address and results to the merger
    as the engine wrote them, without the per-call conversions and the lock
    of Engine.process, which a worker's single thread does not need."""

    def __init__(self, task):
        self.engine = Engine(sample_rate=task["rate"], frame_ms=task["frame_ms"], model_folder=task["model_folder"])
        self.engine.thresholds = list(task["thresholds"])
        self.lib = self.engine._lib
        self.handle = self.engine._live()
        self.raw = n.AudioResult()
        self.frame = (ctypes.c_void_p * 1)()
        self.out = (n.Incident * n.OUTPUT_CAPACITY)()
        self.count = ctypes.c_int32(0)
        gap = -1.0 if task["merge_gap"] is None else float(task["merge_gap"])
        config = n.MergerConfig(self.engine.sample_rate, self.engine.frame_size, gap, 0,
                                ctypes.pointer(self.engine._labels))
        self.merger = self.lib.merger_create(ctypes.byref(config))
        if not self.merger:
            self.engine.close()
            raise ZqAudioError("the incident merger refused the merge gap %r" % (task["merge_gap"],))
        self.incidents = []
        self.analyses = 0
        self.end_of_input_analysis = False

    def process(self, index, address):
        self.frame[0] = address
        if self.lib.process(self.handle, 0, self.frame, ctypes.byref(self.raw)) != n.SUCCESS:
            raise ZqAudioError("the engine failed on frame %d" % index)
        return self.raw

    def rms(self, address):
        return self.lib.frame_rms(ctypes.cast(address, ctypes.POINTER(ctypes.c_int16)), self.engine.frame_size)

    def merge(self, index, rms, padding=False):
        if self.raw.level > 0:
            self.analyses += 1
            self.end_of_input_analysis |= padding
        flags = n.FRAME_PADDING if padding else 0
        code = self.lib.merger_push(self.merger, index, ctypes.byref(self.raw), rms, flags, self.out, len(self.out),
                                    ctypes.byref(self.count))
        if code != n.EVENTS_OK:
            raise ZqAudioError("the incident merger refused frame %d (code %d)" % (index, code))
        self.incidents.extend(_incident_fields(self.out[k]) for k in range(self.count.value))

    def flush(self):
        while True:
            if self.lib.merger_flush(self.merger, self.out, len(self.out), ctypes.byref(self.count)) != n.EVENTS_OK:
                raise ZqAudioError("the incident merger could not be flushed")
            if self.count.value == 0:
                return
            self.incidents.extend(_incident_fields(self.out[k]) for k in range(self.count.value))

    def close(self):
        if self.merger:
            self.lib.merger_release(self.merger)
            self.merger = None
        self.engine.close()


def check_unchanged(task):
    """Raises FileChangedError when the file is not the one the scan planned."""
    st = os.stat(task["path"])
    if st.st_size != task["size"] or st.st_mtime_ns != task["mtime_ns"]:
        raise FileChangedError("%s changed while the scan ran (size or modification time); scan it again"
                               % task["path"])


def detect_chunk(task):
    """Analyses one piece of a recording. task: path, size, mtime_ns, rate,
    frame_ms, model_folder, thresholds (seven floats), merge_gap (seconds or
    None), start (nominal first frame, a multiple of 1500; 0 for the first
    piece), next_start (the next piece's, None for the last), index.
    Returns {"index", "first", "stop", "incidents", "analyses",
    "end_of_input_analysis", "samples" (the recording's length)}: the incidents of the frames [first, stop) it
    owns, numbered from 1. Raises on an unreadable file or a failed frame."""
    check_unchanged(task)
    source = open_source(task["path"], task["rate"])
    detector = None
    try:
        detector = _Detector(task)
        size = detector.engine.frame_size
        gap = sync_gap(task["merge_gap"], size / task["rate"])
        start, next_start = task["start"], task["next_start"]
        if start % CALIBRATION_FRAMES or (next_start is not None and next_start % CALIBRATION_FRAMES):
            raise ValueError("pieces start at multiples of %d frames" % CALIBRATION_FRAMES)
        end_run = QuietRun(next_start, gap) if next_start is not None else None
        done = {"index": task["index"], "incidents": [], "analyses": 0, "end_of_input_analysis": False,
                "samples": None}

        if start == 0:
            first, tracker = 0, LevelTracker(0, size)
        else:
            # Where this piece's engine can join the whole run's: only the
            # audio's levels are needed to find it.
            first, tracker = None, LevelTracker(start - CALIBRATION_FRAMES, size)
            own_run = QuietRun(start, gap)
            for index, block in _blocks(source, start - CALIBRATION_FRAMES, size):
                capable, _ = tracker.push(block)
                found = own_run.update(index, capable)
                following = end_run.update(index, capable[:found - index] if found is not None else capable) \
                    if end_run else None
                if found is not None:
                    first = found
                    if following == found:
                        first = None  # the next piece starts here too: nothing is ours
                    else:
                        # The tracker is to go on from `first`: give it the
                        # frames of this block from there again.
                        tracker.close()
                        tracker = _tracker_at(source, start - CALIBRATION_FRAMES, first, size)
                    break
            if first is None:
                tracker.close()
                done.update(first=None, stop=None, samples=source.samples)
                return done

        # The engine starts a block before the quiet run so its floor is
        # exact over the run; what it reports before `first` is not ours.
        warm_from = 0 if first == 0 else ((first - gap) // CALIBRATION_FRAMES - 1) * CALIBRATION_FRAMES
        stop, index = None, first - 1
        try:
            for block_index, block in _blocks(source, warm_from, size):
                own = max(0, first - block_index)  # frames of this block before `first`
                frames = block.shape[0] // size
                capable, rms = tracker.push(block[own * size:]) if own < frames else (None, None)
                limit = frames
                if own < frames and end_run is not None:
                    following = end_run.update(block_index + own, capable)
                    if following is not None:
                        stop = following
                        limit = following - block_index
                base = block.ctypes.data
                for k in range(limit):
                    index = block_index + k
                    detector.process(index, base + 2 * k * size)
                    if k >= own:
                        detector.merge(index, float(rms[k - own]))
                if stop is not None:
                    break
        finally:
            tracker.close()
        if stop is None:
            # The end of the recording: a countdown cut short is completed
            # with quiet frames (the end-of-input padding every host gives).
            stop = index + 1
            if stop > 0:
                quiet = np.zeros(size, dtype=np.int16)
                for k in range(PADDING_FRAMES):
                    detector.process(stop + k, quiet.ctypes.data)
                    detector.merge(stop + k, 0.0, padding=True)
                    if detector.raw.level > 0:
                        break
        detector.flush()
        done.update(samples=source.samples, first=first, stop=stop, incidents=detector.incidents,
                    analyses=detector.analyses,
                    end_of_input_analysis=detector.end_of_input_analysis)
        return done
    finally:
        if detector is not None:
            detector.close()
        source.close()


def stitch(pieces):
    """The incidents of a whole recording from its pieces' results (any
    order): each piece's own in order; a piece numbers its incidents from 1
    in order of opening, so its numbers go on from its predecessors' count.
    Returns (incidents, analyses, end_of_input_analysis); raises
    ZqAudioError when the pieces do not join up, which would mean frames
    lost or counted twice."""
    incidents, analyses, end_of_input = [], 0, False
    expected = 0
    for piece in sorted(pieces, key=lambda p: p["index"]):
        if piece["first"] is None:
            continue
        if piece["first"] != expected:
            raise ZqAudioError("piece %d starts at frame %d, its predecessor ended at %d"
                               % (piece["index"], piece["first"], expected))
        expected = piece["stop"]
        offset = len(incidents)
        incidents.extend(dict(incident, id=incident["id"] + offset) for incident in piece["incidents"])
        analyses += piece["analyses"]
        end_of_input |= piece["end_of_input_analysis"]
    return incidents, analyses, end_of_input
