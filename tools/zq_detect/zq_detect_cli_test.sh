#!/usr/bin/env bash
# End-to-end tests of zq-detect on recordings generated here with sox, against
# a test container whose network reports class 4 ("bang") at every analysis.
set -euo pipefail
detect="$1"
build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/model"
"$build_dir/bin/zq-test-model" --class 4 --labels "$work/model/zq_audio.bin"
mf=(--model-folder "$work/model")

# 8 s of quiet noise with a loud 1 kHz tone from 3.0 s to 3.5 s.
sox -R -D -n -r 16000 -c 1 -b 16 "$work/bed.wav" synth 8 brownnoise gain -n -55
sox -R -D -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 0.5 sine 1000 gain -n -3
sox -R -D -m -v 1 "$work/bed.wav" -v 1 "|sox -R -D $work/tone.wav -p pad 3.0" -r 16000 -c 1 -b 16 "$work/rec.wav" trim 0 8

# jsonl (default): the tone triggers at frame 75 (3.00 s) and is loud there;
# the 25th counted frame, 99 (3.96 s), carries the classification.
"$detect" "${mf[@]}" "$work/rec.wav" > "$work/out.jsonl"
python3 - "$work/out.jsonl" "$work/rec.wav" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert rows, "no events"
for r in rows:
    assert set(r) == {"file", "frame", "time", "event", "class", "label", "confidence", "level"}, r
    assert r["file"] == sys.argv[2]
loud = [r for r in rows if r["event"] == "loud"]
cls = [r for r in rows if r["event"] == "classified"]
assert loud and loud[0]["frame"] == 75 and abs(loud[0]["time"] - 3.0) < 1e-9, loud[:1]
assert all(r["class"] == 0 and r["label"] is None and r["level"] == 0 for r in loud)
assert len(cls) == 1, cls
c = cls[0]
assert c["frame"] == 99 and abs(c["time"] - 3.96) < 1e-9, c
assert c["class"] == 4 and c["label"] == "bang" and c["confidence"] > 0.99 and c["level"] == 3, c
PY

# csv schema, and the same events as jsonl.
"$detect" "${mf[@]}" --format csv "$work/rec.wav" > "$work/out.csv"
head -1 "$work/out.csv" | grep -qx "file,frame,time,event,class,label,confidence,level" || fail "csv header"
[ "$(($(wc -l < "$work/out.csv") - 1))" -eq "$(wc -l < "$work/out.jsonl")" ] || fail "csv and jsonl differ in events"
grep -q ",99,3.960,classified,4,bang," "$work/out.csv" || fail "csv classified row"

# text format and the per-frame trace.
"$detect" "${mf[@]}" --format text "$work/rec.wav" | grep -q "classified  4 bang" || fail "text format"
"$detect" "${mf[@]}" --all-frames "$work/rec.wav" > "$work/all.jsonl"
frames=$(wc -l < "$work/all.jsonl")
[ "$frames" -eq 200 ] || fail "--all-frames gave $frames lines, expected 200"
grep -c '"rms":' "$work/all.jsonl" | grep -qx 200 || fail "--all-frames lines lack the rms"

# Standard input: raw s16le at the engine rate gives the same events.
sox "$work/rec.wav" -t raw -e signed-integer -b 16 -L - | "$detect" "${mf[@]}" - > "$work/stdin.jsonl"
python3 - "$work/out.jsonl" "$work/stdin.jsonl" <<'PY'
import json, sys
a = [(r["frame"], r["event"], r["class"]) for r in map(json.loads, open(sys.argv[1]))]
b = [(r["frame"], r["event"], r["class"]) for r in map(json.loads, open(sys.argv[2]))]
assert a == b, (a, b)
assert all(json.loads(l)["file"] == "-" for l in open(sys.argv[2]))
PY

# A live stream: events come out while the stream is still open.
mkfifo "$work/live"
"$detect" "${mf[@]}" --quiet - < "$work/live" > "$work/live.jsonl" &
live_pid=$!
exec 3> "$work/live"
sox "$work/rec.wav" -t raw -e signed-integer -b 16 -L - trim 0 5 >&3
for _ in $(seq 100); do grep -q classified "$work/live.jsonl" && break; sleep 0.1; done
streamed=0
grep -q classified "$work/live.jsonl" && streamed=1
exec 3>&-
wait "$live_pid"
[ "$streamed" -eq 1 ] || fail "events of an open stream were held back until its end"

# 44.1 kHz stereo, FLAC and OGG: decoded, mixed down, resampled; the tone still starts at 3.0 s.
sox "$work/rec.wav" -r 44100 -c 2 "$work/rec44.wav"
sox "$work/rec.wav" "$work/rec.flac"
sox "$work/rec.wav" "$work/rec.ogg"
for f in rec44.wav rec.flac rec.ogg; do
  "$detect" "${mf[@]}" --quiet "$work/$f" > "$work/$f.jsonl"
  python3 - "$work/$f.jsonl" "$f" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
loud = [r for r in rows if r["event"] == "loud"]
cls = [r for r in rows if r["event"] == "classified"]
assert loud and 2.96 <= loud[0]["time"] <= 3.04, (sys.argv[2], loud[:1])
assert len(cls) == 1 and cls[0]["label"] == "bang", (sys.argv[2], cls)
PY
done
"$detect" "${mf[@]}" "$work/rec44.wav" 2>&1 >/dev/null | grep -q "resampling 44100 Hz to 16000 Hz" || fail "no resampling note"

# A 48 kHz file goes to the default engine rate, unless --rate asks for its own.
sox "$work/rec.wav" -r 48000 "$work/rec48.wav"
"$detect" "${mf[@]}" "$work/rec48.wav" 2>&1 >/dev/null | grep -q "resampling 48000 Hz to 16000 Hz" ||
  fail "48 kHz was not resampled to the default rate"
"$detect" "${mf[@]}" --rate 48000 "$work/rec48.wav" 2>&1 >/dev/null | grep -q resampling &&
  fail "48 kHz was resampled although --rate 48000 was given"

# Thresholds: class 4 disabled by index and by label gives no classified event.
for t in "1,1,1,1.5,1,1,1" "4=1.5" "bang=1.5"; do
  "$detect" "${mf[@]}" --thresholds "$t" "$work/rec.wav" | grep -q classified && fail "--thresholds $t did not disable class 4"
done

# Pictures.
"$detect" "${mf[@]}" --quiet --plot "$work/t.png" "$work/rec.wav" > /dev/null
head -c 8 "$work/t.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "not a PNG"
"$detect" "${mf[@]}" --quiet --plot "$work/t.svg" "$work/rec.wav" > /dev/null
grep -q "<svg" "$work/t.svg" || fail "not an SVG"

# Exit codes: 2 for usage errors, 1 when an input or the model cannot be processed.
expect_exit() {
  local want="$1" pattern="$2"
  shift 2
  set +e
  "$@" > "$work/stdout" 2> "$work/stderr"
  local got=$?
  set -e
  [ "$got" -eq "$want" ] || fail "exit $got, expected $want: $*"
  grep -q -- "$pattern" "$work/stderr" || fail "message '$pattern' missing for: $* (got: $(cat "$work/stderr"))"
}
expect_exit 2 "no input given" "$detect"
expect_exit 2 "unknown option --bogus" "$detect" --bogus "$work/rec.wav"
expect_exit 2 "--format must be jsonl, csv or text" "$detect" --format xml "$work/rec.wav"
expect_exit 2 "16000 Hz: 40, 50" "$detect" --frame-ms 30 "$work/rec.wav"
expect_exit 2 "8000 Hz: none" "$detect" --rate 8000 "$work/rec.wav"
expect_exit 2 "seven values" "$detect" --thresholds 0.5,0.5 "$work/rec.wav"
expect_exit 2 "no class labelled 'kazoo'" "$detect" "${mf[@]}" --thresholds kazoo=0.5 "$work/rec.wav"
expect_exit 2 "must end in .png or .svg" "$detect" --plot "$work/t.gif" "$work/rec.wav"
echo "not audio" > "$work/bad.wav"
expect_exit 1 "bad.wav: cannot read audio file" "$detect" "${mf[@]}" "$work/bad.wav" "$work/rec.wav"
grep -q '"event":"classified"' "$work/stdout" || fail "the good file after a bad one was not processed"
# Inputs that can be read only once (a pipe, process substitution, a FIFO
# whose writer has finished): each is opened once and every input after it
# is processed; an unreadable one is named and the rest still run.
classified_count() { grep -c '"event":"classified"' "$1" || true; }
cat "$work/rec.wav" | "$detect" "${mf[@]}" --quiet /dev/stdin "$work/rec.wav" > "$work/pipe.jsonl" ||
  fail "a WAV file through /dev/stdin failed"
[ "$(classified_count "$work/pipe.jsonl")" -eq 2 ] || fail "/dev/stdin followed by a file: $(cat "$work/pipe.jsonl")"
"$detect" "${mf[@]}" --quiet <(cat "$work/rec.wav") "$work/rec.wav" > "$work/subst.jsonl" ||
  fail "a WAV file through process substitution failed"
[ "$(classified_count "$work/subst.jsonl")" -eq 2 ] || fail "process substitution followed by a file"
mkfifo "$work/done.fifo"
cat "$work/rec.wav" > "$work/done.fifo" &
timeout 60 "$detect" "${mf[@]}" --quiet "$work/done.fifo" "$work/rec.wav" > "$work/fifo.jsonl" ||
  fail "a FIFO input whose writer finished failed or hung"
wait
[ "$(classified_count "$work/fifo.jsonl")" -eq 2 ] || fail "FIFO followed by a file"
expect_exit 1 "/dev/fd/[0-9]*: cannot read audio file" "$detect" "${mf[@]}" <(echo not audio) "$work/rec.wav"
[ "$(classified_count "$work/stdout")" -eq 1 ] || fail "the file after an unreadable pipe was not processed"
expect_exit 1 "could not load the model" "$detect" --model-folder "$work/nowhere" "$work/rec.wav"
"$detect" --help | grep -q "usage: zq-detect" || fail "--help"
"$detect" --version | grep -q "20221005" || fail "--version"
echo "zq-detect CLI: ok"
