#!/usr/bin/python3
"""The element in real pipelines: gst-launch-1.0 -m on the bundled sample
must post the incidents zq-detect prints for the same file; an 8 kHz file
(camera audio) goes through audioresample; the example host prints the same
incidents; an unusable model or configuration stops the pipeline with an
error that says what to change, every time; a locale that writes decimals
with a comma changes nothing."""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import wave

FIELD = re.compile(r'([a-z][a-z-]*)=\((\w+)\)("(?:[^"\\]|\\.)*"|[^,;]*)')


def parse_messages(output):
    """The zqaudiodetect element messages printed by gst-launch-1.0 -m."""
    messages = []
    for line in output.splitlines():
        at = line.find(": zqaudiodetect, ")
        if at < 0:
            continue
        fields = {}
        for name, kind, value in FIELD.findall(line[at + len(": zqaudiodetect, "):]):
            if value.startswith('"'):
                value = value[1:-1]
            if kind in ("guint64", "int", "uint"):
                value = int(value)
            elif kind == "double":
                value = float(value)
            fields[name] = value
        messages.append(fields)
    return messages


def launch(gst_launch, env, location, extra="", timeout=120):
    cmd = [gst_launch, "-m", "filesrc", "location=" + location, "!", "decodebin", "!", "audioconvert", "!",
           "audioresample", "!", "zqaudiodetect"] + extra.split() + ["!", "fakesink"]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def zq_detect_records(zq_detect, path, *options):
    out = subprocess.run([zq_detect, "--quiet", "--format", "jsonl", *options, path], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def zq_detect_incidents(zq_detect, path):
    return [r for r in zq_detect_records(zq_detect, path) if r["record"] == "incident"]


def zq_detect_frames(zq_detect, path):
    """zq-detect --frames as incidents of one frame each (the reporting frames)."""
    return [dict(r, start=r["time"], end=round(r["time"] + 0.04, 6), kind=r["event"], peak_confidence=r["confidence"])
            for r in zq_detect_records(zq_detect, path, "--frames") if r["record"] == "frame" and r["event"] != "none"]


def check(condition, text):
    if not condition:
        print("FAILED: " + text, file=sys.stderr)
        sys.exit(1)


def same_incidents(messages, records, tolerance, exact_classes=True):
    check(len(messages) == len(records), "%d messages, zq-detect %d incidents:\n%s\n%s"
          % (len(messages), len(records), messages, records))
    for m, r in zip(messages, records):
        start, end = m["timestamp"] / 1e9, (m["timestamp"] + m["duration"]) / 1e9
        check(abs(start - r["start"]) <= tolerance and abs(end - r["end"]) <= tolerance,
              "times differ: %s vs %s" % (m, r))
        check(m["kind"] == r["kind"], "kinds differ: %s vs %s" % (m, r))
        if exact_classes:
            check(m["class-index"] == r["class"], "classes differ: %s vs %s" % (m, r))
            check(m["label"] == (r.get("label") or ""), "labels differ: %s vs %s" % (m, r))
            check(abs(m["confidence"] - r["peak_confidence"]) < 5e-6, "confidences differ: %s vs %s" % (m, r))
            dbfs = r.get("peak_dbfs", r.get("dbfs"))
            check(abs(m["rms-dbfs"] - dbfs) <= 0.005 + 1e-9, "levels differ: %s vs %s" % (m, r))


def write_tone_bursts(path, rate, bursts, seconds):
    frames = bytearray()
    for i in range(int(rate * seconds)):
        t = i / rate
        v = int(16000 * math.sin(2 * math.pi * 700 * t)) if any(a <= t < b for a, b in bursts) else 0
        frames += v.to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    p = argparse.ArgumentParser()
    for name in ("--gst-launch", "--zq-detect", "--example", "--plugin-dir", "--sample"):
        p.add_argument(name, required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, GST_PLUGIN_PATH=a.plugin_dir, GST_REGISTRY=os.path.join(work, "registry.bin"))

        # The bundled sample: exactly zq-detect's incidents.
        run = launch(a.gst_launch, env, a.sample)
        check(run.returncode == 0, "gst-launch failed:\n" + run.stdout + run.stderr)
        messages = parse_messages(run.stdout)
        print("\n".join(line for line in run.stdout.splitlines() if ": zqaudiodetect, " in line))
        check(messages, "no zqaudiodetect message")
        same_incidents(messages, zq_detect_incidents(a.zq_detect, a.sample), 0.0005)
        # One message per reporting frame: zq-detect --frames.
        run = launch(a.gst_launch, env, a.sample, "incidents=false")
        check(run.returncode == 0, "gst-launch failed:\n" + run.stdout + run.stderr)
        same_incidents(parse_messages(run.stdout), zq_detect_frames(a.zq_detect, a.sample), 0.0005)
        for m in messages:
            check(m["running-time"] == m["timestamp"] and m["stream-time"] == m["timestamp"],
                  "running/stream time of a file from 0 should equal its timestamp: %s" % m)

        # The example host prints one line per incident.
        example = subprocess.run([a.example, a.sample], env=env, capture_output=True, text=True, timeout=120)
        check(example.returncode == 0, "example failed:\n" + example.stderr)
        lines = example.stdout.splitlines()
        check(len(lines) == len(messages) and all(m["kind"] in line for m, line in zip(messages, lines)),
              "example output differs:\n" + example.stdout)

        # 8 kHz camera audio and 44.1 kHz files: audioresample converts to the
        # model's rate (no warning about another rate), as zq-detect does with
        # another resampler, so times agree to a frame. The two resamplers
        # give the network slightly different input, and a tone can score
        # near a class threshold, so both sides run with threshold 1 (no
        # class): what is compared is the conversion and the trigger.
        for rate in (8000, 44100):
            path = os.path.join(work, "tone%d.wav" % rate)
            write_tone_bursts(path, rate, [(1.0, 1.6), (5.0, 5.4)], 9.0)
            run = launch(a.gst_launch, env, path, "thresholds=1")
            check(run.returncode == 0, "gst-launch failed on %d Hz:\n%s%s" % (rate, run.stdout, run.stderr))
            check("WARNING" not in run.stdout + run.stderr, "%d Hz was not converted to the model's rate:\n%s" % (rate, run.stdout))
            records = [r for r in zq_detect_records(a.zq_detect, path, "--thresholds", "1")
                       if r["record"] == "incident"]
            check(len(records) == 2, "expected the two tone bursts as loud incidents: %s" % records)
            same_incidents(parse_messages(run.stdout), records, 0.0401, exact_classes=False)

        # No model: an error that names the property and a clean failure, on
        # every run (the error is posted when the element starts, before any
        # data flows, so no run is left waiting for a preroll).
        for attempt in range(10):
            try:
                run = launch(a.gst_launch, env, a.sample, "model-folder=" + work, timeout=60)
            except subprocess.TimeoutExpired:
                check(False, "run %d with a missing model did not end within 60 s" % attempt)
            check(run.returncode != 0 and "model-folder" in run.stdout + run.stderr,
                  "a missing model should fail with a hint:\n" + run.stdout + run.stderr)
            check("Segmentation" not in run.stderr and run.returncode > 0, "crashed: " + run.stderr)

        # Settings the engine cannot use end in the element's own error, not in "could not link".
        for extra, hint in (("frame-ms=41", "frame-ms=41"), ("rate=44100", "rate=44100")):
            run = launch(a.gst_launch, env, a.sample, extra)
            out = run.stdout + run.stderr
            check(run.returncode != 0 and hint in out and "could not link" not in out and "16000 Hz with frame-ms 40" in out,
                  "%s should fail with the element's error:\n%s" % (extra, out))
        # Under a locale that writes decimals with a comma, "0.5" is still one half.
        locales = os.path.join(work, "locales")
        os.makedirs(locales)
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                              capture_output=True, timeout=120)
        if made.returncode != 0:
            print("skipped: no de_DE locale could be compiled (localedef, Debian's locales package)")
        else:
            german = dict(env, LOCPATH=locales, LC_ALL="de_DE.UTF-8")
            run = launch(a.gst_launch, german, a.sample, "thresholds=0.5 merge-gap=0.5")
            out = run.stdout + run.stderr
            check(run.returncode == 0 and "alarm\\=0.5\\,siren\\=0.5" in out,
                  "thresholds=0.5 under de_DE.UTF-8:\n" + out)
    print("pipeline: ok")


if __name__ == "__main__":
    main()
