"""zq_audio.scan: searches recorded archives (thousands of hours from many
cameras) for incidents, on this machine's cores or on a Dask cluster.

    python3 -m zq_audio.scan -o results/ /archive/cam*/2026-11/ "/archive/**/*.wav"
    python3 -m zq_audio.scan -o results/ --scheduler tcp://scheduler.example:8786 /archive/

    report = zq_audio.scan.scan(["/archive/"], "results/")
    print(report.table()); report.ok

Every recording is analysed with the model's recommended thresholds (or
the given ones); its incidents go to results/files/NAME-HASH.jsonl with
zq-detect's fields, ending with a summary record that carries what the
result was computed from (path, size, modification time, model checksum,
settings). A rerun skips recordings whose result still matches and redoes
changed ones. results/manifest.json lists every input with its status,
results/incidents.jsonl holds all incidents, results/summary.txt the tables
per class and per recording.

Long recordings are cut into pieces (chunk_minutes of audio each) that
workers analyse in parallel; the pieces give exactly the incidents of the
whole recording (see _chunk.py for why). A recording that cannot be read
becomes an error row and the scan goes on; a piece whose worker dies is
run again elsewhere by Dask.
"""

import os
from typing import TYPE_CHECKING, Iterable, Optional, Union

from .._engine import ThresholdSetting
from . import _requirements

# The scan's own dependencies (numpy, dask, distributed, tqdm: the extra
# zq_audio[scan]) are imported only when the scan is used, after a check
# that names what to install when they are missing.
if TYPE_CHECKING:
    from ._job import ScanReport

PathLike = Union[str, "os.PathLike[str]"]


def scan(inputs: Iterable[PathLike], out_dir: PathLike, scheduler: Optional[str] = None,
         workers: Optional[int] = None, thresholds: Optional[ThresholdSetting] = None,
         merge_gap: Optional[float] = None, model_folder: Optional[PathLike] = None,
         sample_rate: Optional[int] = None, frame_ms: Optional[int] = None, chunk_minutes: float = 30.0,
         retries: int = 2, progress: Optional[bool] = None, rescan: bool = False) -> "ScanReport":
    """Scans recordings and returns a ScanReport.

    inputs: files, folders (searched recursively for audio files) and glob
    patterns ("**" included). out_dir: where results go (created).
    scheduler: "tcp://HOST:PORT" of a Dask scheduler; None starts a local
    pool of `workers` processes (default: one per core). thresholds: what
    Engine.thresholds takes (default: the model's recommended ones).
    merge_gap: seconds (None: the incident merger's default). sample_rate,
    frame_ms: the engine's configuration (default: the model's).
    chunk_minutes: audio per piece of a long recording. retries: further
    attempts of a piece that raised. progress: draw a progress bar (None: on
    a terminal only). rescan: redo recordings already finished.

    Raises ModelError, ThresholdError or UnsupportedConfigurationError
    before any work when the model or the settings cannot be used; problems
    of single recordings are error rows of the report instead; raises
    ModuleNotFoundError naming what to install when the scan's dependencies
    are missing."""
    _requirements.require()
    from ._job import run_scan
    return run_scan(inputs, out_dir, scheduler=scheduler, workers=workers, thresholds=thresholds,
                    merge_gap=merge_gap, model_folder=model_folder, sample_rate=sample_rate, frame_ms=frame_ms,
                    chunk_minutes=chunk_minutes, retries=retries, progress=progress, rescan=rescan)


def __getattr__(name):
    if name == "ScanReport":
        _requirements.require()
        from ._job import ScanReport
        return ScanReport
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


__all__ = ["scan", "ScanReport"]
