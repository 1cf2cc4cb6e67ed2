"""A scan on Dask: plans the pieces of every recording still to do, hands
them to the workers (a local process pool or a cluster's scheduler),
stitches each recording's pieces when the last one arrives, writes its
result atomically and keeps the manifest and the progress bar current.

Only this process writes results, once per recording, when all its pieces
are in: a piece that Dask runs again because its worker died returns the
same value, and nothing is counted twice."""

import contextlib
import logging
import math
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

from .._engine import Engine, _merge_gap_value
from .._errors import ZqAudioError
from ._chunk import calibration_frames, stitch
from ._results import (INCIDENTS, SUMMARY, dumps, expand_inputs, fingerprint, read_result,
                       result_name, summary_record, summary_tables, write_atomically, write_manifest, write_result)
from ._source import probe
from ._worker import model_checksum, model_container, run_piece

MANIFEST_INTERVAL = 5.0   # seconds between manifest updates while a scan runs
LOCK_FILE = ".scan.lock"  # held by the scan writing into the output folder
RESCAN_MARKER = "rescan-started"  # left by a --rescan that did not finish


class ScanReport:
    """What a scan did: rows (one per input: file, status "done",
    "skipped" (finished by an earlier run) or "error", seconds, summary or
    error), the output folder, ok (every input succeeded), and timing:
    seconds spent connecting to the workers (or starting the local pool)
    and from then to the last result."""

    def __init__(self, out_dir: str, rows: List[Dict[str, Any]], labels: List[str],
                 timing: Dict[str, float]) -> None:
        self.out_dir = out_dir
        self.rows = rows
        self.labels = labels
        self.timing = timing

    @property
    def ok(self) -> bool:
        return all(row["status"] != "error" for row in self.rows)

    @property
    def errors(self) -> List[Dict[str, Any]]:
        return [row for row in self.rows if row["status"] == "error"]

    def count(self, status: str) -> int:
        return sum(1 for row in self.rows if row["status"] == status)

    @property
    def incidents(self) -> int:
        return sum(row["summary"]["incidents"] for row in self.rows if row.get("summary"))

    @property
    def hours(self) -> float:
        return sum(row["summary"]["duration"] for row in self.rows if row.get("summary")) / 3600.0

    def table(self) -> str:
        """The summary tables (per class, per recording) as text."""
        return summary_tables(self.rows, self.labels)


def _settings(sample_rate, frame_ms, model_folder, thresholds, merge_gap):
    """(settings, labels): the effective configuration, thresholds resolved
    against the model's recommended ones, as a fresh engine applies them."""
    if sample_rate is None or frame_ms is None:
        with Engine(model_folder=model_folder) as probe_engine:
            trained = probe_engine.trained_for
        sample_rate = sample_rate or trained[0]
        frame_ms = frame_ms or trained[1]
    with Engine(sample_rate=sample_rate, frame_ms=frame_ms, model_folder=model_folder) as engine:
        if thresholds is not None:
            engine.thresholds = thresholds
        # The merge gap goes through the library's session, which refuses
        # what zq-detect refuses (above its limit, NaN), before any work.
        with engine.stream(merge_gap=merge_gap):
            pass
        by_label = engine.thresholds
        # In class order; a model whose labels repeat one name is read by index.
        values = list(by_label.values()) if len(by_label) == 7 else list(engine._raw_thresholds())
        settings = {"rate": engine.sample_rate, "frame_ms": engine.frame_ms,
                    "thresholds": [float(v) for v in values],
                    "merge_gap": None if merge_gap is None else _merge_gap_value(merge_gap)}
        return settings, engine.labels[1:], engine.frame_size


def _plan(path, settings, frame_size, chunk_frames):
    """Nominal piece starts of a recording (multiples of 1500 frames), and
    its length in seconds (None when only reading it will tell)."""
    samples, seekable = probe(path, settings["rate"])
    seconds = None if samples is None else samples / settings["rate"]
    if samples is None or not seekable:
        return [0], seconds
    frames = -(-samples // frame_size)
    if frames < 2 * chunk_frames:
        return [0], seconds
    return list(range(0, frames - chunk_frames // 2, chunk_frames)), seconds


class PoolError(ZqAudioError):
    """The local pool cannot be started safely (a package it needs is missing)."""


def _local_security():
    """Per-run TLS credentials for the local pool: a new certificate
    authority and key that only this process and the workers it starts
    hold. Every connection to the scheduler, a worker or a nanny must
    present them, so another account on this machine cannot reach the pool
    (loopback is not a boundary on a shared machine; a client of the pool
    can run any code with the scanning user's rights)."""
    try:
        import cryptography  # noqa: F401  (Security.temporary needs it)
        del cryptography
    except ImportError:
        raise PoolError("the local pool needs the Python package cryptography for its per-run TLS credentials "
                        "(Debian: python3-cryptography)")
    from distributed.security import Security
    return Security.temporary()


@contextlib.contextmanager
def _workers_ignore_sigint():
    """While the local pool starts: processes started now ignore SIGINT (an
    ignored signal stays ignored across exec, and Python then installs no
    handler), so a Ctrl-C at the terminal, which reaches the whole process
    group, is acted on by this process alone (it closes the pool) instead
    of every worker printing a traceback. Meanwhile SIGINT is blocked in
    this thread and in the threads Dask starts here, so a Ctrl-C stays
    pending (a blocked signal is kept even while ignored) and is delivered
    to this process's own handler once the pool is up."""
    posix = hasattr(signal, "pthread_sigmask") and threading.current_thread() is threading.main_thread()
    if not posix:
        yield
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, handler)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _connect(scheduler, workers, scratch):
    """(client, cluster): a client of the scheduler at `scheduler`, or of a
    new local process pool (cluster, to be closed) of `workers` processes
    that listens on this machine only, over TLS with per-run credentials,
    without dashboards, and keeps its files in scratch."""
    import dask
    from distributed import Client, LocalCluster
    if scheduler:
        return Client(scheduler, timeout="30s"), None
    security = _local_security()
    # Dask's statistical profiler samples the worker's stack a hundred times
    # a second, which a task that loops in Python over frames pays for. The
    # HTTP servers Dask opens even without a dashboard serve no routes.
    config = {"distributed.worker.profile.enabled": False, "distributed.scheduler.http.routes": [],
              "distributed.worker.http.routes": []}
    with dask.config.set(config), _workers_ignore_sigint():
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               host="127.0.0.1", protocol="tls://", security=security, dashboard_address=None,
                               worker_dashboard_address=None, local_directory=scratch,
                               silence_logs=logging.CRITICAL)
    try:
        return Client(cluster, security=security), cluster
    except BaseException:
        cluster.close()
        raise


class _Progress:
    """Hours of audio analysed, recordings finished and incidents found;
    drawn by tqdm on a terminal only."""

    def __init__(self, enabled, total_hours, files):
        self.files, self.done, self.incidents = files, 0, 0
        self._bar = None
        if enabled:
            from tqdm import tqdm
            self._bar = tqdm(total=round(total_hours, 3), unit="h", file=sys.stderr, dynamic_ncols=True,
                             bar_format="{l_bar}{bar}| {n:.2f}/{total:.2f} h audio [{elapsed}<{remaining}]{postfix}")
            self._show()

    def _show(self):
        if self._bar is not None:
            self._bar.set_postfix_str("%d/%d files, %d incidents" % (self.done, self.files, self.incidents))

    def advance(self, seconds):
        if self._bar is not None and seconds:
            self._bar.update(seconds / 3600.0)

    def finished(self, incidents):
        self.done += 1
        self.incidents += incidents
        self._show()

    def close(self):
        if self._bar is not None:
            self._bar.close()


def run_scan(inputs, out_dir, scheduler=None, workers=None, thresholds=None, merge_gap=None, model_folder=None,
             sample_rate=None, frame_ms=None, chunk_minutes=30.0, retries=2, progress=None, rescan=False):
    """See zq_audio.scan.scan."""
    if isinstance(chunk_minutes, bool) or not isinstance(chunk_minutes, (int, float)) \
            or not (math.isfinite(chunk_minutes) and chunk_minutes > 0):
        raise ValueError("chunk_minutes must be a finite positive number of minutes, not %r" % (chunk_minutes,))
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError("retries must be a whole number of at least 0, not %r" % (retries,))
    settings, labels, frame_size = _settings(sample_rate, frame_ms, model_folder, thresholds, merge_gap)
    model_sha = model_checksum(model_folder)
    files, problems = expand_inputs(inputs)
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    with OutputLock(out_dir):
        return _scan_locked(files, problems, out_dir, settings, labels, frame_size, model_folder, model_sha,
                            scheduler, workers, chunk_minutes, retries, progress, rescan)


def _scan_locked(files, problems, out_dir, settings, labels, frame_size, model_folder, model_sha, scheduler,
                 workers, chunk_minutes, retries, progress, rescan):
    # A --rescan redoes results that already exist; if it is stopped, the
    # resuming run (without --rescan) must still redo the results older
    # than the rescan's start, which this marker records.
    marker = os.path.join(out_dir, RESCAN_MARKER)
    if rescan:
        write_atomically(marker, "a --rescan started here; results older than this file are redone\n")
    redo_before = _regular_mtime_ns(marker)
    frame_seconds = frame_size / settings["rate"]
    block_frames = calibration_frames()
    blocks = max(1, int(round(chunk_minutes * 60.0 / frame_seconds / block_frames)))
    chunk_frames = blocks * block_frames
    header = {"model": model_container(model_folder), "model_sha256": model_sha, "settings": settings}

    rows = [{"file": item, "status": "error", "error": "%s: %s" % (item, message), "seconds": None}
            for item, message in problems]
    todo = []
    for path in files:
        row = {"file": path, "status": "pending", "seconds": None}
        rows.append(row)
        try:
            row["source"] = fingerprint(path, model_sha, settings)
        except OSError as e:
            row.update(status="error", error="%s: %s" % (path, e.strerror or e))
            continue
        done = None if rescan else read_result(out_dir, path)
        if done is not None and redo_before is not None and \
                (_regular_mtime_ns(os.path.join(out_dir, result_name(path))) or 0) < redo_before:
            done = None
        if done is not None and done[1].get("scan") == row["source"]:
            row.update(status="skipped", summary=done[1], seconds=done[1]["duration"], result=None)
            continue
        todo.append(row)

    plans = {}
    for row in todo:
        try:
            plans[row["file"]], row["seconds"] = _plan(row["file"], settings, frame_size, chunk_frames)
        except OSError as e:
            row.update(status="error", error="%s: %s" % (row["file"], e.strerror or e))
    todo = [row for row in todo if row["status"] == "pending"]

    def manifest():
        entries = []
        for row in rows:
            entry = {"file": row["file"], "status": "done" if row["status"] == "skipped" else row["status"]}
            if row["status"] == "skipped":
                entry["from_earlier_run"] = True
            entry.update(row.get("source") or {})
            if row.get("summary"):
                entry["result"] = result_name(row["file"])
            if row["status"] == "error":
                entry["error"] = row["error"]
            entries.append(entry)
        write_manifest(out_dir, header, entries)

    manifest()
    if progress is None:
        progress = sys.stderr.isatty()
    bar = _Progress(progress and bool(todo), sum(r["seconds"] or 0.0 for r in todo) / 3600.0, len(todo))
    timing = {"connect": 0.0, "analysis": 0.0}
    try:
        if todo:
            _run(todo, plans, settings, model_folder, model_sha, frame_size, out_dir, scheduler, workers, retries,
                 bar, manifest, timing)
    finally:
        # Also when interrupted: the manifest shows what is done so far.
        bar.close()
        manifest()

    def every_incident():
        # All incidents of the scan in input order, for searching across recordings.
        for row in rows:
            found = read_result(out_dir, row["file"]) if row.get("summary") else None
            for record in found[0] if found else ():
                yield dumps(record) + "\n"
    write_atomically(os.path.join(out_dir, INCIDENTS), every_incident())
    report = ScanReport(out_dir, rows, labels, timing)
    write_atomically(os.path.join(out_dir, SUMMARY), report.table())
    if redo_before is not None:
        os.unlink(marker)  # every recording was attempted in this run
    return report


def _regular_mtime_ns(path):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_mtime_ns if stat.S_ISREG(st.st_mode) else None


class OutputBusyError(ZqAudioError):
    """Another scan is writing into the same output folder."""


class OutputLock:
    """An exclusive lock on an output folder for the length of a scan: a
    second scan into the same folder is refused at once, instead of both
    finishing and the manifest keeping only the last one's recordings."""

    def __init__(self, out_dir):
        self.path = os.path.join(out_dir, LOCK_FILE)
        self._fd = None

    def __enter__(self):
        flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)
        self._fd = os.open(self.path, flags, 0o644)
        try:
            if fcntl is not None:
                fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:  # Windows
                msvcrt.locking(self._fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            os.close(self._fd)
            self._fd = None
            raise OutputBusyError("another scan is writing into %s (it holds %s); wait for it to end or choose "
                                  "another output folder" % (os.path.dirname(self.path) or ".", self.path))
        return self

    def __exit__(self, *exc):
        os.close(self._fd)  # releases the lock; the file stays (removing it would race a waiting scan)
        self._fd = None


def _run(todo, plans, settings, model_folder, model_sha, frame_size, out_dir, scheduler, workers, retries, bar,
         manifest, timing):
    from distributed import as_completed

    scratch = tempfile.mkdtemp(prefix="zq-scan-")
    began = time.monotonic()
    client, cluster = _connect(scheduler, workers, scratch)
    connected = time.monotonic()
    timing["connect"] = connected - began
    try:
        futures = {}
        waiting = {}
        for order, row in enumerate(todo):
            st = row["source"]
            starts = plans[row["file"]]
            waiting[row["file"]] = {"row": row, "pieces": [], "count": len(starts), "futures": []}
            for i, start in enumerate(starts):
                task = dict(settings, path=row["file"], size=st["size"], mtime_ns=st["mtime_ns"],
                            model_folder=model_folder, model_sha256=model_sha, start=start,
                            next_start=starts[i + 1] if i + 1 < len(starts) else None, index=i)
                future = client.submit(run_piece, task, pure=False, retries=retries, priority=-order)
                futures[future] = (row["file"], i, starts, task)
                waiting[row["file"]]["futures"].append(future)
        last_manifest = time.monotonic()
        for future in as_completed(list(futures)):
            path, i, starts, task = futures.pop(future)
            state = waiting.get(path)
            if state is None:
                continue  # the recording already failed
            row = state["row"]
            seconds = _piece_seconds(row, starts, i, frame_size, settings["rate"])
            try:
                piece = future.result()
            except Exception as e:  # a piece that failed all its attempts (KilledWorker, ...)
                piece = {"index": i, "error": "%s: piece %d of %d could not be analysed (%s: %s)"
                         % (path, i + 1, len(starts), type(e).__name__, e)}
            bar.advance(seconds)
            if "error" in piece:
                row.update(status="error", error=piece["error"])
                for other in state["futures"]:
                    other.cancel()
                del waiting[path]
                bar.finished(0)
                continue
            state["pieces"].append(piece)
            if len(state["pieces"]) < state["count"]:
                continue
            del waiting[path]
            _finish(row, state["pieces"], settings, frame_size, out_dir, bar)
            timing["analysis"] = time.monotonic() - connected
            if time.monotonic() - last_manifest > MANIFEST_INTERVAL:
                manifest()
                last_manifest = time.monotonic()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)


def _piece_seconds(row, starts, i, frame_size, rate):
    """Nominal seconds of audio in piece i, for the progress bar."""
    if row["seconds"] is None:
        return 0.0
    begin = starts[i] * frame_size / rate
    end = starts[i + 1] * frame_size / rate if i + 1 < len(starts) else row["seconds"]
    return max(0.0, min(end, row["seconds"]) - begin)


def _finish(row, pieces, settings, frame_size, out_dir, bar):
    """Stitches a recording's pieces and writes its result."""
    from .._errors import ZqAudioError
    path = row["file"]
    try:
        incidents, analyses, end_of_input = stitch(pieces)
    except ZqAudioError as e:
        row.update(status="error", error="%s: %s" % (path, e))
        bar.finished(0)
        return
    samples = max(p["samples"] for p in pieces if p["samples"] is not None)
    frames = -(-samples // frame_size)
    seconds = samples / settings["rate"]
    records = [dict(i["record"], file=path) for i in incidents]
    failed = sum(p.get("failed_frames", 0) for p in pieces if p["first"] is not None)
    summary = summary_record(path, seconds, frames, analyses, end_of_input, incidents, row["source"], failed)
    write_result(out_dir, path, records, summary)
    row.update(status="done", summary=summary, seconds=seconds)
    bar.finished(len(records))
