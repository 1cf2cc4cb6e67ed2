#!/usr/bin/env bash
# Builds the bundled recording data/sample/zq_sample.wav (16 kHz, mono, 16-bit,
# 20 s) from sox and espeak-ng alone, deterministically: a quiet room tone with
# a bang, an alarm beep pattern, a siren sweep and a few spoken words, each far
# enough from the others to get an analysis window of its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/data/sample/zq_sample.wav}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rate=16000
fmt=(-r $rate -c 1 -b 16 -e signed-integer)

# Room tone: brown noise low-passed, about -50 dBFS. -R makes sox's noise repeatable.
sox -R -D -n "${fmt[@]}" "$work/bed.wav" synth 20 brownnoise lowpass 2000 gain -n -50

# Bang: a burst of noise with a fast exponential decay (door slam / shot).
sox -R -D -n "${fmt[@]}" "$work/bang.wav" synth 0.35 whitenoise lowpass 3500 \
  fade q 0.002 0.35 0.33 gain -n -3
# Smoke-alarm pattern: three 3.1 kHz beeps of 0.5 s with 0.25 s gaps.
sox -R -D -n "${fmt[@]}" "$work/beep.wav" synth 0.5 sine 3100 fade t 0.01 0.5 0.01 gain -n -8
sox -R -D -n "${fmt[@]}" "$work/gap.wav" trim 0 0.25
sox -R -D "$work/beep.wav" "$work/gap.wav" "$work/beep.wav" "$work/gap.wav" "$work/beep.wav" "$work/alarm.wav"
# Siren: a wail sweeping 600-1400 Hz twice over 3 s.
sox -R -D -n "${fmt[@]}" "$work/siren.wav" synth 3 sine 600-1400 synth 3 sine fmod 0.67 \
  fade t 0.1 3 0.2 gain -n -6
# Speech: espeak-ng, resampled to the bed's rate.
espeak-ng -v en-us -s 150 -w "$work/speech_raw.wav" "Help. Someone is at the door. Call the police now."
sox -R -D "$work/speech_raw.wav" "${fmt[@]}" "$work/speech.wav" gain -n -4

# Place each event on the bed: (file, start second).
# -v 1 keeps every input at its own level (sox -m would otherwise divide by the count).
sox -R -D -m -v 1 "$work/bed.wav" \
  -v 1 "|sox -R -D $work/bang.wav -p pad 2.0" \
  -v 1 "|sox -R -D $work/alarm.wav -p pad 5.0" \
  -v 1 "|sox -R -D $work/siren.wav -p pad 9.0" \
  -v 1 "|sox -R -D $work/speech.wav -p pad 14.0" \
  "${fmt[@]}" "$work/mix.wav" trim 0 20
mkdir -p "$(dirname "$out")"
sox -R -D "$work/mix.wav" "${fmt[@]}" "$out"
echo "wrote $out"
