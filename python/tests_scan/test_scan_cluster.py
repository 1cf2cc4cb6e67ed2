"""The archive scan on a real Dask cluster on 127.0.0.1: a scheduler and two
workers started here, one of them killed while it analyses; then the scan
itself killed and run again. Results must equal a local run's."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import recording, write_wav
from zq_audio.scan import scan

WAIT = 90.0  # seconds any one wait may take on a loaded machine


def wait_for(what, predicate, timeout=WAIT, every=0.02):
    """Polls predicate until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    pytest.fail("gave up after %.0f s waiting for %s" % (timeout, what))


def _start(arguments, log):
    return subprocess.Popen([sys.executable, "-m"] + arguments, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def _stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait(timeout=30)


@pytest.fixture()
def cluster(tmp_path):
    """(scheduler address, {worker name: process}); everything is killed
    afterwards."""
    from distributed import Client
    log = open(tmp_path / "cluster.log", "w")
    scheduler_file = str(tmp_path / "scheduler.json")
    processes = [_start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                         "--dashboard-address", "127.0.0.1:0", "--scheduler-file", scheduler_file], log)]
    workers = {}
    try:
        def address():
            try:
                with open(scheduler_file) as f:
                    return json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                assert processes[0].poll() is None, open(tmp_path / "cluster.log").read()
                return None
        scheduler = wait_for("the scheduler's address", address)
        for name in ("w1", "w2"):
            workers[name] = _start(["distributed.cli.dask_worker", scheduler, "--name", name, "--nworkers", "1",
                                    "--nthreads", "1", "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
                                    "--dashboard-address", "127.0.0.1:0", "--local-directory", str(tmp_path),
                                    "--death-timeout", "60"], log)
            processes.append(workers[name])
        with Client(scheduler, timeout="30s") as client:
            wait_for("two workers", lambda: len(client.scheduler_info()["workers"]) == 2)
        yield scheduler, workers
    finally:
        for process in reversed(processes):
            _stop(process)
        log.close()


def _archive(folder):
    folder.mkdir()
    paths = [write_wav(folder / ("cam%d.wav" % k), recording(seconds=240, seed=100 + k, random_sounds=0.2,
                                                            background=(150, 700)))
             for k in range(6)]
    (folder / "unreadable.wav").write_bytes(b"not a recording")
    return paths


def _results(out):
    """Incidents and per-recording summaries of a finished scan, without
    the fingerprints (they are equal by construction)."""
    incidents = open(os.path.join(out, "incidents.jsonl")).read()
    summaries = {}
    for name in sorted(os.listdir(os.path.join(out, "files"))):
        if name.endswith(".jsonl"):
            last = json.loads(open(os.path.join(out, "files", name)).read().splitlines()[-1])
            last.pop("scan")
            summaries[name] = last
    return incidents, summaries


def _scan_command(scheduler, folder, out):
    return [sys.executable, "-m", "zq_audio.scan", "--scheduler", scheduler, "--chunk-minutes", "1", "-o", out,
            str(folder)]


def test_killed_worker_and_stopped_scan_change_nothing(tmp_path, cluster):
    from distributed import Client
    scheduler, workers = cluster
    folder = tmp_path / "archive"
    _archive(folder)
    local = str(tmp_path / "local")
    reference = scan([str(folder)], local, workers=2, chunk_minutes=1, progress=False)
    assert [r["file"] for r in reference.errors] == [str(folder / "unreadable.wav")]
    expected = _results(local)
    assert expected[0].count('"record":"incident"') > 20

    # A worker dies while it analyses a piece: Dask runs its work again on
    # the other one, and the results are the local run's.
    out = str(tmp_path / "cluster")
    with open(tmp_path / "scan.log", "w") as log, Client(scheduler, timeout="30s") as client:
        run = subprocess.Popen(_scan_command(scheduler, folder, out), stdout=log, stderr=subprocess.STDOUT)
        try:
            names = {}

            def victim_busy():
                info = client.scheduler_info()["workers"]
                names.update({address: w["name"] for address, w in info.items()})
                busy = [names.get(a) for a, keys in client.processing().items() if
                        any("run_piece" in str(k) for k in keys)]
                return "w2" if "w2" in busy else None
            wait_for("a worker analysing a piece", victim_busy)
            os.killpg(workers["w2"].pid, signal.SIGKILL)
            assert run.wait(timeout=240) == 1  # the unreadable file
        finally:
            _stop(run)
        wait_for("the scheduler to drop the killed worker", lambda: len(client.scheduler_info()["workers"]) == 1)
    output = open(tmp_path / "scan.log").read()
    assert "7 recordings: 6 analysed, 0 already done, 1 failed" in output, output
    assert _results(out) == expected

    # The scan itself is stopped (killed) after its first finished
    # recording; the rerun does the rest and skips what was done.
    out = str(tmp_path / "resumed")
    log = open(tmp_path / "stopped.log", "w")
    stopped = subprocess.Popen(_scan_command(scheduler, folder, out), stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        files = os.path.join(out, "files")
        wait_for("a first finished recording",
                 lambda: os.path.isdir(files) and any(n.endswith(".jsonl") for n in os.listdir(files)), every=0.005)
        os.killpg(stopped.pid, signal.SIGKILL)
    finally:
        _stop(stopped)
        log.close()
    done = sum(1 for n in os.listdir(files) if n.endswith(".jsonl"))
    assert 1 <= done < 6
    rerun = subprocess.run(_scan_command(scheduler, folder, out), capture_output=True, text=True, timeout=240)
    assert rerun.returncode == 1, rerun.stdout + rerun.stderr
    assert "7 recordings: %d analysed, %d already done, 1 failed" % (6 - done, done) in rerun.stdout
    assert _results(out) == expected
    manifest = json.load(open(os.path.join(out, "manifest.json")))
    assert sorted(e["status"] for e in manifest["files"]) == ["done"] * 6 + ["error"]
    assert not [n for n in os.listdir(files) if not n.endswith(".jsonl") and not n.startswith(".tmp-")]
