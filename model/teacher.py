#!/usr/bin/python3
"""YAMNet, the pretrained AudioSet tagger, as label checker and teacher for
the training data: its own log-mel front end, its TFLite model run through
the TensorFlow Lite C API the engine links, and a map from its 521 classes to
ours. It cannot be bundled (4 MB, another input); the recipe uses it to find
background recordings that hold one of our classes, and dataset.py
--teacher-dir to score every training window for distillation.

    teacher.py --scan    lists the background recordings that hold an event
                         (model/background_heard.tsv, which the recipe reads)
    teacher.py --check   compares the front end with the model's test vectors
"""
import argparse
import ctypes
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_DIR = os.path.join(ROOT, "..", "shared", "models", "yamnet")
TFLITE_LIB = os.path.join(ROOT, "third_party", "tfjs-tflite-node", "package", "cc_deps",
                          "linux_amd64", "libtensorflowlite_c.so")
RATE = 16000
PATCH = 15600  # 96 frames of 25 ms at a 10 ms hop
HOP = 7800     # patches half overlap
# A background recording is taken to hold an event when any of its patches
# scores this high for one of our classes.
HEARD_SCORE = 0.5

# AudioSet indices that belong to each of our event classes (the order of
# sources.CLASSES, background excluded).
CLASS_INDICES = {
    1: [382, 389, 392, 393, 394],                           # alarm, buzzer, smoke/fire alarm
    2: [316, 317, 318, 319, 390, 391],                      # sirens, emergency vehicles
    3: [435, 437, 464],                                     # glass, shatter, breaking
    4: [352, 420, 421, 422, 423, 424, 425, 426, 427, 460],  # slam, explosion, gunshot, bang
    5: [69, 70, 71, 72, 73, 74],                            # dog, bark, yip, howl, growl
    6: [6, 9, 10, 11],                                      # shout, yell, screaming
    7: [0, 1, 2, 3, 4],                                     # speech, conversation, narration
    8: [19, 20, 21],                                        # crying, baby cry, whimper
}
SCORE_COLUMNS = len(CLASS_INDICES) + 1


def _hz_to_mel(f):
    return 1127.0 * np.log1p(np.asarray(f, dtype=np.float64) / 700.0)


def mel_matrix(bins=257, bands=64, lo=125.0, hi=7500.0):
    """[bins, bands] HTK-mel triangles built the way
    tf.signal.linear_to_mel_weight_matrix builds them (the DC row is zero)."""
    linear = np.linspace(0.0, RATE / 2.0, bins)[1:]
    spec_mel = _hz_to_mel(linear)[:, None]
    edges = np.linspace(_hz_to_mel(lo), _hz_to_mel(hi), bands + 2)
    lower, center, upper = edges[:-2], edges[1:-1], edges[2:]
    lower_slope = (spec_mel - lower) / (center - lower)
    upper_slope = (upper - spec_mel) / (upper - center)
    weights = np.maximum(0.0, np.minimum(lower_slope, upper_slope))
    return np.vstack([np.zeros((1, bands)), weights]).astype(np.float64)


_MEL = mel_matrix()
_HANN = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(400) / 400.0))


def spectra(audio, offset=0.001):
    """96 x 64 log-mel patch of 15 600 samples (float, full scale 1)."""
    x = np.asarray(audio, dtype=np.float64)
    frames = np.lib.stride_tricks.sliding_window_view(x, 400)[::160][:96]
    mag = np.abs(np.fft.rfft(frames * _HANN, 512))
    return np.log(mag @ _MEL + offset).astype(np.float32)


class Yamnet:
    """One TFLite interpreter over yamnet_spectra_in.tflite. Not thread-safe;
    make one per process."""

    def __init__(self, model_dir=DEFAULT_DIR, lib_path=TFLITE_LIB):
        path = os.path.join(model_dir, "yamnet_spectra_in.tflite")
        if not os.path.exists(path):
            raise FileNotFoundError("no YAMNet model at " + path)
        lib = ctypes.CDLL(lib_path)
        vp = ctypes.c_void_p
        for name, res, args in (
                ("TfLiteModelCreateFromFile", vp, [ctypes.c_char_p]),
                ("TfLiteInterpreterOptionsCreate", vp, []),
                ("TfLiteInterpreterOptionsSetNumThreads", None, [vp, ctypes.c_int32]),
                ("TfLiteInterpreterCreate", vp, [vp, vp]),
                ("TfLiteInterpreterAllocateTensors", ctypes.c_int, [vp]),
                ("TfLiteInterpreterGetInputTensor", vp, [vp, ctypes.c_int32]),
                ("TfLiteInterpreterGetOutputTensor", vp, [vp, ctypes.c_int32]),
                ("TfLiteInterpreterInvoke", ctypes.c_int, [vp]),
                ("TfLiteTensorCopyFromBuffer", ctypes.c_int, [vp, vp, ctypes.c_size_t]),
                ("TfLiteTensorCopyToBuffer", ctypes.c_int, [vp, vp, ctypes.c_size_t])):
            fn = getattr(lib, name)
            fn.restype = res
            fn.argtypes = args
        self._lib = lib
        self._model = lib.TfLiteModelCreateFromFile(path.encode())
        options = lib.TfLiteInterpreterOptionsCreate()
        lib.TfLiteInterpreterOptionsSetNumThreads(options, 1)
        self._interp = lib.TfLiteInterpreterCreate(self._model, options)
        if not self._interp or lib.TfLiteInterpreterAllocateTensors(self._interp) != 0:
            raise RuntimeError("YAMNet did not load")
        self._in = lib.TfLiteInterpreterGetInputTensor(self._interp, 0)
        self._out = lib.TfLiteInterpreterGetOutputTensor(self._interp, 0)
        self._scores = np.zeros(521, dtype=np.float32)

    def scores(self, patch):
        """521 sigmoid scores of one 96 x 64 patch."""
        patch = np.ascontiguousarray(patch, dtype=np.float32)
        lib = self._lib
        if lib.TfLiteTensorCopyFromBuffer(self._in, patch.ctypes.data, patch.nbytes) != 0 or \
                lib.TfLiteInterpreterInvoke(self._interp) != 0 or \
                lib.TfLiteTensorCopyToBuffer(self._out, self._scores.ctypes.data,
                                             self._scores.nbytes) != 0:
            raise RuntimeError("YAMNet inference failed")
        return self._scores.copy()

    def class_scores(self, audio):
        """Per patch of the clip (half overlapping; a short clip is padded
        with silence): [patches, SCORE_COLUMNS] (the order of
        sources.ALL_CLASSES), the highest AudioSet score among each of
        our event classes' indices; column 0 stays 0."""
        x = np.asarray(audio, dtype=np.float32)
        if len(x) < PATCH:
            x = np.pad(x, (0, PATCH - len(x)))
        starts = range(0, len(x) - PATCH + 1, HOP)
        out = np.zeros((len(starts), SCORE_COLUMNS), dtype=np.float32)
        for i, s in enumerate(starts):
            sc = self.scores(spectra(x[s: s + PATCH]))
            for c, idx in CLASS_INDICES.items():
                out[i, c] = sc[idx].max()
        return out


def scan(model_dir, rows, jobs):
    """Highest score per event class over each clip: {cache_key: [8]}."""
    import concurrent.futures
    keys = [r["cache_key"] for r in rows]
    parts = [rows[i::jobs] for i in range(jobs)]
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        results = list(pool.map(_scan_part, [(model_dir, p) for p in parts]))
    found = {}
    for part in results:
        found.update(part)
    return {k: found[k] for k in keys}


def _scan_part(args):
    import corpus
    model_dir, rows = args
    net = Yamnet(model_dir)
    return {r["cache_key"]: net.class_scores(corpus.load_audio(r)).max(axis=0) for r in rows}


def write_heard(model_dir, corpus_dir, jobs):
    import csv
    import corpus
    import sources
    rows = [r for r in corpus.corpus_rows(corpus_dir, False) + corpus.debian_rows(False)
            if r["label"] == 0]
    found = scan(model_dir, rows, jobs)
    heard = []
    for r in rows:
        s = found[r["cache_key"]]
        c = int(np.argmax(s))
        if s[c] >= HEARD_SCORE:
            heard.append((r["file"], r["origin"], sources.ALL_CLASSES[c], "%.3f" % s[c]))
    with open(corpus.HEARD, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, delimiter="\t", lineterminator="\n")
        w.writerow(["file", "origin", "heard", "score"])
        w.writerows(sorted(heard))
    by_origin = {}
    for _, origin, name, _ in heard:
        by_origin.setdefault(origin, {}).setdefault(name, 0)
        by_origin[origin][name] += 1
    print("teacher: %d of %d background recordings hold an event: %s" % (
        len(heard), len(rows), by_origin))


def check(model_dir):
    audio = np.fromfile(os.path.join(model_dir, "yamnet_test_audio.bin"), dtype="<i2")
    want = np.fromfile(os.path.join(model_dir, "yamnet_test_spectra.bin"),
                       dtype="<f4").reshape(96, 64)
    x = audio.astype(np.float64) / 32768.0
    got = spectra(x / np.abs(x).max(), offset=0.01)
    err = float(np.abs(got - want).max())
    top = np.argsort(Yamnet(model_dir).scores(want))[::-1][:3]
    print("front end max error %.2g; test patch's top classes %s" % (err, top.tolist()))
    return 0 if err < 1e-4 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model-dir", default=DEFAULT_DIR)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--scan", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        return check(args.model_dir)
    if args.scan:
        write_heard(args.model_dir, args.corpus, args.jobs)
        return 0
    parser.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
