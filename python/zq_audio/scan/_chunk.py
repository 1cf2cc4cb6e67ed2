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
import json
import math
import os

import numpy as np

from .. import _native as n
from .._errors import ZqAudioError
from ._source import open_source



def calibration_frames():
    """Frames per noise-floor block of the engine (1500), as the loaded
    libzq_events states it: pieces start at multiples of it."""
    return int(n.native().noise_floor_frames())


def window_frames():
    """Frames of one analysed window, the engine's ring (25), as the loaded
    libzq_events states it."""
    return int(n.native().window_frames())


class FileChangedError(ZqAudioError):
    """The recording changed between planning the scan and reading it."""


def sync_gap(merge_gap, frame_seconds):
    """Quiet frames after which no countdown runs and no incident is open
    any more: a countdown needs at most 25 frames to end, the incident
    merger closes an incident once a window starting 23 frames back could
    not reach it within the merge gap; two frames spare for rounding."""
    if merge_gap is None or merge_gap < 0:
        merge_gap = n.native().setting("merge_gap").defaultValue  # the library's settings table
    gap = float(merge_gap)
    return 2 * window_frames() + 2 + int(math.ceil(gap / frame_seconds))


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
        self.exact_from = first_frame + calibration_frames() if first_frame > 0 else 0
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
    block of up to a noise-floor block's frames from frame first to the
    end; a last partial frame is completed with silence."""
    index = first
    read_frames = calibration_frames()
    while True:
        block = source.read(index * frame_size, read_frames * frame_size)
        if block.shape[0] == 0:
            return
        whole = -(-block.shape[0] // frame_size)
        if whole * frame_size != block.shape[0]:
            block = np.concatenate([block, np.zeros(whole * frame_size - block.shape[0], dtype=np.int16)])
        yield index, np.ascontiguousarray(block, dtype=np.int16)
        index += whole
        if whole < read_frames:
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


class _SessionFunctions:
    """The session calls the scan needs beyond those _native declares."""

    def __init__(self, events):
        p, i32 = ctypes.c_void_p, ctypes.c_int32
        self.seek = n._declare(events, "zqEvents_SessionSeek", i32, p, ctypes.c_int64)
        self.brk = n._declare(events, "zqEvents_SessionBreak", i32, p, ctypes.POINTER(n.Incident), i32,
                              ctypes.POINTER(i32))
        self.frame_samples = n._declare(events, "zqEvents_SessionFrameSamples", i32, p)
        self.incident_json = n._declare(events, "zqEvents_IncidentJson", i32, ctypes.c_char_p,
                                        ctypes.POINTER(n.Incident), p, ctypes.c_char_p, i32)


_session_functions = []


class _Detector:
    """A libzq_events session (a fresh engine, the incident merger, the
    end-of-input padding) fed with blocks of whole frames. Every frame's
    loop runs in the library."""

    def __init__(self, task):
        self.lib = n.native()
        if not _session_functions:
            _session_functions.append(_SessionFunctions(self.lib.events_lib))
        self.more = _session_functions[0]
        thresholds = (ctypes.c_float * 7)(*task["thresholds"])
        folder = None if task["model_folder"] is None else os.fsencode(task["model_folder"])
        gap = -1.0 if task["merge_gap"] is None else float(task["merge_gap"])
        config = n.SessionConfig(sampleRate=task["rate"], frameMs=task["frame_ms"], modelFolder=folder,
                                 thresholds=thresholds, mergeGap=gap)
        error = ctypes.create_string_buffer(512)
        problem = ctypes.c_int32(0)
        self.session = self.lib.session_create(ctypes.byref(config), ctypes.byref(problem), error, len(error))
        if not self.session:
            raise ZqAudioError("the analysis could not start: %s" % error.value.decode("utf-8", "replace"))
        self.frame_size = self.more.frame_samples(self.session)
        self.file = os.fsencode(task["path"])
        self.text = ctypes.create_string_buffer(1024)
        self.out = (n.Incident * n.OUTPUT_CAPACITY)()
        self.count = ctypes.c_int32(0)
        self.incidents = []

    def start_at(self, first_index):
        """Numbers the frames to come from first_index on."""
        if self.more.seek(self.session, first_index) != n.EVENTS_OK:
            raise ZqAudioError("the session refused frame index %d" % first_index)

    def _record(self, raw):
        """The incident's JSON record, written by the events library (zqEvents_IncidentJson)."""
        size = self.more.incident_json(self.file, ctypes.byref(raw), None, self.text, len(self.text))
        if size < 0 or size >= len(self.text):
            self.text = ctypes.create_string_buffer(max(size + 1, 2 * len(self.text)))
            size = self.more.incident_json(self.file, ctypes.byref(raw), None, self.text, len(self.text))
        if size < 0:
            raise ZqAudioError("the incident record could not be written")
        return json.loads(self.text.value.decode("utf-8"))

    def _collect(self):
        for k in range(self.count.value):
            fields = _incident_fields(self.out[k])
            fields["record"] = self._record(self.out[k])
            self.incidents.append(fields)
        return self.count.value

    def push(self, block):
        """block: int16 samples of whole frames, the next ones."""
        samples = ctypes.cast(block.ctypes.data, ctypes.POINTER(ctypes.c_int16))
        count = block.shape[0]
        while True:  # then 0 samples while a full output says incidents wait
            code = self.lib.session_push(self.session, samples, count, self.out, len(self.out),
                                         ctypes.byref(self.count))
            if code != n.EVENTS_OK:
                raise ZqAudioError("the session refused %d samples (code %d)" % (count, code))
            if self._collect() < len(self.out):
                return
            count = 0

    def _drain(self, call):
        while True:
            if call(self.session, self.out, len(self.out), ctypes.byref(self.count)) != n.EVENTS_OK:
                raise ZqAudioError("the session could not end its input")
            if not self._collect():
                return

    def end_input(self):
        """The end of the recording: the padding that completes a countdown
        cut short, then every incident."""
        self._drain(self.lib.session_end_input)

    def end_at_sync_point(self):
        """The end of a piece at a sync point, where nothing is open: no
        padding."""
        self._drain(self.more.brk)

    def stats(self):
        stats = n.SessionStats()
        if self.lib.session_stats(self.session, ctypes.byref(stats)) != n.EVENTS_OK:
            raise ZqAudioError("the session gave no statistics")
        return stats

    def close(self):
        if self.session:
            self.lib.session_release(self.session)
            self.session = None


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
        size = detector.frame_size
        gap = sync_gap(task["merge_gap"], size / task["rate"])
        start, next_start = task["start"], task["next_start"]
        block_frames = calibration_frames()
        if start % block_frames or (next_start is not None and next_start % block_frames):
            raise ValueError("pieces start at multiples of %d frames" % block_frames)
        end_run = QuietRun(next_start, gap) if next_start is not None else None
        done = {"index": task["index"], "incidents": [], "analyses": 0, "end_of_input_analysis": False,
                "samples": None}

        if start == 0:
            first, tracker = 0, LevelTracker(0, size)
        else:
            # Where this piece's engine can join the whole run's: only the
            # audio's levels are needed to find it.
            first, tracker = None, LevelTracker(start - block_frames, size)
            own_run = QuietRun(start, gap)
            for index, block in _blocks(source, start - block_frames, size):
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
                        # frames before it again.
                        tracker.close()
                        tracker = _tracker_at(source, start - block_frames, first, size)
                    break
            if first is None:
                tracker.close()
                done.update(first=None, stop=None, samples=source.samples)
                return done

        # The engine starts a block before the quiet run so its floor is
        # exact over the run; what it reports before `first` is not ours
        # (at `first` nothing is open, so those incidents end before it).
        warm_from = 0 if first == 0 else ((first - gap) // block_frames - 1) * block_frames
        detector.start_at(warm_from)
        stop, end, before, failed_before = None, first, (0 if first == warm_from else None), 0
        try:
            for block_index, block in _blocks(source, warm_from, size):
                frames = block.shape[0] // size
                own = min(frames, max(0, first - block_index))  # frames of this block before `first`
                detector.push(block[:own * size])
                if own == frames:
                    continue
                if before is None:
                    before, failed_before = detector.stats().analyses, detector.stats().failedFrames
                capable, _ = tracker.push(block[own * size:])
                limit = frames
                if end_run is not None:
                    following = end_run.update(block_index + own, capable)
                    if following is not None:
                        stop = following
                        limit = following - block_index
                detector.push(block[own * size:limit * size])
                end = block_index + limit
                if stop is not None:
                    break
        finally:
            tracker.close()
        if before is None:
            before, failed_before = detector.stats().analyses, detector.stats().failedFrames
        if stop is None:
            stop = end
            detector.end_input()
        else:
            detector.end_at_sync_point()
        stats = detector.stats()
        warm_up = [i for i in detector.incidents if i["start_frame"] < first]
        incidents = [_renumbered(i, i["id"] - len(warm_up)) for i in detector.incidents if i["start_frame"] >= first]
        done.update(samples=source.samples, first=first, stop=stop, incidents=incidents,
                    analyses=int(stats.analyses) - before, end_of_input_analysis=bool(stats.endOfInputAnalysis),
                    failed_frames=int(stats.failedFrames) - failed_before)
        return done
    finally:
        if detector is not None:
            detector.close()
        source.close()


def _renumbered(incident, number):
    """incident (and its record) with the id number."""
    renumbered = dict(incident, id=number)
    if "record" in incident:
        renumbered["record"] = dict(incident["record"], id=number)
    return renumbered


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
        incidents.extend(_renumbered(incident, incident["id"] + offset) for incident in piece["incidents"])
        analyses += piece["analyses"]
        end_of_input |= piece["end_of_input_analysis"]
    return incidents, analyses, end_of_input
