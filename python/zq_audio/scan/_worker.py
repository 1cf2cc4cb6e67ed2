"""What runs on a Dask worker: one piece of one recording, with problems of
the recording returned as an error instead of raised, so a bad file costs
one attempt and the scan goes on. Anything else raised (a lost library, a
full disk) is left to Dask's retries."""

import os
import socket

from .. import _native as n
from .._errors import ZqAudioError
from ._chunk import detect_chunk
from ._results import file_sha256

_model_checksums = {}


def model_container(model_folder):
    """The container the engine loads for model_folder (None: the default
    beside the engine library)."""
    if model_folder is not None:
        return os.path.join(os.fsdecode(model_folder), "zq_audio.bin")
    library = n.engine_library_file()
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(library)), os.pardir, "share",
                                         "zq_audio.bin"))


def model_checksum(model_folder):
    """SHA-256 of the model this process would analyse with (cached)."""
    path = model_container(model_folder)
    if path not in _model_checksums:
        _model_checksums[path] = file_sha256(path)
    return _model_checksums[path]


def run_piece(task):
    """detect_chunk(task), or {"index", "error": message} when the recording
    cannot be analysed or this worker's model is not the scan's."""
    try:
        here = model_checksum(task["model_folder"])
        if here != task["model_sha256"]:
            return {"index": task["index"], "error": "worker %s has another model (%s, SHA-256 %s...) than the "
                    "scan (%s...); install the same zq_audio.bin on every worker"
                    % (socket.gethostname(), model_container(task["model_folder"]), here[:12],
                       task["model_sha256"][:12])}
        return detect_chunk(task)
    except (ZqAudioError, OSError, ValueError, MemoryError) as e:
        return {"index": task["index"], "error": "%s: %s" % (task["path"], e) if task["path"] not in str(e)
                else str(e)}
