"""The archive scan against hostile users, files and folders: the local pool
admits only the scan, link loops and undecodable names do not stop it,
damaged results are redone, a second scan into one folder is refused, and
stops by signal always end with 130 and the command that resumes."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import ZQ_DETECT, recording, write_wav
from zq_audio.scan import scan
from zq_audio.scan._job import OutputBusyError, OutputLock, RESCAN_MARKER, _connect
from zq_audio.scan._results import expand_inputs, result_name

WAIT = 120.0  # seconds any one wait may take on a loaded machine


def wait_for(what, predicate, timeout=WAIT, every=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(every)
    pytest.fail("gave up after %.0f s waiting for %s" % (timeout, what))


OUTSIDER = """
import sys
from distributed import Client
from distributed.security import Security
address, how = sys.argv[1], sys.argv[2]
kwargs = {"timeout": "5s"}
if how == "tcp":
    address = address.replace("tls://", "tcp://")
else:
    kwargs["security"] = Security.temporary()  # credentials of its own
try:
    client = Client(address, **kwargs)
    client.run(lambda: open("/tmp/zq-scan-outsider-was-here", "w").write("x"))
except BaseException as e:
    print("refused: %s" % type(e).__name__)
    sys.exit(3)
print("got in")
"""


def test_the_local_pool_admits_only_the_scan():
    # Another account could connect to a pool on 127.0.0.1 and run code as
    # the scanning user. Every port of the pool (scheduler, workers,
    # nannies) must refuse a client without the run's credentials, plain
    # or with TLS credentials of its own.
    scratch = tempfile.mkdtemp(prefix="zq-scan-test-")
    client, cluster = _connect(None, 1, scratch)
    try:
        assert client.submit(lambda x: x + 1, 1).result(timeout=WAIT) == 2, "the scan itself gets in"
        workers = client.scheduler_info()["workers"]
        addresses = [cluster.scheduler_address] + list(workers) + [w["nanny"] for w in workers.values()]
        assert addresses and all(a.startswith("tls://127.0.0.1:") for a in addresses), addresses
        for address in addresses:
            for how in ("tcp", "tls"):
                outsider = subprocess.run([sys.executable, "-c", OUTSIDER, address, how], capture_output=True,
                                          text=True, timeout=WAIT)
                assert outsider.returncode == 3, (address, how, outsider.stdout, outsider.stderr[-2000:])
    finally:
        client.close()
        cluster.close()
    assert not os.path.exists("/tmp/zq-scan-outsider-was-here")


def test_links_back_to_a_folder_are_not_followed(tmp_path):
    # Two links back to the same folder made "**" enumerate about 2^40 paths.
    folder = tmp_path / "arch"
    (folder / "cam1").mkdir(parents=True)
    write_wav(folder / "cam1" / "a.wav", recording(seconds=1, seed=1))
    write_wav(folder / "b.wav", recording(seconds=1, seed=2))
    os.symlink("..", folder / "cam1" / "up")
    os.symlink("../..", folder / "cam1" / "upper")
    os.symlink(".", folder / "here")
    code = ("import sys; from zq_audio.scan._results import expand_inputs; "
            "print(expand_inputs([sys.argv[1], sys.argv[2]]))")
    for pattern in ("**/*.wav", "*/*.wav"):
        child = subprocess.run([sys.executable, "-c", code, str(folder / pattern), str(folder)], capture_output=True,
                               text=True, timeout=WAIT)
        assert child.returncode == 0, child.stderr
    found, problems = expand_inputs([str(folder / "**" / "*.wav"), str(folder)])
    assert sorted(found) == [str(folder / "b.wav"), str(folder / "cam1" / "a.wav")] and not problems


def test_a_name_that_is_not_utf8_is_one_error_row(tmp_path):
    folder = tmp_path / "arch"
    folder.mkdir()
    good = write_wav(folder / "good.wav", recording(seconds=3, seed=1, sounds=((1.0, 0.5, 15000),)))
    bad = os.path.join(os.fsencode(str(folder)), b"bad\xff.wav")
    with open(bad, "wb") as f, open(good, "rb") as g:
        f.write(g.read())
    out = str(tmp_path / "out")
    command = [sys.executable, "-m", "zq_audio.scan", "-o", out, "--workers", "1", str(folder)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=WAIT * 2)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 recordings: 1 analysed" not in done.stdout and "2 recordings: 1 analysed, 0 already done, 1 failed" \
        in done.stdout, done.stdout
    assert "bad\\xff.wav" in done.stderr and "not valid UTF-8" in done.stderr, done.stderr
    files = json.load(open(os.path.join(out, "manifest.json"), encoding="utf-8"))["files"]
    assert sorted(e["status"] for e in files) == ["done", "error"]


def _damage_link_to_zero(path):
    os.unlink(path)
    os.symlink("/dev/zero", path)


def _damage_fifo(path):
    os.unlink(path)
    os.mkfifo(path)


def _rewrite(change):
    def damage(path):
        records = [json.loads(line) for line in open(path)]
        text = change(records)
        with open(path, "w") as f:
            f.write(text)
    return damage


# Damaged result files: each made every rerun crash (AttributeError,
# KeyError, TypeError, MemoryError) or hang, though damaged results are to be
# redone.
DAMAGES = {
    "a number": _rewrite(lambda records: "1\n"),
    "a list": _rewrite(lambda records: "[]\n"),
    "a summary without duration": _rewrite(lambda records: "\n".join(
        json.dumps(r if r["record"] != "summary" else {k: v for k, v in r.items() if k != "duration"})
        for r in records) + "\n"),
    "a duration that is text": _rewrite(lambda records: "\n".join(
        json.dumps(dict(r, duration="long") if r["record"] == "summary" else r) for r in records) + "\n"),
    "by_label of the wrong type": _rewrite(lambda records: "\n".join(
        json.dumps(dict(r, by_label=[1]) if r["record"] == "summary" else r) for r in records) + "\n"),
    "an incident missing": _rewrite(lambda records: "\n".join(json.dumps(r) for r in records[1:]) + "\n"),
    "an incident without a start": _rewrite(lambda records: "\n".join(
        json.dumps({k: v for k, v in r.items() if k != "start"}) for r in records) + "\n"),
    "a link to /dev/zero": _damage_link_to_zero,
    "a FIFO": _damage_fifo,
}


def test_damaged_results_are_redone(tmp_path):
    folder = tmp_path / "arch"
    folder.mkdir()
    paths = {name: write_wav(folder / ("r%d.wav" % k), recording(seconds=4, seed=k, sounds=((1.0, 0.6, 15000),)))
             for k, name in enumerate(DAMAGES)}
    out = str(tmp_path / "out")
    first = scan([str(folder)], out, workers=1, progress=False)
    assert first.ok and all(r["summary"]["incidents"] >= 1 for r in first.rows)
    for name, damage in DAMAGES.items():
        damage(os.path.join(out, result_name(paths[name])))
    again = scan([str(folder)], out, workers=1, progress=False)
    assert {r["file"]: r["status"] for r in again.rows} == {p: "done" for p in paths.values()}
    assert again.incidents == first.incidents


def test_a_second_scan_into_the_same_folder_is_refused(tmp_path):
    folder = tmp_path / "arch"
    folder.mkdir()
    write_wav(folder / "a.wav", recording(seconds=2, seed=1))
    out = str(tmp_path / "out")
    os.makedirs(out)
    with OutputLock(out):
        with pytest.raises(OutputBusyError, match="another scan is writing into"):
            scan([str(folder)], out, workers=1, progress=False)
        refused = subprocess.run([sys.executable, "-m", "zq_audio.scan", "-o", out, str(folder)],
                                 capture_output=True, text=True, timeout=WAIT)
        assert refused.returncode == 2 and "another scan is writing into" in refused.stderr, refused.stderr
    assert not os.path.exists(os.path.join(out, "manifest.json"))
    assert scan([str(folder)], out, workers=1, progress=False).ok, "the lock goes with the scan that held it"


@pytest.mark.parametrize("option", [["--chunk-minutes", "inf"], ["--chunk-minutes", "nan"],
                                    ["--chunk-minutes", "0"], ["--chunk-minutes", "-1"], ["--retries", "-1"],
                                    ["--merge-gap", "inf"], ["--merge-gap", "5000"], ["--merge-gap", "nan"]])
def test_bad_numbers_are_refused_as_options(tmp_path, option):
    # --chunk-minutes inf ended in an OverflowError traceback with exit 1
    # ("some recordings failed").
    write_wav(tmp_path / "a.wav", recording(seconds=1, seed=1))
    refused = subprocess.run([sys.executable, "-m", "zq_audio.scan", "-o", str(tmp_path / "out")] + option
                             + [str(tmp_path / "a.wav")], capture_output=True, text=True, timeout=WAIT)
    assert refused.returncode == 2, refused.stderr
    assert "Traceback" not in refused.stderr and refused.stderr.startswith("zq_audio.scan: "), refused.stderr
    if option[0] == "--merge-gap":
        # zq-detect refuses the same values (its limit is the library's).
        detect = subprocess.run([ZQ_DETECT, "--merge-gap", option[1], str(tmp_path / "a.wav")],
                                capture_output=True, text=True, timeout=WAIT)
        assert detect.returncode == 2, detect.stderr


def _long_archive(folder, count=3, seconds=240):
    folder.mkdir()
    return [write_wav(folder / ("cam%d.wav" % k), recording(seconds=seconds, seed=20 + k, random_sounds=0.3))
            for k in range(count)]


# When the stop comes: (what is waited for, the signal, sent to the group as
# a terminal's Ctrl-C is).
STOPS = {
    "SIGTERM as the scan starts": ("start", signal.SIGTERM, False),
    "SIGTERM while the pool starts": ("manifest", signal.SIGTERM, False),
    "SIGTERM while the pool works": ("result", signal.SIGTERM, False),
    "Ctrl-C while the pool starts": ("manifest", signal.SIGINT, True),
    "Ctrl-C while the pool works": ("result", signal.SIGINT, True),
}


@pytest.mark.parametrize("name", list(STOPS))
def test_a_stop_always_ends_with_130_and_the_command_that_resumes(tmp_path, name):
    when, signum, group = STOPS[name]
    folder = tmp_path / "arch"
    _long_archive(folder)
    out = str(tmp_path / "out")
    command = [sys.executable, "-m", "zq_audio.scan", "-o", out, "--workers", "2", "--chunk-minutes", "1",
               "--rescan", str(folder)]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        files = os.path.join(out, "files")
        if when == "manifest":
            wait_for("the manifest", lambda: os.path.exists(os.path.join(out, "manifest.json")) or run.poll())
        elif when == "result":
            wait_for("a first result", lambda: run.poll() is not None or (
                os.path.isdir(files) and any(n.endswith(".jsonl") for n in os.listdir(files))), every=0.005)
        assert run.poll() is None, "the scan ended before the stop"
        if group:
            os.killpg(run.pid, signum)
        else:
            run.send_signal(signum)
        _, err = run.communicate(timeout=WAIT)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait(timeout=30)
    if when == "start" and run.returncode == -signal.SIGTERM:
        # Python's start-up, before the scan's handler: the default ending
        # (143 to a shell), with nothing begun.
        assert not err and not os.path.exists(out), err
        return
    assert run.returncode == 130, err
    lines = [line for line in err.splitlines() if line.strip()]
    assert len(lines) == 1 and "Traceback" not in err, err
    assert "To do the rest, run (without --rescan, which would start over): " in lines[0], err
    resume = lines[0].split(": ", 2)[2].split()
    assert "--rescan" not in resume and resume[-1] == str(folder)


def test_resuming_a_stopped_rescan_redoes_what_it_had_not_redone(tmp_path):
    folder = tmp_path / "arch"
    paths = _long_archive(folder, count=2, seconds=5)
    out = str(tmp_path / "out")
    assert scan([str(folder)], out, workers=1, progress=False).ok
    # As a --rescan stopped after redoing the first recording leaves it.
    marker = os.path.join(out, RESCAN_MARKER)
    with open(marker, "w") as f:
        f.write("x")
    later = os.stat(marker).st_mtime_ns + 10 ** 9
    os.utime(os.path.join(out, result_name(paths[0])), ns=(later, later))
    resumed = scan([str(folder)], out, workers=1, progress=False)
    assert {r["file"]: r["status"] for r in resumed.rows} == {paths[0]: "skipped", paths[1]: "done"}
    assert not os.path.exists(marker)
    again = scan([str(folder)], out, workers=1, progress=False)
    assert [r["status"] for r in again.rows] == ["skipped", "skipped"]
