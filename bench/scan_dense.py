#!/usr/bin/python3
"""The archive scan against plain zq-detect on dense audio (a sound every
few seconds), the case where per-frame and per-analysis costs dominate.
Baselines measured in the same run: zq-detect over all recordings one
after the other (one core), and zq-detect with one process per core (the
recordings shared out as `xargs -P CORES` would). The scan runs its local
pool with one worker per core, once over the same recordings and once over
one long recording cut into pieces.

    ZQ_AUDIO_LIBRARY_DIR=build/lib PYTHONPATH=python bench/scan_dense.py \\
        --zq-detect build/bin/zq-detect [--doc docs/benchmarks.md]

Writes (or replaces) the section between "<!-- scan-dense:begin -->" and
"<!-- scan-dense:end -->" and prints it. Several rounds are taken and the
fastest of each row kept, since the machine is shared."""

import argparse
import concurrent.futures
import os
import platform
import shutil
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

BEGIN, END = "<!-- scan-dense:begin -->", "<!-- scan-dense:end -->"
RATE = 16000


def _load():
    return "%.1f" % os.getloadavg()[0]


def _zq_detect_all(zq_detect, paths, processes):
    """Seconds for zq-detect over paths, `processes` at a time."""
    def one(path):
        subprocess.run([zq_detect, "--thresholds", "0.9", "--format", "text", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(processes) as pool:
        list(pool.map(one, paths))
    return time.monotonic() - began


def _scan(inputs, out, workers, chunk_minutes):
    began = time.monotonic()
    report = scan(inputs, out, workers=workers, progress=False, rescan=True, thresholds=0.9,
                  chunk_minutes=chunk_minutes)
    seconds = time.monotonic() - began
    assert report.ok, report.errors
    return seconds, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zq-detect", required=True)
    parser.add_argument("--doc", help="docs/benchmarks.md to update")
    parser.add_argument("--minutes", type=float, default=30.0, help="length of each recording")
    parser.add_argument("--recordings", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    scratch = tempfile.mkdtemp(prefix="zq-scan-dense-")
    try:
        folder = os.path.join(scratch, "archive")
        os.makedirs(folder)
        distinct = [recording(seconds=60 * args.minutes, seed=900 + k, background=(120, 400, 800),
                              random_sounds=1 / 6.0) for k in range(2)]
        paths = []
        for k in range(args.recordings):
            first = os.path.join(folder, "dense%02d.wav" % k)
            if k < len(distinct):
                write_wav(first, distinct[k])
            else:
                os.link(paths[k % len(distinct)], first)  # hard links: the page cache holds them
            paths.append(first)
        long_path = os.path.join(scratch, "long.wav")
        write_wav(long_path, np.concatenate([distinct[k % 2] for k in range(4)]))
        hours = args.recordings * args.minutes / 60.0
        long_hours = 4 * args.minutes / 60.0
        rows = {}

        def keep(name, seconds, audio_hours, load):
            if name not in rows or seconds < rows[name][0]:
                rows[name] = (seconds, audio_hours, load)

        incidents = None
        for _ in range(args.rounds):
            keep("zq-detect, one process, one after the other", _zq_detect_all(args.zq_detect, paths, 1), hours,
                 _load())
            keep("zq-detect, one process per core (%d at a time)" % cores,
                 _zq_detect_all(args.zq_detect, paths, cores), hours, _load())
            keep("the scan's piece analysis in one process, one after the other (no pool)",
                 pieces_in_process_seconds(paths, RATE),
                 hours, _load())
            seconds, report = _scan([folder], os.path.join(scratch, "out"), cores, 30.0)
            incidents = report.incidents
            keep("scan, local pool of %d workers, %d recordings" % (cores, args.recordings), seconds, hours,
                 _load())
            keep("zq-detect on the long recording (one process)", _zq_detect_all(args.zq_detect, [long_path], 1),
                 long_hours, _load())
            seconds, _ = _scan([long_path], os.path.join(scratch, "out-long"), cores, args.minutes / 2)
            keep("scan, local pool of %d workers, the long recording in %g-minute pieces"
                 % (cores, args.minutes / 2), seconds, long_hours, _load())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    lines = [BEGIN, "### Archive scan against zq-detect on dense audio (a sound every ~6 s)", "",
             "Written by `bench/scan_dense.py` (not a test). %s UTC: %s, %d cores, Python %s. Each row is the "
             "fastest of %d rounds; times are wall time, the scan's including the start of its local pool "
             "(TLS with per-run credentials)." % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
                                                 platform.processor() or platform.machine(), cores,
                                                 platform.python_version(), args.rounds),
             "",
             "Audio: %d recordings of %g minutes (2 distinct, hard-linked), 16 kHz mono, noise whose level "
             "changes every 37 s and a sound about every 6 s (%d incidents at thresholds 0.9); the long "
             "recording is 4 of them end to end." % (args.recordings, args.minutes, incidents or 0), "",
             "| run | audio (h) | seconds | hours of audio per second | load (1 min) |", "|---|---|---|---|---|"]
    for name, (seconds, audio_hours, load) in rows.items():
        lines.append("| %s | %.2f | %.2f | %.2f | %s |" % (name, audio_hours, seconds, audio_hours / seconds, load))
    lines += ["", "Where the time went (one 30-minute dense recording in one process, before this change): the "
              "engine's own work (its analyses) was about two thirds; the rest was Python per frame (a ctypes call "
              "each for the engine, the merger and the RMS, a noise-floor tracker in numpy) and reading 4096 "
              "samples per call. Each piece now goes to libzq_events' session in blocks of a minute (the "
              "per-frame loop runs in C) and its quiet runs are found with the library's trigger tracker, so the "
              "piece analysis in one process costs about what zq-detect costs (the rows above). What the pool "
              "adds is its start (about 2 s: the local pool's processes import Python, numpy and Dask and load "
              "the model once per piece) and, for pieces of one recording, each piece's warm-up block. On a "
              "machine as loaded as this one (load column: several other builds on 2 cores) the processes run "
              "far below a core each, and neither zq-detect nor the scan gains from a second process; the "
              "comparison per core is the in-process row against the first.", END]
    section = "\n".join(lines)
    if args.doc:
        write_section(args.doc, BEGIN, END, section)
    print(section)


if __name__ == "__main__":
    main()
