"""Helpers of the archive-scan tests: generated recordings with sounds at
chosen places, and the paths ctest hands over."""

import os
import wave

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("ZQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
BUILD_DIR = os.environ.get("ZQ_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
ZQ_DETECT = os.environ.get("ZQ_DETECT", os.path.join(BUILD_DIR, "bin", "zq-detect"))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample", "zq_sample.wav")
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
    samples = np.asarray(samples, dtype="<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1 if samples.ndim == 1 else samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return str(path)


@pytest.fixture(scope="session")
def zq_detect():
    if not os.path.exists(ZQ_DETECT):
        pytest.skip("zq-detect is not built")
    return ZQ_DETECT
