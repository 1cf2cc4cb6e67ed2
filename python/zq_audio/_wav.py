"""detect_file: reads a WAV file with the standard library, mixes it down to
mono and brings it to the engine's rate, then runs Engine.process_stream."""

import array
import sys
import wave

from ._engine import Engine
from ._errors import AudioFormatError

try:
    import numpy as _np
except ImportError:  # optional
    _np = None


def _read_wav(path):
    """(mono int16 samples, sample rate). Mixing follows zq-detect: the mean of
    the channels in single precision, rounded to the nearest sample value."""
    try:
        with wave.open(str(path), "rb") as w:
            channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
            data = w.readframes(frames)
    except (wave.Error, EOFError) as e:
        raise AudioFormatError("%s is not a PCM WAV file this package reads (%s); convert it, e.g. "
                               "'sox IN -b 16 OUT.wav', or use zq-detect, which reads FLAC, OGG and more"
                               % (path, e)) from e
    if width != 2:
        raise AudioFormatError("%s holds %d-bit samples; only 16-bit PCM WAV is read here: convert it with "
                               "'sox IN -b 16 OUT.wav'" % (path, 8 * width))
    if channels < 1 or rate < 1:
        raise AudioFormatError("%s has no channels or no sample rate" % path)
    usable = len(data) - len(data) % (2 * channels)
    if _np is not None:
        pcm = _np.frombuffer(data[:usable], dtype="<i2")
        if channels == 1:
            return pcm.astype(_np.int16), rate
        scaled = pcm.reshape(-1, channels).astype(_np.float32) / _np.float32(32768)
        total = scaled[:, 0].copy()
        for c in range(1, channels):
            total += scaled[:, c]
        mono = _np.rint((total / _np.float32(channels)) * _np.float32(32768))
        return _np.clip(mono, -32768, 32767).astype(_np.int16), rate
    pcm = array.array("h")
    pcm.frombytes(data[:usable])
    if sys.byteorder != "little":
        pcm.byteswap()
    if channels == 1:
        return pcm, rate
    mono = array.array("h", (max(-32768, min(32767, round(sum(pcm[i:i + channels]) / channels)))
                             for i in range(0, len(pcm), channels)))
    return mono, rate


def _resample(samples, rate, target, path):
    try:
        from scipy.signal import resample_poly
    except ImportError:
        raise AudioFormatError(
            "%s is %d Hz and the engine runs at %d Hz; resampling needs numpy and scipy (Debian: python3-numpy "
            "python3-scipy), or convert the file first: 'sox %s -r %d OUT.wav'" % (path, rate, target, path, target)
        ) from None
    from math import gcd
    g = gcd(rate, target)
    out = resample_poly(_np.asarray(samples, dtype=_np.float64), target // g, rate // g)
    return _np.clip(_np.rint(out), -32768, 32767).astype(_np.int16)


def detect_file(path, sample_rate=16000, frame_ms=40, model_folder=None, thresholds=None, merge_gap=None):
    """Incidents (a list of Event) in a 16-bit PCM WAV file, analysed by a
    fresh engine at sample_rate (16000, the bundled model's, by default).
    Files at another rate are resampled when numpy and scipy are installed;
    otherwise AudioFormatError says how to convert them. thresholds takes
    what Engine.thresholds takes."""
    samples, rate = _read_wav(path)
    if rate != sample_rate:
        samples = _resample(samples, rate, sample_rate, path)
    with Engine(sample_rate=sample_rate, frame_ms=frame_ms, model_folder=model_folder) as engine:
        if thresholds is not None:
            engine.thresholds = thresholds
        return engine.process_stream(samples, merge_gap=merge_gap)
