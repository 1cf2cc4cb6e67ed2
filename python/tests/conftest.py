"""Shared helpers of the zq_audio tests: synthetic signals, WAV writing, and
the paths ctest hands over (the build tree, zq-detect, the source tree)."""

import math
import os
import random
import wave

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("ZQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
BUILD_DIR = os.environ.get("ZQ_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
ZQ_DETECT = os.environ.get("ZQ_DETECT", os.path.join(BUILD_DIR, "bin", "zq-detect"))
SAMPLE = os.path.join(SOURCE_DIR, "data", "sample", "zq_sample.wav")


def burst_signal(rate=16000, seconds=6.0, bursts=((1.0, 1.5),), amplitude=20000, seed=5, tone_hz=None):
    """Silence with bursts of uniform noise (or of a tone, which survives
    resampling unchanged in level), as a list of ints."""
    rng = random.Random(seed)
    samples = [0] * int(rate * seconds)
    for start, end in bursts:
        for i in range(int(start * rate), min(len(samples), int(end * rate))):
            if tone_hz:
                samples[i] = int(amplitude * math.sin(2 * math.pi * tone_hz * i / rate))
            else:
                samples[i] = rng.randint(-amplitude, amplitude)
    return samples


def write_wav(path, channels_samples, rate):
    """Writes 16-bit PCM; channels_samples is one sequence per channel (lists
    or numpy arrays of equal length). Returns the path as a string."""
    frames = np.stack([np.asarray(c, dtype="<i2") for c in channels_samples], axis=1)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.tobytes())
    return str(path)


@pytest.fixture(scope="session")
def zq_detect():
    if not os.path.exists(ZQ_DETECT):
        pytest.skip("zq-detect is not built")
    return ZQ_DETECT


@pytest.fixture(scope="session")
def sample():
    if not os.path.exists(SAMPLE):
        pytest.skip("the bundled sample is absent")
    return SAMPLE
