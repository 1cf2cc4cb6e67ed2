#!/usr/bin/python3
"""Hours of audio per second that zq_audio.scan gets through: the local
process pool with 1 and 2 workers, a Dask cluster (a scheduler and two
single-threaded workers started here on 127.0.0.1), and one long recording
cut into pieces, each beside the baseline measured in the same run: the
same recordings analysed one after the other in this process, without Dask.

    ZQ_AUDIO_LIBRARY_DIR=build/lib PYTHONPATH=python bench/scan_throughput.py [--doc docs/benchmarks.md]

Writes (or replaces) the section between "<!-- scan:begin -->" and
"<!-- scan:end -->" of the document and prints it. The recordings are
generated: background noise with a sound about every 20 s, the kind of
audio a camera records; copies are hard links, so the page cache holds
them and the figures are of the analysis, not of the disk."""

import argparse
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python", "tests_scan"))
from conftest import recording, write_wav  # noqa: E402  (the scan tests' generator)
from doc_section import write_section  # noqa: E402
from zq_audio.scan import scan  # noqa: E402
from scan_piece_timing import pieces_in_process_seconds  # noqa: E402

BEGIN, END = "<!-- scan:begin -->", "<!-- scan:end -->"
RATE = 16000


def _load():
    return "%.2f, %.2f, %.2f" % os.getloadavg()


def _archive(folder, distinct, minutes, copies):
    os.makedirs(folder)
    paths = []
    for k in range(distinct):
        first = write_wav(os.path.join(folder, "cam%02d-0.wav" % k),
                          recording(seconds=60 * minutes, seed=500 + k, background=(120, 400, 800),
                                    random_sounds=0.05))
        paths.append(first)
        for c in range(1, copies):
            other = os.path.join(folder, "cam%02d-%d.wav" % (k, c))
            os.link(first, other)
            paths.append(other)
    return paths


def _timed_scan(inputs, out, **options):
    began = time.monotonic()
    report = scan(inputs, out, progress=False, rescan=True, thresholds=0.9, **options)
    seconds = time.monotonic() - began
    assert report.ok, report.errors
    return seconds, report


class _Cluster:
    """dask-scheduler and two dask-worker processes on 127.0.0.1."""

    def __init__(self, scratch):
        self.processes = []
        scheduler_file = os.path.join(scratch, "scheduler.json")
        self._start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                     "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file])
        self.address = self._wait(lambda: json.load(open(scheduler_file))["address"])
        for name in ("bench-1", "bench-2"):
            self._start(["distributed.cli.dask_worker", self.address, "--name", name, "--nworkers", "1",
                         "--nthreads", "1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--host",
                         "127.0.0.1", "--local-directory", scratch])
        from distributed import Client
        with Client(self.address, timeout="30s") as client:
            self._wait(lambda: len(client.scheduler_info()["workers"]) == 2)

    def _start(self, arguments):
        # As the README sets up workers: without Dask's statistical profiler.
        env = dict(os.environ, DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED="False")
        self.processes.append(subprocess.Popen([sys.executable, "-m"] + arguments, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, start_new_session=True, env=env))

    @staticmethod
    def _wait(probe, timeout=120.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = probe()
                if value:
                    return value
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        raise RuntimeError("the cluster did not come up within %.0f s" % timeout)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)


def _row(name, hours, seconds, baseline_seconds, load, analysis=None):
    """A table row; analysis: seconds from the workers being ready to the
    last result (the whole time when None)."""
    rate = hours / seconds
    baseline = hours / baseline_seconds
    net = hours / (analysis or seconds)
    return "| %s | %.2f | %.1f | %.2f | %.0f | %.2f | %.2f | %.2f | %s |" % (
        name, hours, seconds, rate, rate * 3600, net, baseline, rate / baseline, load)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doc", default=os.path.join(HERE, os.pardir, "docs", "benchmarks.md"))
    parser.add_argument("--distinct", type=int, default=4, help="distinct recordings")
    parser.add_argument("--minutes", type=float, default=30.0, help="minutes per recording")
    parser.add_argument("--copies", type=int, default=4, help="hard-linked copies of each")
    parser.add_argument("--long-hours", type=float, default=2.0, help="length of the one long recording")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="zq-scan-bench-")
    rows = []
    try:
        paths = _archive(os.path.join(scratch, "archive"), args.distinct, args.minutes, args.copies)
        hours = len(paths) * args.minutes / 60.0
        started = _load()
        tiny = write_wav(os.path.join(scratch, "tiny.wav"), np.zeros(RATE, dtype=np.int16))
        startup, _ = _timed_scan([tiny], os.path.join(scratch, "out-tiny"), workers=2)

        load = _load()
        base = pieces_in_process_seconds(paths, RATE)
        rows.append(_row("baseline: in this process, no Dask", hours, base, base, load))
        for workers in (1, 2):
            load = _load()
            seconds, report = _timed_scan(paths, os.path.join(scratch, "out-%d" % workers), workers=workers)
            rows.append(_row("local pool, %d worker%s" % (workers, "s" if workers > 1 else ""), hours, seconds,
                             base, load, report.timing["analysis"]))
        cluster = _Cluster(scratch)
        try:
            load = _load()
            seconds, report = _timed_scan(paths, os.path.join(scratch, "out-cluster"), scheduler=cluster.address)
            rows.append(_row("cluster: scheduler + 2 workers (1 thread each) on 127.0.0.1", hours, seconds, base,
                             load, report.timing["analysis"]))
        finally:
            cluster.close()
        incidents = report.incidents

        long_path = write_wav(os.path.join(scratch, "long.wav"),
                              recording(seconds=3600 * args.long_hours, seed=900, background=(120, 400, 800),
                                        random_sounds=0.05))
        load = _load()
        long_base = pieces_in_process_seconds([long_path], RATE)
        rows.append(_row("one %g h recording: baseline, in this process" % args.long_hours, args.long_hours,
                         long_base, long_base, load))
        for workers in (1, 2):
            load = _load()
            seconds, report = _timed_scan([long_path], os.path.join(scratch, "out-long-%d" % workers),
                                          workers=workers, chunk_minutes=10)
            rows.append(_row("one %g h recording in 10-minute pieces, local pool, %d worker%s"
                             % (args.long_hours, workers, "s" if workers > 1 else ""), args.long_hours, seconds,
                             long_base, load, report.timing["analysis"]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    section = "\n".join([
        BEGIN,
        "### Archive scan (`python3 -m zq_audio.scan`), hours of audio per second (wall time)",
        "",
        "Written by `bench/scan_throughput.py` (one run; not a test). %s: %s, %d cores, Python %s."
        % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cpu, os.cpu_count() or 0,
           platform.python_version()),
        "Load average at the start %s; the machine is shared with other builds, so the load column says "
        "what each row competed with." % started,
        "Audio: %d recordings of %.0f minutes (%d distinct, hard-linked), 16 kHz mono, background noise with a "
        "sound about every 20 s (%d incidents at thresholds 0.9); times include starting the local pool "
        "(a scan of one 1-second file took %.1f s) or connecting to the cluster."
        % (len(paths), args.minutes, args.distinct, incidents, startup),
        "",
        "| Run | Hours of audio | Wall s | Hours per second | x real time | Hours per second once the workers "
        "are ready | Baseline hours per second | Ratio | Load average at start |",
        "|---|---|---|---|---|---|---|---|---|",
    ] + rows + [
        "",
        "The baseline is one process analysing the same files one after the other without Dask; the ratio "
        "is the row's rate (start-up included) over it. Every row competed with the other engineers' builds "
        "for the two cores (load column), so the figures show the scan's own costs (the pool's start-up, "
        "Dask's scheduling, and for pieces of one recording the warm-up of each piece: one to two minutes of "
        "audio before its start, analysed again) more than how it scales; a single worker is the per-core "
        "figure to plan with.",
        END,
    ])
    write_section(os.path.abspath(args.doc), BEGIN, END, section)
    print(section)


if __name__ == "__main__":
    main()
