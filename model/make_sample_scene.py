#!/usr/bin/python3
"""Builds data/sample/zq_street_scene.wav: about a minute of real recordings
under permissive licences, one event of each class over a city background,
for the main job to show what the bundled model does on real sound.

Needs the decoded corpus (model/corpus.py) and the Debian recordings
(model/prepare_data.py) in model/.cache. Every clip used, with its origin and
licence, is listed in data/sample/README.md (written here too).
"""
import argparse
import hashlib
import os
import subprocess
import sys
import wave

import numpy as np
from scipy import signal

import corpus
import dataset

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT_DIR = os.path.join(ROOT, "data", "sample")
RATE = 16000
SECONDS = 60
DEBIAN = os.path.join(HERE, ".cache", "x")
SCORCHED = "scorched3d-data/usr/share/games/scorched3d/data/globalmods"

# (start second, class, kind, where, loudest-frame RMS, attribution)
# kind "corpus": a corpus file name; "debian": a path below model/.cache/x.
EVENTS = [
    (2.0, "speech", "corpus", "speech/fsdd__recordings__3_theo_0.ogg", 5000,
     "Free Spoken Digit Dataset (github.com/Jakobovski/free-spoken-digit-dataset), "
     "recordings/3_theo_0.wav, CC-BY-SA-4.0"),
    (3.0, "speech", "corpus", "speech/fsdd__recordings__7_theo_0.ogg", 5000,
     "Free Spoken Digit Dataset, recordings/7_theo_0.wav, CC-BY-SA-4.0"),
    (4.0, "speech", "corpus", "speech/fsdd__recordings__1_theo_0.ogg", 5000,
     "Free Spoken Digit Dataset, recordings/1_theo_0.wav, CC-BY-SA-4.0"),
    (9.0, "dog_bark", "debian", SCORCHED + "/apoc/data/wav/misc/dog2.wav", 6000,
     "Scorched 3D, Apocalypse mod (Debian scorched3d-data), misc/dog2.wav, CC-BY-SA-3.0"),
    (15.0, "siren", "debian", SCORCHED + "/apoc/data/wav/misc/firetruck.wav", 5000,
     "Scorched 3D, Apocalypse mod (Debian scorched3d-data), misc/firetruck.wav, CC-BY-SA-3.0"),
    (23.0, "glass_breaking", "debian", "brainparty-data/usr/share/games/brainparty/glass_break.wav",
     7000, "Brain Party (Debian brainparty-data), glass_break.wav, GPL-3+"),
    (29.0, "bang", "debian", SCORCHED + "/none/data/wav/explosions/large.wav", 9000,
     "Scorched 3D (Debian scorched3d-data), explosions/large.wav, GPL-2+"),
    (35.0, "scream_shout", "debian", "etw-data/usr/share/games/etw/snd/ouch.wav", 6000,
     "Eat the Whistle (Debian etw-data), snd/ouch.wav, GPL-2+"),
    (41.0, "alarm", "corpus", "alarm/arm_pico_firealarm__325367__moonlightshadow__fire-house-alarm.ogg",
     5000, "Freesound 325367 by moonlightshadow, via github.com/ArmDeveloperEcosystem/"
     "ml-audio-classifier-example-for-pico, CC0"),
    (50.0, "alarm", "corpus", "alarm/icu_alarm_vishnurams__Sample_datasets__d94.ogg", 4000,
     "ICU monitor alarm, github.com/Vishnurams97/Alarm-sound-Recognition-with-CNN, "
     "Sample datasets/d94.wav, MIT"),
    (55.0, "speech", "corpus", "speech/fsdd__recordings__9_lucas_5.ogg", 4000,
     "Free Spoken Digit Dataset, recordings/9_lucas_5.wav, CC-BY-SA-4.0"),
]
BACKGROUND = (SCORCHED + "/apoc/data/wav/misc/citysounds.wav", 250,
              "Scorched 3D, Apocalypse mod (Debian scorched3d-data), misc/citysounds.wav, "
              "CC-BY-SA-3.0")
MAX_EVENT_SECONDS = {"alarm": 5.0, "siren": 5.0}


def _sox(path):
    raw = subprocess.run(["sox", "-q", "-D", path, "-t", "raw", "-e", "signed-integer", "-b", "16",
                          "-c", "1", "-r", str(RATE), "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def read_clip(kind, where, corpus_dir):
    if kind == "corpus":
        return _sox(os.path.join(corpus_dir, where))
    return _sox(os.path.join(DEBIAN, where))


def build(corpus_dir):
    n = RATE * SECONDS
    bg_path, bg_level, _ = BACKGROUND
    bg = _sox(os.path.join(DEBIAN, bg_path))
    bg = np.tile(bg, int(np.ceil(n / len(bg))))[:n]
    bg = bg * (bg_level / dataset.rms16(bg))
    mix = bg.astype(np.float64)
    for start, name, kind, where, level, _ in EVENTS:
        clip = dataset.trim_silence(read_clip(kind, where, corpus_dir))
        clip = clip[: int(RATE * MAX_EVENT_SECONDS.get(name, 3.0))]
        fade = min(len(clip) // 4, RATE // 50)
        if fade:
            ramp = np.linspace(0.0, 1.0, fade)
            clip[:fade] *= ramp
            clip[-fade:] *= ramp[::-1]
        clip = clip * (level / max(dataset.frame_rms(np.pad(clip, (0, 640))).max(), 1e-6))
        at = int(start * RATE)
        mix[at: at + len(clip)] += clip[: n - at]
    b, a = signal.butter(1, 60.0 / (RATE / 2), "high")  # no DC from the loop
    mix = signal.lfilter(b, a, mix)
    return np.clip(np.round(mix * 32768.0), -32768, 32767).astype("<i2")


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def write_readme(path, wav_path):
    digest = hashlib.sha256(open(wav_path, "rb").read()).hexdigest()
    lines = ["# Bundled recordings", "",
             "- `zq_sample.wav`: the original short demo recording.",
             "- `zq_street_scene.wav`: %d s, 16000 Hz mono 16-bit, built by "
             "`model/make_sample_scene.py` from real recordings under permissive licences: "
             "a city background with one event of each class on top (sha256 %s)." %
             (SECONDS, digest), "",
             "## What is where in zq_street_scene.wav", "",
             "| from (s) | class | recording |", "|---|---|---|"]
    for start, name, _, _, _, credit in EVENTS:
        lines.append("| %.1f | %s | %s |" % (start, name, credit))
    lines.append("| whole file | background | %s |" % BACKGROUND[2])
    lines += ["", "## Attribution and licences", "",
              "The scene is a derivative of the recordings above and may be redistributed "
              "under their terms: CC-BY-SA-3.0 / CC-BY-SA-4.0 parts require attribution (given "
              "here) and share-alike; GPL parts come from the Debian packages named (sources "
              "at packages.debian.org); MIT and CC0 parts as stated. Scorched 3D's Apocalypse "
              "mod sounds are by the Apocalypse mod team (authors.txt of scorched3d-data); "
              "Scorched 3D by Gavin Camp; Eat the Whistle by Gabriele Greco; Brain Party by "
              "Paul Hudson; the Free Spoken Digit Dataset by Zohar Jackson and contributors.", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=corpus.DEFAULT_CORPUS)
    args = parser.parse_args()
    os.makedirs(OUT_DIR, exist_ok=True)
    wav_path = os.path.join(OUT_DIR, "zq_street_scene.wav")
    write_wav(wav_path, build(args.corpus))
    write_readme(os.path.join(OUT_DIR, "README.md"), wav_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
