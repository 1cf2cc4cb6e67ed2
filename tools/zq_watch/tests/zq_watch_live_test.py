#!/usr/bin/python3
"""zq-watch against real components on 127.0.0.1: a GStreamer RTSP server
(zq-rtsp-serve) looping the bundled recordings as two cameras, and a
mosquitto broker. Checks that a recording watched as a camera gives exactly
zq-detect's incidents; that each camera's incidents arrive on its topic
with the content zq-detect prints for the same audio; that a camera whose
RTSP server stops mid-incident closes it as "source lost", reports offline
and comes back when the server does; that incidents raised while the broker
is down arrive once it is back; that SIGTERM closes an open incident,
publishes offline and exits 0. Every wait is bounded in time."""

import argparse
import datetime
import getpass
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Fields of zq-detect's incident record that the MQTT payload must repeat.
RECORD_FIELDS = ("id", "start", "end", "duration", "kind", "class", "label", "peak_confidence", "peak_dbfs",
                 "analyses", "loud_frames", "state", "end_of_input")
PREFIX = "zqtest"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout):
    """Polls condition every 0.1 s for at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))


def stop(process, sig=signal.SIGTERM, timeout=15):
    """Ends process (None: nothing to end) with sig, killing it after timeout seconds."""
    if process is not None and process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)
    return process.returncode if process is not None else None


class Broker:
    """mosquitto on 127.0.0.1:port, with persistence so a subscriber's
    session (and what is queued for it) survives a restart."""

    def __init__(self, folder, port):
        self.port = port
        self.config = os.path.join(folder, "mosquitto.conf")
        with open(self.config, "w") as f:
            # user: mosquitto started as root would switch to the user
            # "mosquitto", which cannot write its database into our folder.
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    "persistence_location %s/\nlog_dest stderr\nuser %s\n" % (port, folder, getpass.getuser()))
        self.log = open(os.path.join(folder, "mosquitto.log"), "a")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log, stderr=self.log)
        wait_for("mosquitto to listen", self.listening, 10)

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def stop(self):
        stop(self.process)


class Subscriber:
    """mosquitto_sub on PREFIX/# and homeassistant/#, persistent session at QoS 1: collects
    (topic, payload) pairs; restarted when it exits while the broker is away."""

    def __init__(self, port):
        self.port = port
        self.messages = []
        self.lock = threading.Lock()
        self.process = None
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.process = subprocess.Popen(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-i", "zq-watch-test", "-c", "-q", "1",
                 "-v", "-t", PREFIX + "/#", "-t", "homeassistant/#"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for line in self.process.stdout:
                topic, _, payload = line.rstrip("\n").partition(" ")
                with self.lock:
                    self.messages.append((topic, payload))
            self.process.wait()
            time.sleep(0.3)

    def close(self):
        self.running = False
        if self.process:
            stop(self.process)

    def on(self, topic):
        with self.lock:
            return [payload for t, payload in self.messages if t == topic]

    def events(self, camera):
        return [json.loads(p) for p in self.on("%s/%s/events" % (PREFIX, camera))]


class RtspServer:
    def __init__(self, binary, port, mounts):
        self.command = [binary, str(port)] + ["/%s=%s" % m for m in mounts]
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()  # "ready PORT", or nothing when it failed
        if not line.startswith("ready"):
            raise AssertionError("the RTSP server did not start: %r" % line)

    def stop(self):
        stop(self.process)
        self.process = None


def zq_detect_incidents(zq_detect, path):
    out = subprocess.run([zq_detect, "--quiet", "--format", "jsonl", path], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    return [json.loads(line) for line in out.splitlines() if '"incident"' in line]


def same_record(mine, expected):
    return all(mine.get(k) == expected.get(k) for k in RECORD_FIELDS)


def wallclock(event):
    return datetime.datetime.strptime(event["wallclock"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def newer_opening(sub, camera, seen, label=None):
    """The first incident of camera opened after its first `seen` events."""
    for e in sub.events(camera)[seen:]:
        if e["type"] == "new" and (label is None or e["label"] == label):
            return e
    return None


def check_first_pass(sub, camera, expected, until):
    """The camera's first pass over its recording gives zq-detect's incidents
    (those ending before `until` seconds), in order, on its topic."""
    wanted = [r for r in expected if r["end"] < until]
    assert wanted, "no incidents to compare for " + camera

    def arrived():
        ended = [e for e in sub.events(camera) if e["type"] == "end"]
        return ended if len(ended) >= len(wanted) else None

    ended = wait_for("%s's first %d incidents" % (camera, len(wanted)), arrived, until + 30)
    for mine, theirs in zip(ended, wanted):
        if not same_record(mine, theirs):
            raise AssertionError("%s: MQTT %s\n  zq-detect %s" % (camera, mine, theirs))
        assert mine["camera"] == camera and mine["file"] == camera, mine
    print("ok: %s: %d incidents as zq-detect prints them" % (camera, len(wanted)))


def check_file_camera(zq_watch, folder, path, expected):
    """A recording as a camera (no broker): zq-detect's incidents on standard
    output, the end of the recording included, then offline; being its only
    camera, zq-watch then ends by itself."""
    config = os.path.join(folder, "file.yaml")
    with open(config, "w") as f:
        f.write("cameras:\n  - {name: rec, url: '%s', retry: {initial: 60, max: 60}}\n" % path)
    watch = subprocess.run([zq_watch, config], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           timeout=120)
    records = [json.loads(line) for line in watch.stdout.splitlines()]
    incidents = [r for r in records if r["record"] == "incident"]
    assert len(incidents) == len(expected), (incidents, expected)
    for mine, theirs in zip(incidents, expected):
        assert same_record(mine, theirs), (mine, theirs)
    assert records[-1]["reason"] == "end of stream", records[-1]
    assert watch.returncode == 0, watch.returncode
    print("ok: a recording as a camera gives zq-detect's %d incidents" % len(expected))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq-watch", required=True)
    parser.add_argument("--zq-detect", required=True)
    parser.add_argument("--rtsp-server", required=True)
    parser.add_argument("--samples", required=True)
    args = parser.parse_args()
    sample = os.path.join(args.samples, "zq_sample.wav")
    street = os.path.join(args.samples, "zq_street_scene.wav")
    expected_a = zq_detect_incidents(args.zq_detect, sample)
    expected_b = zq_detect_incidents(args.zq_detect, street)
    alarm = [r for r in expected_a if r["label"] == "alarm"][0]

    with tempfile.TemporaryDirectory() as folder:
        check_file_camera(args.zq_watch, folder, street, expected_b)
        broker = Broker(folder, free_port())
        rtsp_port = free_port()
        server = RtspServer(args.rtsp_server, rtsp_port, [("a", sample), ("b", street)])
        config = os.path.join(folder, "cameras.yaml")
        with open(config, "w") as f:
            f.write("""mqtt:
  host: 127.0.0.1
  port: %d
  prefix: %s
  client_id: zq-watch-under-test
  new_events: true
  level_interval: 5
  discovery: true
  retry: {initial: 1, max: 2}
defaults:
  stall_timeout: 4
  retry: {initial: 0.5, max: 2}
cameras:
  - name: cam_a
    url: rtsp://127.0.0.1:%d/a
  - name: cam_b
    url: rtsp://127.0.0.1:%d/b
""" % (broker.port, PREFIX, rtsp_port, rtsp_port))
        watch = None
        sub = None
        log = open(os.path.join(folder, "zq-watch.log"), "w+")
        try:
            broker.start()
            sub = Subscriber(broker.port)
            wait_for("the subscriber", lambda: sub.process is not None and sub.process.poll() is None, 5)
            time.sleep(0.5)
            server.start()
            watch = subprocess.Popen([args.zq_watch, config], stdout=subprocess.DEVNULL, stderr=log)

            # Availability, discovery and both cameras online.
            wait_for("availability online", lambda: "online" in sub.on(PREFIX + "/status"), 15)
            for camera in ("cam_a", "cam_b"):
                wait_for(camera + " online", lambda c=camera: "online" in sub.on("%s/%s/status" % (PREFIX, c)), 15)
            wait_for("discovery configs",
                     lambda: sub.on("homeassistant/binary_sensor/%s_cam_a_loud/config" % PREFIX) or None, 5)
            discovery = json.loads(sub.on("homeassistant/binary_sensor/%s_cam_a_loud/config" % PREFIX)[0])
            assert discovery["state_topic"] == PREFIX + "/cam_a/detected/loud", discovery

            # 1. Two cameras, zq-detect's incidents for the same audio.
            check_first_pass(sub, "cam_a", expected_a, 18.0)
            check_first_pass(sub, "cam_b", expected_b, 18.0)
            levels = [json.loads(p) for p in sub.on(PREFIX + "/cam_a/level")]
            assert levels and all(-150 <= l["dbfs"] <= 0 for l in levels), levels

            # 2. The RTSP server stops while cam_a's alarm is open: the
            # incident is closed as "source lost", the camera goes offline,
            # and comes back and reports again once the server is back.
            def alarm_opened():
                return [e for e in sub.events("cam_a") if e["type"] == "new" and e["label"] == "alarm" and
                        e["start"] > alarm["start"]]

            wait_for("cam_a's alarm to open on the second loop", alarm_opened, 40)
            server.stop()
            lost = wait_for("the alarm closed as source lost", lambda: [
                e for e in sub.events("cam_a") if e["type"] == "end" and e.get("reason") == "source lost"], 15)
            assert lost[0]["label"] == "alarm", lost
            wait_for("cam_a offline", lambda: sub.on(PREFIX + "/cam_a/status")[-1] == "offline", 15)
            time.sleep(1.5)
            server.start()
            online_count = len([s for s in sub.on(PREFIX + "/cam_a/status") if s == "online"])
            wait_for("cam_a back online", lambda: len(
                [s for s in sub.on(PREFIX + "/cam_a/status") if s == "online"]) > online_count, 20)
            reported = len(sub.events("cam_a"))
            wait_for("cam_a reporting again", lambda: len(sub.events("cam_a")) > reported, 20)
            seen_new = len(sub.events("cam_a"))
            print("ok: cam_a reconnected after the RTSP server restarted, incident closed as source lost")

            # 3. The broker goes away while an incident is open: its end,
            # raised meanwhile, is queued and arrives once the broker is back.
            opened = wait_for("an incident to open", lambda: newer_opening(sub, "cam_a", seen_new), 40)
            broker.stop()
            time.sleep(6)
            restarted_at = time.time()
            broker.start()
            ended = wait_for("the incident that ended while the broker was down", lambda: [
                e for e in sub.events("cam_a") if e["type"] == "end" and e["id"] == opened["id"]], 20)
            assert wallclock(ended[0]) < restarted_at, ended
            print("ok: an incident that ended while the broker was down arrived after it came back")

            # 4. SIGTERM while the alarm is open: it is closed ("shutdown"),
            # the cameras and the service go offline, exit status 0.
            seen_new = len(sub.events("cam_a"))
            opened = wait_for("the alarm to open", lambda: newer_opening(sub, "cam_a", seen_new, "alarm"), 40)
            watch.send_signal(signal.SIGTERM)
            status = watch.wait(20)
            assert status == 0, "zq-watch exited %d" % status
            watch = None
            flushed = wait_for("the open incident closed at shutdown", lambda: [
                e for e in sub.events("cam_a") if e["type"] == "end" and e["id"] == opened["id"]], 5)
            assert flushed[0].get("reason") == "shutdown", flushed
            wait_for("service offline", lambda: sub.on(PREFIX + "/status")[-1:] == ["offline"], 5)
            for camera in ("cam_a", "cam_b"):
                assert sub.on("%s/%s/status" % (PREFIX, camera))[-1] == "offline"
            retained = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                                       PREFIX + "/status", "-C", "1", "-W", "5"], capture_output=True, text=True,
                                      timeout=10).stdout.strip()
            assert retained == "offline", retained
            print("ok: SIGTERM closed the open incident, published offline and exited 0")
        except BaseException:
            log.seek(0)
            sys.stderr.write("--- zq-watch's log ---\n" + log.read()[-6000:])
            if sub is not None:
                sys.stderr.write("--- the last messages received ---\n")
                with sub.lock:
                    for topic, payload in sub.messages[-25:]:
                        sys.stderr.write("%s %s\n" % (topic, payload[:200]))
            with open(os.path.join(folder, "mosquitto.log")) as f:
                sys.stderr.write("--- mosquitto's log ---\n" + f.read()[-3000:])
            raise
        finally:
            if watch is not None:
                stop(watch, signal.SIGKILL)
            if sub is not None:
                sub.close()
            server.stop() if server.process else None
            broker.stop() if broker.process else None
    return 0


if __name__ == "__main__":
    sys.exit(main())
