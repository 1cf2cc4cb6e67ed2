"""The baseline both scan benchmarks measure in the same run: the scan's own
piece analysis over whole recordings, one after the other in this process,
without Dask (its cost per core)."""

import os
import time

from zq_audio.scan._chunk import detect_chunk


def pieces_in_process_seconds(paths, rate):
    """Seconds to analyse each recording in paths (16-bit WAV at rate) as one
    piece of the scan, in order, at a threshold of 0.9 for every class."""
    began = time.monotonic()
    for path in paths:
        st = os.stat(path)
        detect_chunk({"path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "rate": rate,
                      "frame_ms": 40, "model_folder": None, "thresholds": [0.9] * 7,
                      "merge_gap": None, "start": 0, "next_start": None, "index": 0})
    return time.monotonic() - began
