"""Procedural sounds for the classes that Debian's packages cover thinly:
alarm beep patterns and sirens (themselves synthetic sounds in real life),
glass breaking and bangs, plus stationary background noises. Every generator
takes a numpy random Generator and returns float32 audio at 16 kHz with a
peak near 1; variation comes from the generator alone, so a seed fixes a
clip.
"""
import numpy as np
from scipy import signal

RATE = 16000


def _tone(freq_hz, rng, harmonics_max=6):
    """A periodic waveform following the instantaneous frequency array freq_hz,
    with random odd/even harmonic content (piezo beeper to square-ish buzzer)."""
    phase = 2 * np.pi * np.cumsum(freq_hz) / RATE + rng.uniform(0, 2 * np.pi)
    out = np.sin(phase)
    count = int(rng.integers(1, harmonics_max + 1))
    odd_only = rng.random() < 0.6
    for h in range(2, count + 2):
        if odd_only and h % 2 == 0:
            continue
        top = h * freq_hz.max()
        if top >= RATE / 2 - 200:
            break
        out += rng.uniform(0.05, 0.7) / h * np.sin(h * phase)
    return out


def _envelope(on_mask, rng):
    """Smooths an on/off gate with a few-millisecond attack and release."""
    ms = rng.uniform(1, 8)
    n = max(3, int(RATE * ms / 1000))
    kernel = np.hanning(n)
    kernel /= kernel.sum()
    return np.convolve(on_mask.astype(np.float64), kernel, mode="same")


def alarm(rng, seconds=3.0):
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    kind = rng.choice(["t3", "t4", "beep", "beeper", "buzzer", "chirp"])
    if kind in ("t3", "t4", "beep", "chirp"):
        base = rng.uniform(2600, 3600) if rng.random() < 0.6 else rng.uniform(800, 2600)
    else:
        base = rng.uniform(380, 1200)
    freq = base * (1 + rng.uniform(-0.004, 0.004) * np.sin(2 * np.pi * rng.uniform(0.5, 8) * t))
    if kind == "t3":  # smoke alarm: three 0.5 s beeps, 1.5 s pause
        on, off, group, pause = rng.uniform(0.4, 0.6), rng.uniform(0.4, 0.6), 3, rng.uniform(1.2, 1.8)
    elif kind == "t4":  # CO alarm: four short beeps, pause
        on, off, group, pause = rng.uniform(0.08, 0.12), rng.uniform(0.08, 0.12), 4, rng.uniform(4, 5.5)
    elif kind == "beep":
        on, off, group, pause = rng.uniform(0.08, 0.4), rng.uniform(0.05, 0.4), 1, 0.0
    elif kind == "chirp":
        on, off, group, pause = rng.uniform(0.03, 0.08), rng.uniform(0.03, 0.1), int(rng.integers(2, 6)), rng.uniform(0.2, 0.8)
    elif kind == "beeper":
        on, off, group, pause = rng.uniform(0.15, 0.3), rng.uniform(0.15, 0.3), 1, 0.0
    else:  # continuous buzzer, possibly pulsed slowly
        on, off, group, pause = rng.uniform(0.5, 2.0), rng.uniform(0.1, 0.5), 1, 0.0
    period = group * (on + off) + pause
    pos = (t + rng.uniform(0, period)) % period
    in_group = pos < group * (on + off)
    gate = in_group & ((pos % (on + off)) < on)
    if not gate[: int(0.3 * RATE)].any():  # start with a beep so the clip triggers
        gate[: int(on * RATE)] = True
    out = _tone(freq, rng) * _envelope(gate, rng)
    if rng.random() < 0.3:  # warble between two close pitches
        out *= 1 + 0.2 * np.sign(np.sin(2 * np.pi * rng.uniform(4, 12) * t))
    return (out / (np.abs(out).max() + 1e-9)).astype(np.float32)


def siren(rng, seconds=3.0):
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    kind = rng.choice(["wail", "yelp", "hilo", "twotone", "phaser"])
    if kind == "wail":
        lo, hi, period = rng.uniform(500, 800), rng.uniform(1200, 1800), rng.uniform(2.5, 6)
        x = (t / period + rng.uniform(0, 1)) % 1
        shape = np.where(x < 0.5, x * 2, 2 - 2 * x) ** rng.uniform(0.6, 1.4)
        freq = lo + (hi - lo) * shape
    elif kind == "yelp":
        lo, hi, period = rng.uniform(500, 800), rng.uniform(1200, 1800), rng.uniform(0.15, 0.4)
        x = (t / period + rng.uniform(0, 1)) % 1
        freq = lo + (hi - lo) * np.where(x < 0.5, x * 2, 2 - 2 * x)
    elif kind == "phaser":
        lo, hi, period = rng.uniform(600, 900), rng.uniform(1300, 2000), rng.uniform(0.05, 0.12)
        x = (t / period) % 1
        freq = lo + (hi - lo) * x
    else:
        f1 = rng.uniform(350, 700) if kind == "hilo" else rng.uniform(360, 480)
        f2 = f1 * (rng.uniform(1.2, 1.45) if kind == "hilo" else rng.uniform(1.3, 1.35))
        half = rng.uniform(0.35, 0.75)
        x = (t / (2 * half) + rng.uniform(0, 1)) % 1
        freq = np.where(x < 0.5, f1, f2)
        freq = np.convolve(freq, np.ones(80) / 80, mode="same")
    if rng.random() < 0.6:  # passing vehicle: Doppler shift and distance
        speed = rng.uniform(5, 30)
        pass_time = rng.uniform(0.3, seconds - 0.3)
        distance = rng.uniform(5, 40)
        x = speed * (t - pass_time)
        radial = speed * x / np.sqrt(x ** 2 + distance ** 2)
        freq = freq * 343.0 / (343.0 + radial)
        amp = distance / np.sqrt(x ** 2 + distance ** 2)
    else:
        amp = np.ones(n)
    out = _tone(freq, rng, harmonics_max=8) * amp
    return (out / (np.abs(out).max() + 1e-9)).astype(np.float32)


def glass(rng, seconds=1.5):
    n = int(RATE * seconds)
    out = np.zeros(n)
    # Impact: a short broadband crack, high-passed.
    crack_len = int(RATE * rng.uniform(0.005, 0.03))
    crack = rng.standard_normal(crack_len) * np.exp(-np.arange(crack_len) / (crack_len / 3))
    b, a = signal.butter(2, rng.uniform(1500, 4000) / (RATE / 2), "high")
    out[:crack_len] += signal.lfilter(b, a, crack) * rng.uniform(0.6, 1.2)
    # Shards: many damped high resonances, densest right after the impact.
    shards = int(rng.integers(30, 160))
    span = rng.uniform(0.2, 1.0)
    for _ in range(shards):
        start = int(RATE * span * rng.random() ** 2)
        f = rng.uniform(2000, 7800)
        tau = rng.uniform(0.005, 0.08)
        m = min(n - start, int(RATE * tau * 6))
        if m <= 0:
            continue
        k = np.arange(m) / RATE
        amp = rng.uniform(0.05, 0.5) * np.exp(-start / (RATE * span * 0.5))
        out[start:start + m] += amp * np.sin(2 * np.pi * f * k + rng.uniform(0, 6.3)) * np.exp(-k / tau)
    # Debris noise tail.
    tail = rng.standard_normal(n) * np.exp(-np.arange(n) / (RATE * rng.uniform(0.05, 0.3)))
    b, a = signal.butter(2, rng.uniform(2500, 5000) / (RATE / 2), "high")
    out += signal.lfilter(b, a, tail) * rng.uniform(0.05, 0.3)
    return (out / (np.abs(out).max() + 1e-9)).astype(np.float32)


def bang(rng, seconds=1.5):
    n = int(RATE * seconds)
    k = np.arange(n) / RATE
    kind = rng.choice(["shot", "explosion", "slam"])
    if kind == "shot":
        tau, cutoff = rng.uniform(0.01, 0.06), rng.uniform(2500, 7000)
    elif kind == "explosion":
        tau, cutoff = rng.uniform(0.15, 0.6), rng.uniform(400, 2500)
    else:
        tau, cutoff = rng.uniform(0.03, 0.12), rng.uniform(800, 3000)
    noise = rng.standard_normal(n) * np.exp(-k / tau)
    b, a = signal.butter(2, cutoff / (RATE / 2), "low")
    out = signal.lfilter(b, a, noise)
    thump_f = rng.uniform(40, 140)
    out += rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * thump_f * k) * np.exp(-k / (tau * 1.5)) * np.abs(out).max()
    if kind == "slam":  # a rattle after the impact
        start = int(RATE * rng.uniform(0.02, 0.08))
        out[start:] += 0.3 * out[: n - start]
    return (out / (np.abs(out).max() + 1e-9)).astype(np.float32)


def background_noise(rng, seconds=4.0):
    """Stationary or slowly changing noise: coloured noise, hum, fans, rain."""
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    kind = rng.choice(["white", "pink", "brown", "hum", "fan", "clicks"])
    white = rng.standard_normal(n)
    if kind == "white":
        out = white
    elif kind == "pink":
        b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
        a = [1, -2.494956002, 2.017265875, -0.522189400]
        out = signal.lfilter(b, a, white)
    elif kind == "brown":
        out = signal.lfilter([1.0], [1, -0.995], white)
    elif kind == "hum":
        mains = rng.choice([50.0, 60.0])
        out = sum(rng.uniform(0.1, 1) / h * np.sin(2 * np.pi * mains * h * t) for h in range(1, 8))
        out = out + 0.05 * white
    elif kind == "fan":
        b, a = signal.butter(2, rng.uniform(200, 1500) / (RATE / 2), "low")
        out = signal.lfilter(b, a, white) * (1 + 0.1 * np.sin(2 * np.pi * rng.uniform(5, 30) * t))
    else:  # keyboard-like clicks over a noise bed
        out = 0.05 * white
        for _ in range(int(rng.integers(3, 20))):
            s = int(rng.integers(0, n - 200))
            out[s:s + 200] += rng.uniform(0.3, 1) * rng.standard_normal(200) * np.exp(-np.arange(200) / 30)
    out = out * (1 + rng.uniform(0, 0.5) * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t))
    return (out / (np.abs(out).max() + 1e-9)).astype(np.float32)


GENERATORS = {1: alarm, 2: siren, 3: glass, 4: bang, 0: background_noise}
