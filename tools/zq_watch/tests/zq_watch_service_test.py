#!/usr/bin/python3
"""zq-watch as a service meets it: recordings watched once (or looped),
wall-clock times and per-camera labels on every incident, source errors that
name the URL without its password and are published once, sources that must
not be followed (FIFOs, redirects and playlists to local files), the
open-file limit, hostile configuration files refused by --check, SIGHUP
reloads (cameras added, removed, kept without a gap; a bad file refused),
retained MQTT topics of cameras no longer configured cleared, and messages
the broker never acknowledged counted at exit. Everything on 127.0.0.1;
every wait is bounded in time."""

import argparse
import datetime
import getpass
import http.server
import json
import math
import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zq_watch_live_test import Broker, RtspServer, free_port, stop, wait_for, zq_detect_incidents  # noqa: E402

PREFIX = "zqsvc"
ISO = "%Y-%m-%dT%H:%M:%S.%fZ"


def iso(text):
    return datetime.datetime.strptime(text, ISO).replace(tzinfo=datetime.timezone.utc).timestamp()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def records_of(out):
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


class Watch:
    """zq-watch in the background: standard output and error collected line
    by line."""

    def __init__(self, binary, config, preexec_fn=None):
        self.process = subprocess.Popen([binary, config], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        preexec_fn=preexec_fn)
        self.out = []
        self.err = []
        self.lock = threading.Lock()
        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    def _read(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line.rstrip("\n"))

    def records(self, kind=None, camera=None):
        with self.lock:
            found = [json.loads(line) for line in self.out if line.startswith("{")]
        return [r for r in found if (kind is None or r["record"] == kind) and (camera is None or r["camera"] == camera)]

    def log(self, pattern):
        with self.lock:
            return [line for line in self.err if re.search(pattern, line)]

    def wait(self, timeout):
        return self.process.wait(timeout)

    def signal(self, sig):
        self.process.send_signal(sig)

    def dump(self):
        with self.lock:
            return "\n".join(self.err[-60:])


def check_incident_times(incidents):
    """Every incident carries start_time and end_time in ISO 8601 UTC, in
    order, no later than the record was written."""
    for r in incidents:
        start, end, written = iso(r["start_time"]), iso(r["end_time"]), iso(r["wallclock"])
        assert start <= end <= written + 0.5, r
        assert abs((end - start) - r["duration"]) < 0.5 or r["type"] == "new", r


def test_recordings(zq_watch, folder, sample, expected):
    # Watched once: zq-detect's incidents, then zq-watch ends by itself.
    config = write(os.path.join(folder, "once.yaml"), "cameras:\n  rec: {url: '%s'}\n" % sample)
    run = subprocess.run([zq_watch, config], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    records = records_of(run.stdout)
    incidents = [r for r in records if r["record"] == "incident"]
    assert [(r["start"], r["label"]) for r in incidents] == [(r["start"], r["label"]) for r in expected], incidents
    check_incident_times(incidents)
    assert records[-1]["record"] == "status" and records[-1]["reason"] == "end of stream", records[-1]
    assert "every camera has ended" in run.stderr, run.stderr
    assert re.search(r"rec: model \S+zq_audio.bin at 16000 Hz; reports loud, \S+.*; thresholds \S+=0\.\d+", run.stderr), \
        run.stderr
    print("ok: a recording is watched once, with wall-clock start_time and end_time on every incident")

    # Labels and loud per camera.
    label = next(r["label"] for r in expected if r["kind"] == "classified")
    config = write(os.path.join(folder, "labels.yaml"),
                   "cameras:\n  rec: {url: '%s', labels: [%s], loud: false}\n" % (sample, label.upper()))
    run = subprocess.run([zq_watch, config], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    incidents = [r for r in records_of(run.stdout) if r["record"] == "incident"]
    assert incidents and [r["start"] for r in incidents] == [
        r["start"] for r in expected if r["label"] == label], incidents
    assert "reports %s;" % label in run.stderr, run.stderr
    bad = write(os.path.join(folder, "badlabel.yaml"), "cameras:\n  rec: {url: '%s', labels: [barking]}\n" % sample)
    run = subprocess.run([zq_watch, "--check", bad], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "badlabel.yaml:2:" in run.stderr and "'barking'" in run.stderr, run.stderr
    print("ok: a camera reports only its labels (%s) and no loud incidents when told" % label)

    # loop: true starts the recording over.
    config = write(os.path.join(folder, "loop.yaml"),
                   "cameras:\n  rec: {url: '%s', loop: true, retry: {initial: 0.1, max: 0.1}}\n" % sample)
    watch = Watch(zq_watch, config)
    try:
        wait_for("a second pass", lambda: len(watch.records("incident")) > len(expected), 120)
        watch.signal(signal.SIGTERM)
        assert watch.wait(30) == 0
    finally:
        stop(watch.process, signal.SIGKILL)
    print("ok: loop: true watches the recording again")


def test_check_refuses(zq_watch, folder):
    fifo = os.path.join(folder, "camera.fifo")
    os.mkfifo(fifo)
    bomb = "a0: &a0 [" + ", ".join(["x"] * 10) + "]\n"
    for level in range(1, 12):
        bomb += "a%d: &a%d [%s]\n" % (level, level, ", ".join(["*a%d" % (level - 1)] * 10))
    cases = [
        ("dup", "cameras:\n  - {name: a, url: x}\ncameras:\n  - {name: b, url: y}\n", "dup.yaml:3:1",
         "given twice"),
        ("bomb", bomb + "cameras:\n  - {name: a, url: x}\n", "bomb.yaml:", "aliases are expanded"),
        ("nul", 'mqtt: {host: h, prefix: "zq\\0"}\ncameras:\n  - {name: a, url: x}\n', "nul.yaml:1:25", "NUL"),
        ("wild", "mqtt: {host: h, discovery_prefix: 'ha/+'}\ncameras:\n  - {name: a, url: x}\n", "wild.yaml:1:35",
         "wildcard"),
        ("scheme", "cameras:\n  - {name: a, url: 'rstp://u:pw@cam/live'}\n", "scheme.yaml:2:20",
         "rstp://u:***@cam/live: unknown scheme"),
        ("fifo", "cameras:\n  - {name: a, url: '%s'}\n" % fifo, "fifo.yaml:2:20", "is not a regular file"),
        ("nohost", "mqtt: {port: 1883}\ncameras:\n  - {name: a, url: x}\n", "nohost.yaml:1:7", "no 'host'"),
    ]
    for name, text, where, what in cases:
        path = write(os.path.join(folder, name + ".yaml"), text)
        # The bomb must be refused long before it could fill memory.
        limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))  # noqa: E731
        run = subprocess.run([zq_watch, "--check", path], capture_output=True, text=True, timeout=60, preexec_fn=limit)
        assert run.returncode == 2, (name, run.returncode, run.stderr)
        assert where in run.stderr and what in run.stderr, (name, run.stderr)
        assert "pw@" not in run.stderr, run.stderr
    print("ok: --check refuses %d hostile files naming file and line" % len(cases))


class Web(http.server.BaseHTTPRequestHandler):
    """A camera's web server gone bad: redirects and playlists that point at
    a local file."""
    local = None
    asked = []

    def do_GET(self):
        Web.asked.append(self.path)
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "file://" + Web.local)
            self.end_headers()
            return
        if self.path == "/list.m3u8":
            body = ("#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20,\nfile://%s\n#EXT-X-ENDLIST\n" % Web.local).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.apple.mpegurl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_sources(zq_watch, folder, sample):
    Web.local = sample
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    closed = free_port()
    later_fifo = os.path.join(folder, "later.fifo")
    config = write(os.path.join(folder, "sources.yaml"), """defaults: {retry: {initial: 0.2, max: 0.2}}
cameras:
  refused: {url: 'rtsp://viewer:hunter2@127.0.0.1:%d/stream1'}
  redirect: {url: 'http://127.0.0.1:%d/redirect'}
  playlist: {url: 'http://127.0.0.1:%d/list.m3u8'}
  fifo: {url: '%s'}
  forged: {url: "%s/none\\nzq-watch: forged: online\\e[2K"}
""" % (closed, web.server_port, web.server_port, later_fifo, folder))
    watch = Watch(zq_watch, config)
    try:
        wait_for("the first status record", lambda: watch.records("status", "refused"), 60)
        wait_for("three attempts on the closed port", lambda: len(watch.log(r"refused: offline")) >= 3, 60)
        lines = watch.log(r"refused: offline")
        assert all("rtsp://viewer:***@127.0.0.1:%d/stream1: " % closed in line for line in lines), lines
        assert not watch.log("hunter2"), watch.log("hunter2")
        # The retained status is published on a change only.
        assert len(watch.records("status", "refused")) == 1, watch.records("status", "refused")
        wait_for("the playlist refused", lambda: watch.log(r"playlist: offline .*does not follow"), 30)
        wait_for("the redirect failing", lambda: watch.log(r"redirect: offline \(http://127.0.0.1:\d+/redirect: "), 30)
        os.mkfifo(later_fifo)
        wait_for("the FIFO refused", lambda: watch.log(r"fifo: offline \(.*later.fifo.*is not a regular file"), 30)
        # A line break and a terminal escape in a URL are shown, not obeyed:
        # the error stays on the camera's own line.
        wait_for("the forged URL refused", lambda: watch.log(r"^zq-watch: forged: offline \(.*/none"), 30)
        shown = watch.log("/none")
        assert all(r"/none\nzq-watch: forged: online\x1B[2K: " in line for line in shown), shown
        assert not watch.log(r"^zq-watch: forged: online"), watch.log("forged")
        assert not watch.records("incident"), watch.records("incident")
        assert "/list.m3u8" in Web.asked and "/redirect" in Web.asked, Web.asked
        watch.signal(signal.SIGTERM)
        assert watch.wait(30) == 0
    except BaseException:
        sys.stderr.write(watch.dump() + "\n")
        raise
    finally:
        stop(watch.process, signal.SIGKILL)
        web.shutdown()
    print("ok: source errors name the URL without its password; a FIFO, a redirect and a playlist to a local file "
          "give no audio; status published once; a line break in a URL cannot forge a log line")

    # The open-file limit: refused with the numbers before anything starts.
    cameras = "".join("  c%d: {url: '%s'}\n" % (i, sample) for i in range(40))
    config = write(os.path.join(folder, "many.yaml"), "cameras:\n" + cameras)
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))  # noqa: E731
    run = subprocess.run([zq_watch, config], capture_output=True, text=True, timeout=60, preexec_fn=limit)
    assert run.returncode == 1, (run.returncode, run.stderr)
    assert re.search(r"40 cameras need about \d+ open files, and the limit is 64", run.stderr), run.stderr
    print("ok: 40 cameras under an open-file limit of 64 are refused with the numbers")


def noise_recording(path, quiet_seconds, loud_seconds):
    """Quiet, then a long loud noise: an incident that stays open."""
    rng = random.Random(7)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        quiet = struct.pack("<h", 0) * (16000 * quiet_seconds)
        w.writeframes(quiet)
        loud = bytearray()
        for i in range(16000 * loud_seconds):
            loud += struct.pack("<h", int(20000 * math.sin(i * 0.3) + rng.randint(-8000, 8000)))
        w.writeframes(bytes(loud))


def retained(port, topic_filter):
    """The retained messages the broker holds now, as {topic: payload}."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic_filter, "-v",
                          "--retained-only", "-W", "2"], capture_output=True, text=True, timeout=15).stdout
    found = {}
    for line in out.splitlines():
        topic, _, payload = line.partition(" ")
        found[topic] = payload
    return found


class Subscriber:
    def __init__(self, port):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v",
                                         "-t", PREFIX + "/#", "-t", "homeassistant/#"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            if payload == "(null)":  # how mosquitto_sub shows an empty payload
                payload = ""
            with self.lock:
                self.messages.append((topic, payload))

    def on(self, topic):
        with self.lock:
            return [p for t, p in self.messages if t == topic]

    def events(self, camera):
        return [json.loads(p) for p in self.on("%s/%s/events" % (PREFIX, camera))]


def test_reload(zq_watch, rtsp_server, folder, sample):
    noise = os.path.join(folder, "noise.wav")
    noise_recording(noise, 2, 90)
    broker = Broker(folder, free_port())
    server = RtspServer(rtsp_server, free_port(), [("a", sample), ("b", noise), ("c", sample)])
    rtsp = server.command[1]
    mqtt = """mqtt:
  host: 127.0.0.1
  port: %d
  prefix: %s
  client_id: zq-watch-reload
  new_events: true
  discovery: true
  retry: {initial: 0.5, max: 1}
state: %s
http: {port: 0}
defaults: {stall_timeout: 10, retry: {initial: 0.5, max: 1}}
""" % (broker.port, PREFIX, os.path.join(folder, "state"))
    config = os.path.join(folder, "site.yaml")
    write(config, mqtt + "cameras:\n  cam_a: {url: 'rtsp://127.0.0.1:%s/a'}\n  cam_b: {url: 'rtsp://127.0.0.1:%s/b'}\n"
          % (rtsp, rtsp))
    watch = None
    sub = None
    try:
        broker.start()
        server.start()
        sub = Subscriber(broker.port)
        time.sleep(0.3)
        watch = Watch(zq_watch, config)
        for camera in ("cam_a", "cam_b"):
            wait_for(camera + " online", lambda c=camera: "online" in sub.on("%s/%s/status" % (PREFIX, c)), 30)
        wait_for("cam_b's long incident to open", lambda: [e for e in sub.events("cam_b") if e["type"] == "new"], 30)
        a_status = len(sub.on(PREFIX + "/cam_a/status"))

        # Reload: cam_b removed mid-incident, cam_c added (its labels only),
        # cam_a unchanged (written elsewhere in the file).
        write(config, mqtt + "cameras:\n  cam_c: {url: 'rtsp://127.0.0.1:%s/c', labels: [alarm], loud: false}\n"
              "  # moved\n  cam_a: {url: 'rtsp://127.0.0.1:%s/a'}\n" % (rtsp, rtsp))
        watch.signal(signal.SIGHUP)
        removed = wait_for("cam_b's incident ended as removed", lambda: [
            e for e in sub.events("cam_b") if e["type"] == "end" and e.get("reason") == "removed"], 30)
        check_incident_times(removed)
        wait_for("cam_c online", lambda: "online" in sub.on(PREFIX + "/cam_c/status"), 30)
        wait_for("cam_b's retained status cleared", lambda: "" in sub.on(PREFIX + "/cam_b/status"), 10)
        wait_for("cam_c's alarm", lambda: [e for e in sub.events("cam_c") if e["type"] == "end"], 60)
        assert all(e["label"] == "alarm" for e in sub.events("cam_c")), sub.events("cam_c")
        held = retained(broker.port, "homeassistant/#")
        assert not [t for t in held if "_cam_b_" in t], held
        assert sorted(t for t in held if "_cam_c_" in t) == [
            "homeassistant/binary_sensor/%s_cam_c_alarm/config" % PREFIX], held
        status = retained(broker.port, PREFIX + "/+/status")
        assert sorted(status) == [PREFIX + "/cam_a/status", PREFIX + "/cam_c/status"], status
        # cam_a ran on: no status change, no incident cut short.
        assert len(sub.on(PREFIX + "/cam_a/status")) == a_status, sub.on(PREFIX + "/cam_a/status")
        assert not [e for e in sub.events("cam_a") if e.get("reason") in ("removed", "reconfigured", "shutdown")], \
            sub.events("cam_a")
        assert watch.log(r"reloaded: 2 cameras; added cam_c; removed cam_b; restarted none"), watch.dump()
        # The web page's API lists the cameras configured now.
        port = int(re.search(r"web page on http://127.0.0.1:(\d+)/", "\n".join(watch.log("web page"))).group(1))
        listed = json.load(urllib.request.urlopen("http://127.0.0.1:%d/api/cameras" % port, timeout=10))
        assert sorted(c["name"] for c in listed["cameras"]) == ["cam_a", "cam_c"], listed
        print("ok: SIGHUP added cam_c, removed cam_b (incident ended, retained topics cleared), kept cam_a running")

        # A bad file is refused; the cameras run on.
        write(config, mqtt + "cameras:\n  cam_a: {url: x}\ncameras:\n  cam_d: {url: y}\n")
        watch.signal(signal.SIGHUP)
        wait_for("the bad file refused", lambda: watch.log(r"site.yaml:\d+:1: 'cameras' is given twice.*reload is "
                                                           r"refused"), 30)
        seen = len(sub.events("cam_a")) + len(sub.events("cam_c"))
        wait_for("the cameras reporting on", lambda: len(sub.events("cam_a")) + len(sub.events("cam_c")) > seen, 60)
        assert watch.process.poll() is None
        print("ok: a bad file on SIGHUP is refused and the running cameras kept")

        # Restarted with cam_c gone from the file: what it left retained is
        # cleared as the broker shows it.
        watch.signal(signal.SIGTERM)
        assert watch.wait(30) == 0, watch.dump()
        write(config, mqtt + "cameras:\n  cam_a: {url: 'rtsp://127.0.0.1:%s/a'}\n" % rtsp)
        watch = Watch(zq_watch, config)
        wait_for("cam_c's retained status cleared after a restart",
                 lambda: PREFIX + "/cam_c/status" not in retained(broker.port, PREFIX + "/+/status"), 30)
        wait_for("cam_c's discovery cleared after a restart",
                 lambda: not [t for t in retained(broker.port, "homeassistant/#") if "_cam_c_" in t], 30)
        print("ok: retained topics of a camera no longer configured are cleared at start")

        # The broker stops answering: what it never acknowledged is counted
        # and the exit status says so.
        wait_for("cam_a online", lambda: retained(broker.port, PREFIX + "/cam_a/status").get(
            PREFIX + "/cam_a/status") == "online", 30)
        broker.process.send_signal(signal.SIGSTOP)
        try:
            time.sleep(1)
            watch.signal(signal.SIGTERM)
            code = watch.wait(60)
        finally:
            broker.process.send_signal(signal.SIGCONT)
        assert code == 1, (code, watch.dump())
        assert watch.log(r"mqtt: [1-9]\d* messages not sent at exit \(\d+ still queued, \d+ not acknowledged"), \
            watch.dump()
        watch = None
        print("ok: messages the broker never acknowledged are counted at exit, exit status 1")
    except BaseException:
        if watch is not None:
            sys.stderr.write("--- zq-watch's log ---\n" + watch.dump() + "\n")
        if sub is not None:
            with sub.lock:
                sys.stderr.write("--- messages ---\n" + "\n".join("%s %s" % (t, p[:160]) for t, p in sub.messages[-30:]))
        raise
    finally:
        if watch is not None:
            stop(watch.process, signal.SIGKILL)
        if sub is not None:
            stop(sub.process)
        server.stop() if server.process else None
        broker.stop() if broker.process else None


def test_tls_and_secrets(zq_watch, folder, sample, expected):
    """A broker reached over TLS with a client certificate and a password
    taken from the environment: the incidents arrive and the exit is 0."""
    tls = os.path.join(folder, "tls")
    os.mkdir(tls)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60, cwd=tls)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zq test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    for name, subject in (("server", "/CN=127.0.0.1"), ("client", "/CN=zq-watch")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", name + ".key", "-out",
                name + ".csr")
        write(os.path.join(tls, name + ".ext"), "subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
    passwords = os.path.join(tls, "passwords")
    write(passwords, "")
    subprocess.run(["mosquitto_passwd", "-b", passwords, "zq", "s3cret"], check=True, capture_output=True, timeout=30)
    port = free_port()
    conf = write(os.path.join(tls, "mosquitto.conf"),
                 "listener %d 127.0.0.1\ncafile %s/ca.pem\ncertfile %s/server.pem\nkeyfile %s/server.key\n"
                 "require_certificate true\nallow_anonymous false\npassword_file %s\nlog_dest stderr\nuser %s\n"
                 % (port, tls, tls, tls, passwords, getpass.getuser()))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    sub = None
    try:
        wait_for("the TLS broker", lambda: port_open(port), 15)
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "--cafile", tls + "/ca.pem",
                                "--cert", tls + "/client.pem", "--key", tls + "/client.key", "-u", "zq", "-P",
                                "s3cret", "-q", "1", "-v", "-t", PREFIX + "/#"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        config = write(os.path.join(folder, "tls.yaml"), """mqtt:
  host: 127.0.0.1
  port: %d
  prefix: %s
  username: zq
  password_env: ZQ_TEST_MQTT_PASSWORD
  tls: {ca_file: %s/ca.pem, cert_file: %s/client.pem, key_file: %s/client.key}
cameras:
  rec: {url: '%s'}
""" % (port, PREFIX, tls, tls, tls, sample))
        env = dict(os.environ, ZQ_TEST_MQTT_PASSWORD="s3cret")
        run = subprocess.run([zq_watch, config], capture_output=True, text=True, timeout=120, env=env)
        assert run.returncode == 0, run.stderr
        assert "s3cret" not in run.stderr
        stop(sub)
        out = sub.stdout.read()
        events = [line for line in out.splitlines() if line.startswith(PREFIX + "/rec/events ")]
        assert len(events) == len(expected), (out, run.stderr)
    finally:
        if sub is not None:
            stop(sub)
        stop(broker)
    print("ok: MQTT over TLS with a client certificate and a password from the environment")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq-watch", required=True)
    parser.add_argument("--zq-detect", required=True)
    parser.add_argument("--rtsp-server", required=True)
    parser.add_argument("--samples", required=True)
    args = parser.parse_args()
    sample = os.path.join(args.samples, "zq_sample.wav")
    expected = zq_detect_incidents(args.zq_detect, sample)
    with tempfile.TemporaryDirectory() as folder:
        test_check_refuses(args.zq_watch, folder)
        test_recordings(args.zq_watch, folder, sample, expected)
        test_sources(args.zq_watch, folder, sample)
        test_tls_and_secrets(args.zq_watch, folder, sample, expected)
        test_reload(args.zq_watch, args.rtsp_server, folder, sample)
    return 0


if __name__ == "__main__":
    sys.exit(main())
