#!/usr/bin/python3
"""zq-watch's incident history against real components on 127.0.0.1: a
GStreamer RTSP server looping the bundled recordings as two cameras, zq-watch
with a state folder and its web page, and headless Chromium driven over the
DevTools protocol. Checks that the page lists both cameras and the incidents
zq-detect finds in the same recordings, that a clip plays in the browser for
the incident's length plus its pre- and post-roll, that the JSON API's
filters answer, that a reconnect is counted, that /metrics parses with
Prometheus' own parser and counts what the store holds, that the store keeps
every finished incident exactly once after kill -9 mid-incident (and numbers
on after them), and that an address beyond loopback is refused without a
token. Saves the page's screenshot and the API answers into --artifacts.
Every wait is bounded in time."""

import argparse
import base64
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import websocket
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from zq_watch_live_test import RtspServer, free_port, stop, wait_for, zq_detect_incidents  # noqa: E402

PRE_ROLL = 2.0
POST_ROLL = 1.0
FIRST_PASS = 18.0  # seconds of each recording whose incidents are compared


class Watch:
    """zq-watch with its standard output (records) and error (log) collected."""

    def __init__(self, binary, config, log_path):
        self.records = []
        self.lock = threading.Lock()
        self.log = open(log_path, "a")
        self.process = subprocess.Popen([binary, config], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = None
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        def serving():
            if self.process.poll() is not None:
                raise AssertionError("zq-watch exited with status %d before serving" % self.process.returncode)
            return self.port
        wait_for("zq-watch's web page", serving, 120)

    def _read_out(self):
        for line in self.process.stdout:
            with self.lock:
                self.records.append(json.loads(line))

    def _read_err(self):
        for line in self.process.stderr:
            self.log.write(line)
            self.log.flush()
            found = re.search(r"web page on http://127\.0\.0\.1:(\d+)/", line)
            if found:
                self.port = int(found.group(1))

    def ended(self, camera=None):
        with self.lock:
            return [r for r in self.records if r.get("record") == "incident" and r["type"] == "end" and
                    (camera is None or r["camera"] == camera)]

    def get(self, path, expect=200):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=30) as answer:
                status, body = answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode()
        assert status == expect, (path, status, body)
        return body

    def api(self, path, expect=200):
        return json.loads(self.get(path, expect))

    def camera(self, name):
        return [c for c in self.api("/api/cameras")["cameras"] if c["name"] == name][0]


class Browser:
    """Headless Chromium over the DevTools protocol, in a fresh profile."""

    def __init__(self, chromium, profile):
        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        # Chromium writes "PORT\n/devtools/browser/ID"; a read while it writes may see a part of it.
        def written_port():
            if not os.path.exists(port_file):
                return None
            found = re.match(r"(\d+)\n/devtools/browser/", open(port_file).read())
            return found and int(found.group(1))
        port = wait_for("Chromium's DevTools port", written_port, 120)
        targets = wait_for("a page target", lambda: [t for t in json.load(urllib.request.urlopen(
            "http://127.0.0.1:%d/json/list" % port, timeout=10)) if t["type"] == "page"], 30)
        self.ws = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=60, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=await_promise)
        if "exceptionDetails" in result:
            raise AssertionError("page script failed: %s" % json.dumps(result["exceptionDetails"])[:600])
        return result["result"].get("value")

    def close(self):
        try:
            self.ws.close()
        finally:
            stop(self.process)


def same_incident(stored, expected, camera):
    """A stored incident is zq-detect's: same camera, label and duration."""
    label = expected["label"] or ""
    return (stored["camera"] == camera and stored["label"] == label and
            abs(stored["duration"] - (expected["end"] - expected["start"])) < 0.002)


def check_page(browser, watch, expected, artifacts):
    """The page lists both cameras and zq-detect's first-pass incidents, and a clip plays."""
    browser.call("Emulation.setDeviceMetricsOverride", width=1280, height=1000, deviceScaleFactor=1, mobile=False)
    browser.call("Page.enable")
    browser.call("Page.navigate", url="http://127.0.0.1:%d/" % watch.port)
    rows_js = """JSON.stringify({
        cameras: [...document.querySelectorAll('#cameras tbody tr')].map(r => [r.dataset.camera, r.dataset.status]),
        events: [...document.querySelectorAll('#events tbody tr')].map(r => ({id: +r.dataset.eventId,
            camera: r.dataset.camera, label: r.dataset.label, duration: +r.dataset.duration,
            clip: r.dataset.clip === 'true'}))})"""

    def listed():
        if browser.evaluate("document.body && document.body.dataset.loaded") != "true":
            return None
        dom = json.loads(browser.evaluate(rows_js))
        if sorted(c for c, _ in dom["cameras"]) != ["cam_a", "cam_b"]:
            return None
        for camera, incidents in expected.items():
            for e in incidents:
                wanted = dict(e, label=e["label"] or "loud")
                if not any(r["camera"] == camera and r["label"] == wanted["label"] and
                           abs(r["duration"] - (e["end"] - e["start"])) < 0.002 and r["clip"] for r in dom["events"]):
                    return None
        return dom

    dom = wait_for("the page to list both cameras and zq-detect's incidents with clips", listed, 60)
    print("ok: the page lists cam_a and cam_b and the %d incidents zq-detect finds (%d rows)" %
          (sum(len(v) for v in expected.values()), len(dom["events"])))

    # A classified incident's clip, played through to its end.
    alarm = [e for e in expected["cam_a"] if e["label"] == "alarm"][0]
    row = [r for r in dom["events"] if r["camera"] == "cam_a" and r["label"] == "alarm" and
           abs(r["duration"] - (alarm["end"] - alarm["start"])) < 0.002][0]
    played = browser.evaluate("""(async () => {
        const audio = document.querySelector('tr[data-event-id="%d"] audio');
        if (audio.readyState < 1) await new Promise((ok, fail) => {
            audio.addEventListener('loadedmetadata', ok, {once: true});
            audio.addEventListener('error', () => fail(new Error('clip error ' + (audio.error && audio.error.code))), {once: true});
        });
        const duration = audio.duration;
        await audio.play();
        await new Promise((ok, fail) => {
            audio.addEventListener('ended', ok, {once: true});
            audio.addEventListener('error', () => fail(new Error('playback error')), {once: true});
        });
        return {duration, played: audio.played.length ? audio.played.end(audio.played.length - 1) : 0};
    })()""" % row["id"], await_promise=True)
    wanted = min(PRE_ROLL, alarm["start"]) + (alarm["end"] - alarm["start"]) + POST_ROLL
    assert abs(played["duration"] - wanted) < 0.1, (played, wanted)
    assert abs(played["played"] - wanted) < 0.1, (played, wanted)
    print("ok: the alarm's clip plays in Chromium: %.3f s (incident %.2f s + pre-roll %.1f s + post-roll %.1f s)" %
          (played["duration"], alarm["end"] - alarm["start"], min(PRE_ROLL, alarm["start"]), POST_ROLL))

    shot = browser.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
    path = os.path.join(artifacts, "zq-watch-page.png")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print("ok: screenshot saved to " + path)


def check_api(watch, expected, artifacts):
    events = watch.api("/api/events?limit=1000")["events"]
    starts = [e["start"] for e in events]
    assert starts == sorted(starts, reverse=True), "not newest first"
    for camera in ("cam_a", "cam_b"):
        mine = watch.api("/api/events?limit=1000&camera=" + camera)["events"]
        assert mine and all(e["camera"] == camera for e in mine), mine
        for e in expected[camera]:
            assert any(same_incident(s, e, camera) for s in mine), (camera, e)
    alarms = watch.api("/api/events?label=alarm&limit=1000")["events"]
    assert alarms and all(e["label"] == "alarm" for e in alarms), alarms
    loud = watch.api("/api/events?label=loud&limit=1000")["events"]
    assert loud and all(e["kind"] == "loud" for e in loud), loud
    middle = sorted(e["end"] for e in events)[len(events) // 2]
    since = watch.api("/api/events?limit=1000&since=" + middle)["events"]
    assert since and all(e["end"] >= middle for e in since) and len(since) < len(events), (middle, since)
    watch.api("/api/events?since=yesterday", expect=400)
    watch.api("/api/events/999999/clip", expect=404)
    # The newest incident's clip may still wait for its post-roll: its
    # clip_url is null until the file is there.
    assert all(e["clip_url"] is None or os.path.isfile(e["clip"]) for e in events), events
    written = [e for e in events if e["clip_url"]]
    assert len(written) >= len(events) - 2, events
    clip = urllib.request.urlopen("http://127.0.0.1:%d%s" % (watch.port, written[0]["clip_url"]), timeout=30)
    assert clip.headers["Content-Type"] == "audio/ogg" and clip.read(4) == b"OggS"
    print("ok: the API filters by camera, label and time and serves the clips")


def stable_snapshot(watch):
    """Events and metrics read while no incident ended in between."""
    for _ in range(50):
        before = watch.api("/api/events?limit=1000")["events"]
        metrics = watch.get("/metrics")
        after = watch.api("/api/events?limit=1000")["events"]
        if before == after:
            return before, metrics
        time.sleep(0.2)
    raise AssertionError("incidents kept ending while the metrics were read")


def check_metrics(watch, artifacts):
    events, text = stable_snapshot(watch)
    families = {f.name: f for f in text_string_to_metric_families(text)}
    counted = {}
    for sample in families["zq_watch_incidents"].samples:
        if sample.name == "zq_watch_incidents_total":
            counted[(sample.labels["camera"], sample.labels["label"])] = sample.value
    stored = {}
    for e in events:
        key = (e["camera"], e["label"] or "loud")
        stored[key] = stored.get(key, 0) + 1
    assert counted == stored, (counted, stored)
    # Both cameras came back once at least (a busy machine may stall one more often).
    up = {s.labels["camera"]: s.value for s in families["zq_watch_camera_up"].samples}
    assert sorted(up) == ["cam_a", "cam_b"] and set(up.values()) <= {0.0, 1.0}, up
    reconnects = {s.labels["camera"]: s.value for s in families["zq_watch_camera_reconnects"].samples
                  if s.name.endswith("_total")}
    assert sorted(reconnects) == ["cam_a", "cam_b"] and min(reconnects.values()) >= 1, reconnects
    seconds = [s.value for s in families["zq_watch_audio_seconds"].samples if s.name.endswith("_total")]
    assert all(v > FIRST_PASS for v in seconds), seconds
    assert [s.value for s in families["process_cpu_seconds"].samples][0] > 0
    with open(os.path.join(artifacts, "metrics.txt"), "w") as f:
        f.write(text)
    print("ok: /metrics parses with prometheus_client and counts the %d stored incidents" % len(events))


def check_kill9(args, config, state, log_path, artifacts):
    """kill -9 while an incident is open; the restarted zq-watch has every
    finished incident once and numbers after them."""
    watch = Watch(args.zq_watch, config, log_path)
    try:
        wait_for("an incident finished in this run", lambda: watch.ended(), 60)
        wait_for("an open incident on cam_a", lambda: watch.camera("cam_a")["open"], 60)
        finished = watch.ended()
        os.kill(watch.process.pid, signal.SIGKILL)
        watch.process.wait(10)
    finally:
        stop(watch.process, signal.SIGKILL)
    with sqlite3.connect("file:%s?mode=ro" % os.path.join(state, "events.sqlite"), uri=True) as db:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        rows = db.execute("SELECT id, camera, label, kind, start, end, peak_confidence, peak_dbfs, reason, clip "
                          "FROM incidents ORDER BY id").fetchall()
    with open(os.path.join(artifacts, "store-after-kill9.txt"), "w") as f:
        f.write("id|camera|label|kind|start|end|peak_confidence|peak_dbfs|reason|clip\n")
        for row in rows:
            f.write("|".join(str(v) for v in row) + "\n")
    ids = [r[0] for r in rows]
    assert len(ids) == len(set(ids))
    assert {r["id"] for r in finished} <= set(ids), "a finished incident was lost"

    # A clip the killed process was writing stays a hidden partial file
    # (one is planted, in case the kill came between clips); the next start
    # removes them.
    def partial_clips():
        return [os.path.join(d, n) for d, _, files in os.walk(os.path.join(state, "clips"))
                for n in files if n.endswith(".part")]
    day = os.path.dirname(rows[-1][9])
    os.makedirs(day, exist_ok=True)
    with open(os.path.join(day, ".999-alarm.ogg.part"), "wb") as f:
        f.write(b"OggS half a clip")
    left_by_kill = partial_clips()

    again = Watch(args.zq_watch, config, log_path)
    try:
        stored = again.api("/api/events?limit=1000")["events"]
        assert sorted(e["id"] for e in stored) == sorted(ids), "the store changed across the restart"
        for r in finished:
            assert sum(1 for e in stored if e["id"] == r["id"]) == 1, r
        new = wait_for("an incident after the restart", lambda: again.ended(), 60)
        assert new[0]["id"] > max(ids), (new[0], max(ids))
        assert not [p for p in left_by_kill if os.path.exists(p)], left_by_kill
    finally:
        assert stop(again.process) == 0
    print("ok: after kill -9 mid-incident the %d finished incidents are stored once each; ids go on at %d" %
          (len(finished), new[0]["id"]))


def check_broad_address(args, folder):
    config = os.path.join(folder, "broad.yaml")
    with open(config, "w") as f:
        f.write("state: state\nhttp: {address: '::'}\ncameras:\n  - {name: a, url: rtsp://127.0.0.1:9/a}\n")
    result = subprocess.run([args.zq_watch, "--check", config], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and "set http.token" in result.stderr, result
    print("ok: an address beyond loopback without a token is refused")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq-watch", required=True)
    parser.add_argument("--zq-detect", required=True)
    parser.add_argument("--rtsp-server", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    sample = os.path.join(args.samples, "zq_sample.wav")
    street = os.path.join(args.samples, "zq_street_scene.wav")
    expected = {"cam_a": [r for r in zq_detect_incidents(args.zq_detect, sample) if r["end"] < FIRST_PASS],
                "cam_b": [r for r in zq_detect_incidents(args.zq_detect, street) if r["end"] < FIRST_PASS]}

    with tempfile.TemporaryDirectory() as folder:
        check_broad_address(args, folder)
        state = os.path.join(folder, "state")
        rtsp_port = free_port()
        server = RtspServer(args.rtsp_server, rtsp_port, [("a", sample), ("b", street)])
        config = os.path.join(folder, "cameras.yaml")
        with open(config, "w") as f:
            f.write("""state: state
clips: {pre_roll: %g, post_roll: %g}
http: {port: 0}
defaults:
  stall_timeout: 4
  retry: {initial: 0.5, max: 2}
cameras:
  - {name: cam_a, url: 'rtsp://127.0.0.1:%d/a'}
  - {name: cam_b, url: 'rtsp://127.0.0.1:%d/b'}
""" % (PRE_ROLL, POST_ROLL, rtsp_port, rtsp_port))
        log_path = os.path.join(folder, "zq-watch.log")
        watch = None
        browser = None
        try:
            server.start()
            watch = Watch(args.zq_watch, config, log_path)
            for camera in ("cam_a", "cam_b"):
                wait_for("%s's first pass" % camera,
                         lambda c=camera: len(watch.ended(c)) >= len(expected[c]), FIRST_PASS + 40)
                assert all(r.get("clip", "").startswith(state + "/clips/" + camera + "/") for r in watch.ended(camera))

            # A reconnect: the server goes away and comes back.
            server.stop()
            for camera in ("cam_a", "cam_b"):
                wait_for(camera + " offline", lambda c=camera: watch.camera(c)["status"] == "offline", 20)
            server.start()
            for camera in ("cam_a", "cam_b"):
                wait_for(camera + " back online", lambda c=camera: watch.camera(c)["status"] == "online" and
                         watch.camera(c)["reconnects"] >= 1, 30)

            browser = Browser(args.chromium, os.path.join(folder, "chromium-profile"))
            check_page(browser, watch, expected, args.artifacts)
            check_api(watch, expected, args.artifacts)
            check_metrics(watch, args.artifacts)
            with open(os.path.join(args.artifacts, "api-cameras.json"), "w") as f:
                f.write(watch.get("/api/cameras"))
            with open(os.path.join(args.artifacts, "api-events.json"), "w") as f:
                f.write(watch.get("/api/events?limit=1000"))
            assert stop(watch.process) == 0
            watch = None
            check_kill9(args, config, state, log_path, args.artifacts)
        except BaseException:
            with open(log_path) as f:
                sys.stderr.write("--- zq-watch's log ---\n" + f.read()[-6000:])
            raise
        finally:
            if browser is not None:
                browser.close()
            if watch is not None:
                stop(watch.process, signal.SIGKILL)
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
