"""Helpers of the archive-scan tests: generated recordings with sounds at
chosen places. The paths ctest hands over, the WAV writer and the zq-detect
fixture are the package tests' own (python/tests/conftest.py)."""

import importlib.util
import os

import numpy as np


def _package_tests_helpers():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "conftest.py")
    spec = importlib.util.spec_from_file_location("zq_audio_tests_conftest", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_common = _package_tests_helpers()
SOURCE_DIR, BUILD_DIR, ZQ_DETECT, SAMPLE = _common.SOURCE_DIR, _common.BUILD_DIR, _common.ZQ_DETECT, _common.SAMPLE
zq_detect = _common.zq_detect  # the same session fixture

RATE = 16000
FRAME = 640


def recording(seconds, seed, background=(150,), sounds=(), random_sounds=0.0, channels=1):
    """int16 samples (frames x channels when channels > 1): background noise
    whose RMS changes every 37 s through the values given (so the engine's
    noise floor moves), sounds at (start s, length s, amplitude) as noise
    or a tone, and random sounds at about random_sounds per second."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(RATE * seconds))
    segment = 37 * RATE
    for k, a in enumerate(range(0, len(x), segment)):
        x[a:a + segment] = rng.normal(0, background[k % len(background)], len(x[a:a + segment]))
    placed = list(sounds)
    t = 0.0
    while random_sounds:
        t += rng.exponential(1.0 / random_sounds)
        if t >= seconds:
            break
        placed.append((t, rng.uniform(0.02, 3.0), rng.choice([1500, 3000, 6000, 12000, 20000])))
    for start, length, amplitude in placed:
        a, b = int(start * RATE), min(len(x), int((start + length) * RATE))
        if b <= a:
            continue
        if rng.random() < 0.5:
            x[a:b] += amplitude * np.sin(2 * np.pi * rng.uniform(200, 3000) * np.arange(b - a) / RATE)
        else:
            x[a:b] += rng.normal(0, amplitude, b - a)
    x = np.clip(np.rint(x), -32768, 32767).astype(np.int16)
    if channels > 1:
        x = np.stack([x] + [np.roll(x, 7 * c) for c in range(1, channels)], axis=1)
    return x


def write_wav(path, samples, rate=RATE):
    """Writes recording()'s samples (frames, or frames x channels)."""
    samples = np.asarray(samples)
    return _common.write_wav(path, samples.T if samples.ndim > 1 else [samples], rate)
