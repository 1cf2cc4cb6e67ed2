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

CALIBRATION_FRAMES = 1500   # frames per noise-floor estimate of the engine
WINDOW_FRAMES = 25          # frames in the engine's ring (one analysed window)
TRIGGER_MARGIN = np.float32(750.0)  # RMS above the floor that starts a countdown
READ_FRAMES = 1500          # frames read from the file at once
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


class LevelTracker:
    """The engine's noise floor, followed from a block boundary: push() says
    whether a frame of this RMS could start a countdown. Exact for frames
    from exact_from on."""

    def __init__(self, first_frame):
        self.exact_from = first_frame + CALIBRATION_FRAMES if first_frame > 0 else 0
        self._floor = np.float32(0.0)
        self._block = np.empty(CALIBRATION_FRAMES, dtype=np.float32)
        self._held = 0

    def push(self, rms):
        """rms: the frame's RMS as the engine measures it. Returns True when
        it is above the trigger level (the floor from before this frame)."""
        rms = np.float32(rms)
        capable = bool(rms > TRIGGER_MARGIN + self._floor)
        self._block[self._held] = rms
        self._held += 1
        if self._held == CALIBRATION_FRAMES:
            upper = CALIBRATION_FRAMES // 2
            ordered = np.partition(self._block, (upper - 1, upper))
            self._floor = (ordered[upper] + ordered[upper - 1]) * np.float32(0.5)
            self._held = 0
        return capable


class QuietRun:
    """Finds the first sync point whose quiet run lies at or after a frame."""

    def __init__(self, search_from, length):
        self.search_from = search_from
        self.length = length
        self._count = 0

    def update(self, frame, capable):
        """Frame's trigger test; returns the sync point (frame + 1) when this
        frame completes the run, else None."""
        if frame < self.search_from:
            return None
        self._count = 0 if capable else self._count + 1
        return frame + 1 if self._count >= self.length else None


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
            first, tracker = 0, LevelTracker(0)
        else:
            # Where this piece's engine can join the whole run's: only the
            # audio's levels are needed to find it.
            first, tracker = None, LevelTracker(start - CALIBRATION_FRAMES)
            own_run = QuietRun(start, gap)
            for index, address in _frames(source, start - CALIBRATION_FRAMES, size):
                capable = tracker.push(detector.rms(address))
                found = own_run.update(index, capable)
                following = end_run.update(index, capable) if end_run else None
                if found is not None:
                    first = found
                    if following == found:
                        first = None  # the next piece starts here too: nothing is ours
                    break
            if first is None:
                done.update(first=None, stop=None, samples=source.samples)
                return done

        # The engine starts a block before the quiet run so its floor is
        # exact over the run; what it reports before `first` is not ours.
        warm_from = 0 if first == 0 else ((first - gap) // CALIBRATION_FRAMES - 1) * CALIBRATION_FRAMES
        stop, index = None, first - 1
        for index, address in _frames(source, warm_from, size):
            detector.process(index, address)
            if index < first:
                continue
            rms = detector.rms(address)
            capable = tracker.push(rms)
            following = end_run.update(index, capable) if end_run else None
            detector.merge(index, rms)
            if following is not None:
                stop = following
                break
        if stop is None:
            # The end of the recording: a countdown cut short is completed
            # with quiet frames, as zq-detect does.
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
