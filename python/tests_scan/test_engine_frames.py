"""The scan cuts recordings by the engine's noise-floor block and window as
the loaded libzq_events states them: the numbers are the engine's (the
headers' constants), and the scan follows the library rather than numbers
of its own."""

import os
import re

import pytest

from conftest import SAMPLE, SOURCE_DIR
from zq_audio import _native as n
from zq_audio.scan import _chunk


def _header_number(path, pattern):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        return int(re.search(pattern, f.read()).group(1))


def test_the_library_states_the_engines_block_and_window():
    lib = n.native()
    assert lib.noise_floor_frames() == _header_number("lib/zq_events/zq_events.h",
                                                      r"#define ZQ_EVENTS_NOISE_FLOOR_FRAMES (\d+)")
    assert lib.window_frames() == _header_number("audio_analytics/include/zq_audio_analytics.h",
                                                 r"kFrameRingSize = (\d+)")
    assert (_chunk.calibration_frames(), _chunk.window_frames()) == (lib.noise_floor_frames(), lib.window_frames())


@pytest.mark.parametrize("block, window", [(3000, 40), (750, 10)])
def test_the_scan_plans_by_what_the_library_says(monkeypatch, block, window):
    lib = n.native()
    monkeypatch.setattr(lib, "noise_floor_frames", lambda: block)
    monkeypatch.setattr(lib, "window_frames", lambda: window)
    # Two windows (countdown and merger look-back), two spare frames, the merge gap.
    assert _chunk.sync_gap(1.0, 0.04) == 2 * window + 2 + 25
    tracker = _chunk.LevelTracker(2 * block, 640)
    try:
        assert tracker.exact_from == 3 * block
    finally:
        tracker.close()
    st = os.stat(SAMPLE)
    task = {"path": SAMPLE, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "rate": 16000, "frame_ms": 40,
            "model_folder": None, "thresholds": [0.5] * 7, "merge_gap": None, "start": block // 2,
            "next_start": None, "index": 0}
    with pytest.raises(ValueError, match="multiples of %d frames" % block):
        _chunk.detect_chunk(task)
