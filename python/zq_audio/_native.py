"""Loads the C libraries (the engine, the events library and the audio file
reader) with ctypes and
declares their records and functions. Nothing here is meant for users: the
classes in _engine.py wrap it.

Where the libraries are looked for, first hit wins:
  1. the folder named by the environment variable ZQ_AUDIO_LIBRARY_DIR (only
     there, when it is set);
  2. <prefix>/lib when this package was installed by `cmake --install` into
     <prefix>/python/zq_audio;
  3. <sys.prefix>/lib: a virtual environment that both `pip install` and
     `cmake --install --prefix <venv>` installed into;
  4. the dynamic linker's own search path (LD_LIBRARY_PATH, ld.so.conf).
"""

import ctypes
import os
import sys
from typing import Any, List, Optional, Tuple

from ._errors import LibraryNotFoundError

ENV_LIBRARY_DIR = "ZQ_AUDIO_LIBRARY_DIR"

CLASS_COUNT = 7
LABEL_COUNT = 8
LABEL_SIZE = 64
OUTPUT_CAPACITY = 16

SUCCESS = 0
EVENTS_OK = 0
EVENTS_ERROR = 1
EVENTS_ABSENT = 2

EVENT_LOUD = 1
EVENT_CLASSIFIED = 2
KIND_CLASSIFIED = 2
STATE_OPENED = 1
FLAG_END_OF_INPUT = 1
FRAME_PADDING = 1
PROBLEM_SETTINGS = 6


class InitParams(ctypes.Structure):
    _fields_ = [("sampleRate", ctypes.c_int32), ("channels", ctypes.c_int32),
                ("frameLengthMs", ctypes.c_int32), ("modelFolder", ctypes.c_char_p)]


class Params(ctypes.Structure):
    _fields_ = [("thresholds", ctypes.c_float * CLASS_COUNT)]


class AudioResult(ctypes.Structure):
    _fields_ = [("processed", ctypes.c_int32), ("isEvent", ctypes.c_int32), ("eventType", ctypes.c_int32),
                ("classIndex", ctypes.c_int32), ("confidence", ctypes.c_float), ("level", ctypes.c_int32)]


class Labels(ctypes.Structure):
    _fields_ = [("names", (ctypes.c_char * LABEL_SIZE) * LABEL_COUNT)]


class Incident(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int64), ("startFrame", ctypes.c_int64), ("endFrame", ctypes.c_int64),
                ("start", ctypes.c_double), ("end", ctypes.c_double), ("duration", ctypes.c_double),
                ("kind", ctypes.c_int32), ("classIndex", ctypes.c_int32), ("label", ctypes.c_char * LABEL_SIZE),
                ("peakConfidence", ctypes.c_float), ("peakDbfs", ctypes.c_float), ("analyses", ctypes.c_int32),
                ("loudFrames", ctypes.c_int32), ("state", ctypes.c_int32), ("flags", ctypes.c_int32)]


class AudioIoInfo(ctypes.Structure):
    _fields_ = [("sampleRate", ctypes.c_int32), ("channels", ctypes.c_int32), ("frames", ctypes.c_int64),
                ("expectedSamples", ctypes.c_int64)]


AUDIO_IO_OK = 0
AUDIO_IO_BLOCK_SAMPLES = 4096


class MergerConfig(ctypes.Structure):
    _fields_ = [("sampleRate", ctypes.c_int32), ("frameSamples", ctypes.c_int32), ("mergeGap", ctypes.c_double),
                ("reportOpened", ctypes.c_int32), ("labels", ctypes.POINTER(Labels))]


class SessionConfig(ctypes.Structure):
    _fields_ = [("sampleRate", ctypes.c_int32), ("frameMs", ctypes.c_int32), ("modelFolder", ctypes.c_char_p),
                ("engine", ctypes.c_void_p), ("labels", ctypes.POINTER(Labels)),
                ("thresholds", ctypes.POINTER(ctypes.c_float)), ("thresholdsText", ctypes.c_char_p),
                ("mergeGap", ctypes.c_double), ("reportOpened", ctypes.c_int32),
                ("incidentsWithFrames", ctypes.c_int32), ("onFrame", ctypes.c_void_p), ("user", ctypes.c_void_p)]


class Setting(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("defaultValue", ctypes.c_double), ("minimum", ctypes.c_double),
                ("maximum", ctypes.c_double), ("unit", ctypes.c_char_p), ("help", ctypes.c_char_p)]


class SessionStats(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("paddingFrames", ctypes.c_int64), ("analyses", ctypes.c_int64),
                ("failedFrames", ctypes.c_int64), ("firstFailedFrame", ctypes.c_int64),
                ("endOfInputAnalysis", ctypes.c_int32), ("reserved", ctypes.c_int32)]


def _file_names(stem: str) -> List[str]:
    if sys.platform == "win32":
        return [stem + ".dll", "lib" + stem + ".dll"]
    if sys.platform == "darwin":
        return ["lib" + stem + ".dylib"]
    return ["lib" + stem + ".so", "lib" + stem + ".so.1"]


def _candidate_dirs() -> Tuple[List[str], bool]:
    env = os.environ.get(ENV_LIBRARY_DIR)
    if env:
        return [env], True
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.normpath(os.path.join(here, os.pardir, os.pardir, "lib"))
    in_prefix = os.path.join(sys.prefix, "lib")
    return [beside] + ([in_prefix] if in_prefix != beside else []), False


def _load(stem: str) -> ctypes.CDLL:
    """The library `stem`, or LibraryNotFoundError naming it, where it was
    looked for, and the loader's own message when a file was there."""
    dirs, only_env = _candidate_dirs()
    for folder in dirs:
        for name in _file_names(stem):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                try:
                    return ctypes.CDLL(path)
                except OSError as e:
                    raise LibraryNotFoundError(
                        "%s is there but could not be loaded: %s. The libraries it needs (libzq_memory, "
                        "libtensorflowlite_c) belong in the same folder" % (path, e)) from e
    if only_env:
        present = sorted(f for f in os.listdir(dirs[0]) if f.startswith(("libzq", "zq"))) \
            if os.path.isdir(dirs[0]) else None
        raise LibraryNotFoundError(
            "%s is set to %s, %s; zq_audio needs libzq_audio_analytics and libzq_events there. "
            "A build tree makes %s with the target %s; 'cmake --install build --prefix DIR' puts both in DIR/lib"
            % (ENV_LIBRARY_DIR, dirs[0],
               "which is not a folder" if present is None else
               "which has no %s (it has: %s)" % (_file_names(stem)[0], ", ".join(present) or "no zq library"),
               _file_names(stem)[0], {"zq_events": "zq_events_shared", "zq_audio_io": "zq_audio_io_shared"}.get(stem, stem)))
    loader_messages: List[str] = []
    for name in _file_names(stem):
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            loader_messages.append(str(e))
    raise LibraryNotFoundError(
        "the library %s was found neither in %s nor by the dynamic loader (%s); set %s to the folder that "
        "holds it: the lib folder of an install ('cmake --install build --prefix DIR' gives DIR/lib) or of a "
        "build tree (build/lib)"
        % (_file_names(stem)[0], ", ".join(dirs), loader_messages[0], ENV_LIBRARY_DIR))


def _declare(lib: ctypes.CDLL, name: str, restype: Any, *argtypes: Any) -> Any:
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


class _Native:
    """The two libraries with typed functions, loaded once per process."""

    def __init__(self) -> None:
        engine = _load("zq_audio_analytics")
        events = _load("zq_events")
        i32, f32, p = ctypes.c_int32, ctypes.c_float, ctypes.c_void_p
        self.init = _declare(engine, "zqAudio_Init", p, ctypes.POINTER(InitParams))
        self.process = _declare(engine, "zqAudio_Process", i32, p, i32, ctypes.POINTER(ctypes.c_void_p),
                                ctypes.POINTER(AudioResult))
        self.release = _declare(engine, "zqAudio_Release", i32, p)
        self.get_params = _declare(engine, "zqAudio_GetParams", i32, p, ctypes.POINTER(Params))
        self.set_params = _declare(engine, "zqAudio_SetParams", i32, p, ctypes.POINTER(Params))
        self.version = _declare(engine, "zqAudio_GetVersionInfo", ctypes.c_char_p)

        err = ctypes.c_char_p
        self.merger_create = _declare(events, "zqEvents_MergerCreate", p, ctypes.POINTER(MergerConfig))
        self.merger_push = _declare(events, "zqEvents_MergerPush", i32, p, ctypes.c_int64,
                                    ctypes.POINTER(AudioResult), f32, i32, ctypes.POINTER(Incident), i32,
                                    ctypes.POINTER(i32))
        self.merger_flush = _declare(events, "zqEvents_MergerFlush", i32, p, ctypes.POINTER(Incident), i32,
                                     ctypes.POINTER(i32))
        self.merger_release = _declare(events, "zqEvents_MergerRelease", None, p)
        self.rms_to_dbfs = _declare(events, "zqEvents_RmsToDbfs", f32, f32)
        self.parse_thresholds = _declare(events, "zqEvents_ParseThresholds", i32, err, ctypes.POINTER(Labels),
                                         ctypes.POINTER(f32), err, i32, err, i32)
        self.read_labels = _declare(events, "zqEvents_ReadLabels", i32, err, ctypes.POINTER(Labels), err, i32)
        self.read_model_info = _declare(events, "zqEvents_ReadModelInfo", i32, err, ctypes.POINTER(i32),
                                        ctypes.POINTER(i32), err, i32)
        self.read_thresholds = _declare(events, "zqEvents_ReadRecommendedThresholds", i32, err,
                                        ctypes.POINTER(f32), err, i32)
        self.frame_rms = _declare(events, "zqEvents_FrameRms", f32, ctypes.POINTER(ctypes.c_int16), i32)
        self.is_supported = _declare(events, "zqEvents_IsSupportedConfiguration", i32, i32, i32)
        self.settle_engine = _declare(events, "zqEvents_SettleEngine", i32, p, ctypes.POINTER(i32))
        incidents = ctypes.POINTER(Incident)
        self.session_create = _declare(events, "zqEvents_SessionCreate", p, ctypes.POINTER(SessionConfig),
                                       ctypes.POINTER(i32), err, i32)
        self.session_push = _declare(events, "zqEvents_SessionPush", i32, p, ctypes.POINTER(ctypes.c_int16), i32,
                                     incidents, i32, ctypes.POINTER(i32))
        self.session_end_input = _declare(events, "zqEvents_SessionEndInput", i32, p, incidents, i32,
                                          ctypes.POINTER(i32))
        self.session_stats = _declare(events, "zqEvents_SessionStats", i32, p, ctypes.POINTER(SessionStats))
        self.session_release = _declare(events, "zqEvents_SessionRelease", None, p)
        self.find_setting = _declare(events, "zqEvents_FindSetting", ctypes.POINTER(Setting), err)
        self.incident_json = _declare(events, "zqEvents_IncidentJson", i32, err, incidents,
                                      ctypes.POINTER(ctypes.c_char_p), err, i32)
        self.summary_json = _declare(events, "zqEvents_SummaryJson", i32, p, err, i32)
        self.noise_floor_frames = _declare(events, "zqEvents_NoiseFloorFrames", i32)
        self.window_frames = _declare(events, "zqEvents_WindowFrames", i32)
        self.events_lib = events
        self.engine_lib = engine

    def setting(self, name: str) -> "Setting":
        """The library's settings table entry `name` (default, limits, unit, help)."""
        found = self.find_setting(name.encode())
        if not found:
            raise KeyError(name)
        return found.contents


class _DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p), ("sname", ctypes.c_char_p),
                ("saddr", ctypes.c_void_p)]


def engine_library_file() -> str:
    """The path of the engine library this process loaded, as the dynamic
    loader found it (the engine's default model is ../share/zq_audio.bin
    beside it). CDLL knows only the name it was given, which is a bare file
    name when the loader's own search path found the library; the loader
    is asked where the library's code lies instead."""
    lib = native()
    if sys.platform != "win32":
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        dladdr.restype = ctypes.c_int
        info = _DlInfo()
        if dladdr(ctypes.cast(lib.init, ctypes.c_void_p), ctypes.byref(info)) and info.fname:
            return os.fsdecode(info.fname)
    return str(lib.engine_lib._name)


_native: Optional[_Native] = None


def native() -> _Native:
    """The loaded libraries; raises LibraryNotFoundError with what to do."""
    global _native
    if _native is None:
        _native = _Native()
    return _native


class _AudioIo:
    """libzq_audio_io, the reader of audio files that zq-detect uses too."""

    def __init__(self) -> None:
        lib = _load("zq_audio_io")
        i32, p, err = ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p
        self.open = _declare(lib, "zqAudioIo_Open", p, err, i32, ctypes.POINTER(AudioIoInfo), err, i32)
        self.read = _declare(lib, "zqAudioIo_Read", i32, p, ctypes.POINTER(ctypes.c_int16), i32, ctypes.POINTER(i32),
                             err, i32)
        self.seek = _declare(lib, "zqAudioIo_Seek", i32, p, ctypes.c_int64, err, i32)
        self.frames_decoded = _declare(lib, "zqAudioIo_FramesDecoded", ctypes.c_int64, p)
        self.close = _declare(lib, "zqAudioIo_Close", None, p)
        self.lib = lib


_audio_io: Optional[_AudioIo] = None


def audio_io() -> _AudioIo:
    """The audio file reader, loaded on first use (the engine works without
    it); raises LibraryNotFoundError with what to do."""
    global _audio_io
    if _audio_io is None:
        _audio_io = _AudioIo()
    return _audio_io
