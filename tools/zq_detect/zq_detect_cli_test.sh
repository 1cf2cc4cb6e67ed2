#!/usr/bin/env bash
# End-to-end tests of zq-detect on recordings generated here with sox, against
# a test container whose network reports class 4 ("bang") at every analysis.
set -euo pipefail
detect="$1"
build_dir="$2"
source_dir="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The standard error of a command; its own status is ignored so that a grep -q
# that stops reading early cannot fail the pipeline.
stderr_of() { "$@" 2>&1 >/dev/null || true; }

mkdir -p "$work/model"
"$build_dir/bin/zq-test-model" --class 4 --labels "$work/model/zq_audio.bin"
mf=(--model-folder "$work/model")

# 8 s of quiet noise with a loud 1 kHz tone from 3.0 s to 3.5 s.
sox -R -D -n -r 16000 -c 1 -b 16 "$work/bed.wav" synth 8 brownnoise gain -n -55
sox -R -D -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 0.5 sine 1000 gain -n -3
sox -R -D -m -v 1 "$work/bed.wav" -v 1 "|sox -R -D $work/tone.wav -p pad 3.0" -r 16000 -c 1 -b 16 "$work/rec.wav" trim 0 8

# Default output: one incident for the tone. It triggers at frame 75 (3.00 s);
# the analysis on frame 99 classifies the second 3.00-4.00 s, so the incident
# (its loud frames included) runs from 3.0 to 4.0 s.
"$detect" "${mf[@]}" "$work/rec.wav" > "$work/out.jsonl" 2> "$work/out.err"
/usr/bin/python3 - "$work/out.jsonl" "$work/rec.wav" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 1, rows
r = rows[0]
assert set(r) == {"record", "file", "id", "start", "end", "duration", "kind", "class", "label", "peak_confidence",
                  "peak_dbfs", "analyses", "loud_frames", "state", "end_of_input"}, r
assert r["record"] == "incident" and r["file"] == sys.argv[2] and r["state"] == "ended", r
assert r["kind"] == "classified" and r["class"] == 4 and r["label"] == "bang", r
assert abs(r["start"] - 3.0) < 1e-9 and abs(r["end"] - 4.0) < 1e-9 and abs(r["duration"] - 1.0) < 1e-9, r
assert r["analyses"] == 1 and 12 <= r["loud_frames"] <= 13 and r["peak_confidence"] > 0.99, r
# A 1 kHz sine at -3 dBFS peak has an RMS of -6 dBFS.
assert -6.6 < r["peak_dbfs"] < -5.6, r
assert r["end_of_input"] is False, r
PY
grep -q "rec.wav: 8.00 s, 200 frames, 1 analysis, 1 incident: 0 loud, 1 classified (bang 1)" "$work/out.err" ||
  fail "no summary on stderr: $(cat "$work/out.err")"

# Classified disabled: the same sound is a loud incident over its loud frames.
"$detect" "${mf[@]}" --quiet --thresholds bang=1 "$work/rec.wav" > "$work/loud.jsonl"
/usr/bin/python3 - "$work/loud.jsonl" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 1 and rows[0]["kind"] == "loud" and rows[0]["label"] is None, rows
assert abs(rows[0]["start"] - 3.0) < 1e-9 and 3.44 <= rows[0]["end"] <= 3.52, rows
PY

# csv and text: the same incident.
"$detect" "${mf[@]}" --quiet --format csv "$work/rec.wav" > "$work/out.csv"
head -1 "$work/out.csv" | grep -qx "record,file,id,start,end,duration,kind,class,label,peak_confidence,peak_dbfs,analyses,loud_frames,state,end_of_input" ||
  fail "csv header: $(head -1 "$work/out.csv")"
[ "$(wc -l < "$work/out.csv")" -eq 2 ] || fail "csv rows"
grep -q "^incident,$work/rec.wav,1,3.000,4.000,1.000,classified,4,bang," "$work/out.csv" || fail "csv incident row"
"$detect" "${mf[@]}" --quiet --format text "$work/rec.wav" | grep -q "3.000 -    4.000 s .*classified 4 bang .*dBFS  1 analysis" ||
  fail "text format"

# --frames keeps the per-frame records, with dBFS beside the RMS.
"$detect" "${mf[@]}" --quiet --frames "$work/rec.wav" > "$work/frames.jsonl"
/usr/bin/python3 - "$work/frames.jsonl" <<'PY'
import json, math, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
for r in rows:
    assert r["record"] == "frame", r
    assert abs(r["dbfs"] - 20 * math.log10(r["rms"] / 32768)) < 0.02, r
loud = [r for r in rows if r["event"] == "loud"]
cls = [r for r in rows if r["event"] == "classified"]
assert loud and loud[0]["frame"] == 75 and abs(loud[0]["time"] - 3.0) < 1e-9, loud[:1]
assert len(cls) == 1 and cls[0]["frame"] == 99 and cls[0]["label"] == "bang" and cls[0]["level"] == 3, cls
PY
"$detect" "${mf[@]}" --quiet --all-frames "$work/rec.wav" > "$work/all.jsonl"
[ "$(wc -l < "$work/all.jsonl")" -eq 200 ] || fail "--all-frames gave $(wc -l < "$work/all.jsonl") lines, expected 200"
grep -c '"noise_floor_dbfs":' "$work/all.jsonl" | grep -qx 200 || fail "--all-frames lines lack the noise floor"

# --scores: every analysis with the eight probabilities, also below threshold.
"$detect" "${mf[@]}" --quiet --scores --thresholds 1 "$work/rec.wav" > "$work/scores.jsonl"
/usr/bin/python3 - "$work/scores.jsonl" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
an = [r for r in rows if r["record"] == "analysis"]
assert len(an) == 1, rows
a = an[0]
assert a["label"] is None and a["class"] == 0, a  # nothing passed a threshold of 1
assert a["top_label"] == "bang" and a["top_class"] == 4 and a["top_probability"] > 0.99, a
assert len(a["scores"]) == 8 and abs(sum(a["scores"]) - 1) < 1e-3, a
assert abs(a["start"] - 3.0) < 1e-9 and abs(a["end"] - 4.0) < 1e-9, a
PY
"$detect" "${mf[@]}" --quiet --frames --scores --format csv "$work/rec.wav" | grep -q ",0,4,bang,[01]\.[0-9]*,0\.0" ||
  fail "--frames --scores in csv"

# End of input: a countdown cut short is completed with quiet frames and its
# analysis is marked; the incident ends where the input ends.
sox "$work/rec.wav" "$work/cut.wav" trim 0 3.6
"$detect" "${mf[@]}" "$work/cut.wav" > "$work/cut.jsonl" 2> "$work/cut.err"
/usr/bin/python3 - "$work/cut.jsonl" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 1 and rows[0]["kind"] == "classified" and rows[0]["end_of_input"] is True, rows
assert abs(rows[0]["start"] - 3.0) < 1e-9 and abs(rows[0]["end"] - 3.6) < 1e-9, rows
PY
grep -q "completed with quiet frames" "$work/cut.err" || fail "summary does not say the last analysis was completed"

# Nothing found is told apart from not processed.
"$detect" "${mf[@]}" "$work/bed.wav" > "$work/quiet.jsonl" 2> "$work/quiet.err"
[ ! -s "$work/quiet.jsonl" ] || fail "records for a quiet file"
grep -q "bed.wav: 8.00 s, 200 frames, 0 analyses, no incidents" "$work/quiet.err" || fail "quiet summary"
"$detect" "${mf[@]}" --summary "$work/bed.wav" "$work/rec.wav" 2> "$work/summary.err" > "$work/summary.jsonl"
/usr/bin/python3 - "$work/summary.jsonl" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
kinds = [r["record"] for r in rows]
assert kinds == ["summary", "incident", "summary"], kinds
assert rows[0]["incidents"] == 0 and rows[0]["frames"] == 200 and abs(rows[0]["duration"] - 8) < 1e-9, rows[0]
assert rows[2]["classified"] == 1 and rows[2]["by_label"] == {"bang": 1}, rows[2]
PY
grep -q "incident" "$work/summary.err" && fail "--summary still wrote the summary to stderr"

# Standard input: raw s16le at the engine rate gives the same incidents.
sox "$work/rec.wav" -t raw -e signed-integer -b 16 -L - | "$detect" "${mf[@]}" --quiet - > "$work/stdin.jsonl"
/usr/bin/python3 - "$work/out.jsonl" "$work/stdin.jsonl" <<'PY'
import json, sys
key = lambda r: (r["start"], r["end"], r["kind"], r["class"])
a = [key(r) for r in map(json.loads, open(sys.argv[1]))]
b = [key(r) for r in map(json.loads, open(sys.argv[2]))]
assert a == b, (a, b)
assert all(json.loads(l)["file"] == "-" for l in open(sys.argv[2]))
PY

# A live stream: an incident comes out once it is complete, while the stream
# is still open; with --open-events its opening comes out first.
mkfifo "$work/live"
"$detect" "${mf[@]}" --quiet --open-events - < "$work/live" > "$work/live.jsonl" &
live_pid=$!
exec 3> "$work/live"
sox "$work/rec.wav" -t raw -e signed-integer -b 16 -L - trim 0 4.5 >&3
for _ in $(seq 100); do grep -q '"opened"' "$work/live.jsonl" && break; sleep 0.1; done
opened=0
grep -q '"opened"' "$work/live.jsonl" && opened=1
grep -q '"ended"' "$work/live.jsonl" && fail "an incident ended before the stream showed its end"
sox "$work/rec.wav" -t raw -e signed-integer -b 16 -L - trim 4.5 >&3
for _ in $(seq 100); do grep -q '"ended"' "$work/live.jsonl" && break; sleep 0.1; done
ended=0
grep -q '"ended"' "$work/live.jsonl" && ended=1
exec 3>&-
wait "$live_pid"
[ "$opened" -eq 1 ] || fail "--open-events: the opening of an incident was held back"
[ "$ended" -eq 1 ] || fail "a complete incident was held back until the stream closed"

# 44.1 kHz stereo, FLAC and OGG: decoded, mixed down, resampled; the tone still starts at 3.0 s.
sox "$work/rec.wav" -r 44100 -c 2 "$work/rec44.wav"
sox "$work/rec.wav" "$work/rec.flac"
sox "$work/rec.wav" "$work/rec.ogg"
for f in rec44.wav rec.flac rec.ogg; do
  "$detect" "${mf[@]}" --quiet "$work/$f" > "$work/$f.jsonl"
  /usr/bin/python3 - "$work/$f.jsonl" "$f" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert len(rows) == 1 and rows[0]["label"] == "bang", (sys.argv[2], rows)
assert 2.96 <= rows[0]["start"] <= 3.04, (sys.argv[2], rows)
PY
done
stderr_of "$detect" "${mf[@]}" "$work/rec44.wav" | grep -q "resampling 44100 Hz to 16000 Hz" || fail "no resampling note"

# A 48 kHz file goes to the default engine rate, unless --rate asks for its own.
sox "$work/rec.wav" -r 48000 "$work/rec48.wav"
stderr_of "$detect" "${mf[@]}" "$work/rec48.wav" | grep -q "resampling 48000 Hz to 16000 Hz" ||
  fail "48 kHz was not resampled to the default rate"
stderr_of "$detect" "${mf[@]}" --rate 48000 "$work/rec48.wav" | grep -q resampling &&
  fail "48 kHz was resampled although --rate 48000 was given"

# Thresholds as people write them: class 4 disabled by index, by label (any
# case, spaces allowed), by seven values, by one value.
for t in "1,1,1,1,1,1,1" "4=1" "bang=1" " Bang = 1 , dog bark=0.7" "1"; do
  "$detect" "${mf[@]}" --quiet --thresholds "$t" "$work/rec.wav" | grep -q '"classified"' &&
    fail "--thresholds '$t' did not disable class 4"
done
stderr_of "$detect" "${mf[@]}" --thresholds 0.3 "$work/rec.wav" | grep -q "lowest class index above its threshold wins" ||
  fail "no note on thresholds below 0.5"

# The model's own streams: recommended thresholds apply when none are given,
# and a configuration other than the training one is warned about.
mkdir -p "$work/model2"
"$build_dir/bin/zq-test-model" --class 4 --labels --stream 'model_info={"sample_rate": 16000, "frame_ms": 40}' \
  --stream 'thresholds=[0.99, 0.99, 0.99, 1, 0.99, 0.99, 0.99]' "$work/model2/zq_audio.bin"
"$detect" --model-folder "$work/model2" "$work/rec.wav" > "$work/rec2.jsonl" 2> "$work/rec2.err"
grep -q '"classified"' "$work/rec2.jsonl" && fail "the model's recommended thresholds were not applied"
grep -q "using the model's recommended thresholds alarm=0.99,siren=0.99,glass breaking=0.99,bang=1," "$work/rec2.err" ||
  fail "no note on the recommended thresholds: $(cat "$work/rec2.err")"
"$detect" --model-folder "$work/model2" --quiet --thresholds bang=0.5 "$work/rec.wav" | grep -q '"classified"' ||
  fail "--thresholds did not override the recommended ones"
# The note on classes left out names them and what they keep, and is not
# given when every class is named (calibrate's output names all seven).
stderr_of "$detect" --model-folder "$work/model2" --thresholds "bang=0.5,speech=0.7" "$work/rec.wav" |
  grep -qx "zq-detect: classes not named keep the model's recommended thresholds alarm=0.99,siren=0.99,glass breaking=0.99,dog bark=0.99,scream=0.99" ||
  fail "the note on classes not named: $(stderr_of "$detect" --model-folder "$work/model2" --thresholds bang=0.5 "$work/rec.wav")"
for all in "alarm=0.9,siren=0.9,glass breaking=0.9,bang=0.5,dog bark=0.9,scream=0.9,speech=0.9" "0.9" "0.9,0.9,0.9,0.5,0.9,0.9,0.9"; do
  stderr_of "$detect" --model-folder "$work/model2" --thresholds "$all" "$work/rec.wav" | grep -q "not named" &&
    fail "--thresholds '$all' names every class, yet a note says some are not named"
done
stderr_of "$detect" --model-folder "$work/model2" --rate 32000 "$work/rec.wav" |
  grep -q "warning: the model was trained for 16000 Hz with 40 ms frames; at 32000 Hz with 40 ms frames" ||
  fail "no warning for a configuration other than the training one"
stderr_of "$detect" --model-folder "$work/model2" "$work/rec.wav" | grep -q "warning" &&
  fail "a warning for the training configuration"

# The bundled models, chosen by folder: each one's labels and recommended
# thresholds are the committed files beside its weights (the street model in
# share/, the home model, with baby_cry as class 2, in share/home/).
for pair in "share:model:siren" "share/home:model/home:baby_cry"; do
  IFS=: read -r share committed class2 <<<"$pair"
  [ -f "$build_dir/$share/zq_audio.bin" ] || fail "$build_dir/$share/zq_audio.bin was not built"
  expected="$(/usr/bin/python3 - "$source_dir/$committed" "$class2" <<'PY'
import json, os, sys
folder, class2 = sys.argv[1], sys.argv[2]
labels = json.load(open(os.path.join(folder, "zq_audio_labels.json")))
thresholds = json.load(open(os.path.join(folder, "zq_audio_thresholds.json")))
assert labels[2] == class2, labels
print(",".join("%s=%.4g" % (l, t) for l, t in zip(labels[1:], thresholds)))
PY
)"
  stderr_of "$detect" --model-folder "$build_dir/$share" "$work/bed.wav" |
    grep -qF "using the model's recommended thresholds $expected (" ||
    fail "--model-folder $share: expected the thresholds $expected: $(stderr_of "$detect" --model-folder "$build_dir/$share" "$work/bed.wav")"
done

# Pictures: checked before any work; several inputs take a folder or a pattern.
"$detect" "${mf[@]}" --quiet --plot "$work/t.png" "$work/rec.wav" > /dev/null
head -c 8 "$work/t.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "not a PNG"
"$detect" "${mf[@]}" --quiet --plot "$work/t.svg" "$work/rec.wav" > /dev/null
grep -q "<svg" "$work/t.svg" || fail "not an SVG"
mkdir "$work/plots"
"$detect" "${mf[@]}" --quiet --plot "$work/plots" "$work/rec.wav" "$work/cut.wav" > /dev/null
[ -s "$work/plots/rec.png" ] && [ -s "$work/plots/cut.png" ] || fail "--plot FOLDER with two inputs"
"$detect" "${mf[@]}" --quiet --plot "$work/plots/{name}-timeline.svg" "$work/rec.wav" "$work/cut.wav" > /dev/null
[ -s "$work/plots/rec-timeline.svg" ] && [ -s "$work/plots/cut-timeline.svg" ] || fail "--plot PATTERN with two inputs"

# calibrate: labelled recordings and background through the real engine; its
# standard output is a --thresholds argument, its table on standard error.
mkdir -p "$work/cal/Bang" "$work/cal/background"
cp "$work/rec.wav" "$work/cal/Bang/one.wav"
cp "$work/cut.wav" "$work/cal/Bang/two.wav"
cp "$work/bed.wav" "$work/cal/background/bed.wav"
"$detect" calibrate "${mf[@]}" "$work/cal" > "$work/cal.out" 2> "$work/cal.err" || fail "calibrate: $(cat "$work/cal.err")"
# Every clip is heard as bang near 1: the lowest threshold from 0.5 up that
# finds them all.
grep -qx "alarm=0.99,siren=0.99,glass breaking=0.99,bang=0.5,dog bark=0.99,scream=0.99,speech=0.99" "$work/cal.out" ||
  fail "calibrate printed $(cat "$work/cal.out")"
grep -q "^bang  *2  *0.500  2/2 (100%)  *0.00" "$work/cal.err" || fail "calibrate table: $(cat "$work/cal.err")"
grep -q "^alarm  *0  *0.990  (no recordings: model's)" "$work/cal.err" || fail "calibrate table: $(cat "$work/cal.err")"
grep -q "Bang/one.wav: 1 analysis$" "$work/cal.err" || fail "calibrate's progress note: $(cat "$work/cal.err")"
# 8 s of background cannot show a budget of 1 false incident per hour (3 h
# are needed): a warning says so and which budget it could show; 3/hours.
grep -q "warning: only 0.00222 h of background: .* needs at least 3 h of background .* raise --max-false-per-hour to 1350.00 or more" \
  "$work/cal.err" || fail "no warning for too little background: $(cat "$work/cal.err")"
stderr_of "$detect" calibrate "${mf[@]}" --max-false-per-hour 1350 "$work/cal" | grep -q "h of background:" &&
  fail "a warning about the background at a budget it can show"
"$detect" "${mf[@]}" --quiet --thresholds "$(cat "$work/cal.out")" "$work/rec.wav" | grep -q '"classified"' ||
  fail "the calibrated thresholds are not a usable --thresholds argument"
# The same sound in the background: one false incident in 16 s is far over a
# budget of 1 per hour, so bang is switched off, loudly, with the budget that
# would keep it; that budget does.
"$detect" calibrate "${mf[@]}" --quiet --background "$work/rec.wav" "$work/cal" > "$work/off.out" 2> "$work/off.err"
grep -q ",bang=1," "$work/off.out" || fail "calibrate lowered a threshold past the false-incident budget"
grep -q "warning: bang is SWITCHED OFF (threshold 1).*--max-false-per-hour 225.00 would keep it at 0.5, finding 2/2" \
  "$work/off.err" || fail "no warning for a class switched off: $(cat "$work/off.err")"
"$detect" calibrate "${mf[@]}" --quiet --background "$work/rec.wav" --max-false-per-hour 225 "$work/cal" 2>/dev/null |
  grep -q ",bang=0.5," || fail "calibrate ignored --max-false-per-hour"
# Entries that cannot be told (symbolic-link loops) are left out with a
# warning naming them; the run goes on.
mkdir -p "$work/cal-loop/bang" "$work/cal-loop/background"
cp "$work/rec.wav" "$work/cal-loop/bang/one.wav"
cp "$work/bed.wav" "$work/cal-loop/background/bed.wav"
ln -s loop "$work/cal-loop/loop"
ln -s loop2 "$work/cal-loop/bang/loop2"
"$detect" calibrate "${mf[@]}" --quiet "$work/cal-loop" > "$work/loop.out" 2> "$work/loop.err" ||
  fail "calibrate with a symbolic-link loop: $(cat "$work/loop.err")"
grep -q "warning: $work/cal-loop/loop is left out: Too many levels of symbolic links" "$work/loop.err" &&
  grep -q "warning: $work/cal-loop/bang/loop2 is left out: Too many levels of symbolic links" "$work/loop.err" ||
  fail "symbolic-link loops not named: $(cat "$work/loop.err")"
grep -q ",bang=0.5," "$work/loop.out" || fail "calibrate with a loop: $(cat "$work/loop.out")"
# Folders that cannot be listed are named with the reason, and nothing runs.
# Root lists every folder, so as root that part runs as nobody (setpriv).
as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ] && { [ ${#as_user[@]} -eq 0 ] || ! "${as_user[@]}" "$detect" --version > /dev/null 2>&1; }; then
  echo "SKIP: unlistable folders: running as root without a way to run zq-detect as another user"
else
  mkdir -p "$work/cal-perm/bang" "$work/cal-perm/background"
  cp "$work/rec.wav" "$work/cal-perm/bang/one.wav"
  cp "$work/bed.wav" "$work/cal-perm/background/bed.wav"
  chmod 000 "$work/cal-perm/bang"
  set +e
  "${as_user[@]}" "$detect" calibrate "${mf[@]}" "$work/cal-perm" > "$work/perm.out" 2> "$work/perm.err"
  got=$?
  set -e
  [ "$got" -eq 1 ] && [ ! -s "$work/perm.out" ] || fail "exit $got for an unlistable class folder"
  grep -q "cannot list $work/cal-perm/bang: Permission denied" "$work/perm.err" ||
    fail "unlistable class folder: $(cat "$work/perm.err")"
  chmod 755 "$work/cal-perm/bang"
  chmod 000 "$work/cal-perm"
  set +e
  "${as_user[@]}" "$detect" calibrate "${mf[@]}" "$work/cal-perm" > "$work/perm.out" 2> "$work/perm.err"
  got=$?
  set -e
  chmod 755 "$work/cal-perm"
  [ "$got" -eq 1 ] || fail "exit $got for an unlistable folder"
  grep -q "cannot list $work/cal-perm: Permission denied" "$work/perm.err" ||
    fail "unlistable folder: $(cat "$work/perm.err")"
fi
mkdir -p "$work/cal-bad/kazoo" "$work/cal-nobg/bang"
cp "$work/rec.wav" "$work/cal-nobg/bang/one.wav"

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
# The command line as CLI11 reads it, in the tool's own words (every edge
# case: command_line_test.cpp); a usage error points to --help.
expect_exit 2 "error: --rate needs a value" "$detect" "${mf[@]}" "$work/rec.wav" --rate
grep -qx "try 'zq-detect --help'" "$work/stderr" || fail "no pointer to --help: $(cat "$work/stderr")"
expect_exit 2 "error: --quiet takes no value" "$detect" "${mf[@]}" --quiet=yes "$work/rec.wav"
expect_exit 2 "error: --merge-gap: '5000' is not between 0 and 3600" "$detect" calibrate "${mf[@]}" --merge-gap=5000 "$work/cal"
grep -qx "try 'zq-detect calibrate --help'" "$work/stderr" || fail "no pointer to calibrate --help: $(cat "$work/stderr")"
"$detect" "${mf[@]}" --quiet --merge-gap=2 --format=csv -- "$work/rec.wav" | grep -q "^incident,$work/rec.wav," ||
  fail "--opt=value forms and -- before the inputs"
expect_exit 2 "--format must be jsonl, csv or text" "$detect" --format xml "$work/rec.wav"
expect_exit 2 "16000 Hz: 40, 50" "$detect" "${mf[@]}" --frame-ms 30 "$work/rec.wav"
expect_exit 2 "8000 Hz: none" "$detect" "${mf[@]}" --rate 8000 "$work/rec.wav"
expect_exit 2 "one value for all seven classes, seven values" "$detect" "${mf[@]}" --thresholds 0.5,0.5 "$work/rec.wav"
expect_exit 2 "no class labelled 'kazoo'; valid labels: alarm, siren, glass breaking, bang, dog bark, scream, speech" \
  "$detect" "${mf[@]}" --thresholds kazoo=0.5 "$work/rec.wav"
expect_exit 2 "'background' is the background, which is never reported" "$detect" "${mf[@]}" --thresholds background=0.5 "$work/rec.wav"
expect_exit 2 "must be between 0 and 1" "$detect" "${mf[@]}" --thresholds alarm=-1 "$work/rec.wav"
expect_exit 2 "must end in .png or .svg" "$detect" "${mf[@]}" --plot "$work/t.gif" "$work/rec.wav"
# An unwritable picture is refused before the input is processed.
expect_exit 2 "cannot write $work/no/such/x.png" "$detect" "${mf[@]}" --plot "$work/no/such/x.png" "$work/rec.wav"
[ ! -s "$work/stdout" ] || fail "the input was processed although the picture cannot be written"
expect_exit 2 "a folder (one picture per input) or a pattern" "$detect" "${mf[@]}" --plot "$work/t.png" "$work/rec.wav" "$work/cut.wav"
# A picture never replaces an input, never writes through a dangling link.
cp "$work/t.svg" "$work/in.svg"
expect_exit 2 "is the input $work/in.svg; the picture would overwrite it" "$detect" "${mf[@]}" --plot "$work/in.svg" "$work/in.svg"
grep -q "<svg" "$work/in.svg" || fail "the input was overwritten"
ln -s "$work/nowhere.png" "$work/dangling.png"
expect_exit 2 "dangling.png is a symbolic link whose target cannot be used" "$detect" "${mf[@]}" --plot "$work/dangling.png" "$work/rec.wav"
[ -L "$work/dangling.png" ] && [ ! -e "$work/nowhere.png" ] || fail "--plot changed a dangling link or created its target"
# A name that is not UTF-8 (Latin-1) still draws; the padded end of a cut
# recording is drawn too.
latin1="$(printf '%s/caf\351.wav' "$work")"
cp "$work/cut.wav" "$latin1"
"$detect" "${mf[@]}" --quiet --scores --plot "${latin1%.wav}.png" "$latin1" > /dev/null || fail "--plot with a Latin-1 name"
head -c 8 "${latin1%.wav}.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "no PNG for a Latin-1 name"
ls -A "$work" | grep -q "zq-detect-plot" && fail "a temporary picture was left behind"

echo "not audio" > "$work/bad.wav"
expect_exit 1 "bad.wav: cannot read audio file" "$detect" "${mf[@]}" "$work/bad.wav" "$work/rec.wav"
grep -q '"kind":"classified"' "$work/stdout" || fail "the good file after a bad one was not processed"
# Inputs that can be read only once (a pipe, process substitution, a FIFO
# whose writer has finished): each is opened once and every input after it
# is processed; an unreadable one is named and the rest still run.
classified_count() { grep -c '"kind":"classified"' "$1" || true; }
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
# A network whose scores are NaN: each analysis fails (told, counted, exit 1),
# and every record stays valid JSON with nulls where nothing was heard.
mkdir -p "$work/nan"
"$build_dir/bin/zq-test-model" --scores nan,nan,nan,nan,nan,nan,nan,nan --labels "$work/nan/zq_audio.bin"
for extra in --scores --frames; do
  expect_exit 1 "frame 99 could not be processed" "$detect" --model-folder "$work/nan" $extra --summary "$work/rec.wav"
  /usr/bin/python3 - "$work/stdout" "$extra" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
failed = [r for r in rows if r.get("failed")]
assert len(failed) == 1 and failed[0]["frame"] == 99 and failed[0]["class"] == 0, (sys.argv[2], rows)
if sys.argv[2] == "--scores":
    assert failed[0]["scores"] is None and failed[0]["top_probability"] is None, failed
assert rows[-1]["record"] == "summary" and rows[-1]["failed_frames"] == 1 and rows[-1]["classified"] == 0, rows[-1]
PY
done
# Standard output that refuses writes: an error and exit 1, never a silent 0.
for args in "--format jsonl $work/rec.wav" "--format csv $work/bed.wav" "--version" "calibrate $work/cal"; do
  set +e
  # shellcheck disable=SC2086
  "$detect" $args "${mf[@]}" > /dev/full 2> "$work/full.err"
  got=$?
  set -e
  [ "$got" -eq 1 ] || fail "exit $got with standard output on a full disk: $args"
  grep -q "cannot write to standard output: No space left on device" "$work/full.err" ||
    fail "no write error for: $args ($(cat "$work/full.err"))"
done
expect_exit 1 "could not load the model" "$detect" --model-folder "$work/nowhere" "$work/rec.wav"
# A wrong model folder is the first and only thing said.
head -1 "$work/stderr" | grep -q "error: could not load the model: .*nowhere/zq_audio.bin" ||
  fail "the model-folder error is not first: $(cat "$work/stderr")"
grep -q "classes are named" "$work/stderr" && fail "an irrelevant warning before the model-folder error"
expect_exit 1 "could not load the model" "$detect" calibrate --model-folder "$work/nowhere" "$work/cal"
# A present but broken optional stream refuses the model, in detection and in
# calibration alike, as the element and Python do; absent streams are fine.
for stream in 'thresholds=[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]' 'thresholds=[1e400, 0, 0, 0, 0, 0, 0]' \
              'model_info={"sample_rate": "fast"}' 'labels=["a"]'; do
  rm -rf "$work/broken" && mkdir -p "$work/broken"
  "$build_dir/bin/zq-test-model" --class 4 --stream "$stream" "$work/broken/zq_audio.bin"
  key="${stream%%=*}"
  expect_exit 1 "cannot be used: .*\"$key\"" "$detect" --model-folder "$work/broken" "$work/rec.wav"
  expect_exit 1 "cannot be used: .*\"$key\"" "$detect" calibrate --model-folder "$work/broken" "$work/cal"
done
# Numbers: the same rule for every option; out of range said as such.
expect_exit 2 "'1e309' is out of range" "$detect" "${mf[@]}" --merge-gap 1e309 "$work/rec.wav"
expect_exit 2 "'1e-400' is out of range" "$detect" calibrate "${mf[@]}" --max-false-per-hour 1e-400 "$work/cal"
for gap in " 1" "1 " "+1" "1.0"; do
  "$detect" "${mf[@]}" --quiet --merge-gap "$gap" "$work/rec.wav" > /dev/null || fail "--merge-gap '$gap' refused"
done
expect_exit 2 "is not named by a class of the model; valid names: alarm, siren" "$detect" calibrate "${mf[@]}" "$work/cal-bad"
expect_exit 2 "calibrate needs background recordings" "$detect" calibrate "${mf[@]}" "$work/cal-nobg"
expect_exit 2 "calibrate needs the folder of labelled recordings" "$detect" calibrate "${mf[@]}"
"$detect" calibrate --help | grep -q "usage: zq-detect calibrate" || fail "calibrate --help"
"$detect" --help | grep -q "usage: zq-detect" || fail "--help"
"$detect" --version | grep -q "20221005" || fail "--version"

# Untrusted audio (through libzq_audio_io). A header's rate is checked before
# anything is allocated for it: a 1 Hz claim used to take gigabytes.
/usr/bin/python3 - "$work/rec.wav" "$work" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
for rate in (1, 2147483647):
    data[24:28] = struct.pack("<I", rate)
    data[28:32] = struct.pack("<I", (2 * rate) & 0xffffffff)
    open("%s/rate%d.wav" % (sys.argv[2], rate), "wb").write(data)
# One second of float samples with a NaN at 0.5 s.
n = 16000
samples = [0.001] * n
samples[8000] = float("nan")
payload = struct.pack("<%df" % n, *samples)
fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
open(sys.argv[2] + "/nan.wav", "wb").write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE" +
                                           b"fmt " + struct.pack("<I", len(fmt)) + fmt +
                                           b"data" + struct.pack("<I", len(payload)) + payload)
PY
# Memory stays bounded whatever the header says (not measurable under a
# sanitizer, which reserves terabytes of address space).
sanitized=no
grep -q "lib[at]san" <<<"$(ldd "$detect")" && sanitized=yes
limit_memory() { if [ "$sanitized" = yes ]; then "$@"; else (ulimit -v 1500000 && "$@"); fi; }
expect_exit 1 "rate1.wav: cannot read audio file: its header declares a sample rate of 1 Hz, and only 1000 to 768000 Hz is read" \
  limit_memory "$detect" "${mf[@]}" --rate 48000 "$work/rate1.wav" "$work/rec.wav"
grep -q '"kind":"classified"' "$work/stdout" || fail "the file after a refused one was not processed"
expect_exit 1 "declares a sample rate of 2147483647 Hz" limit_memory "$detect" "${mf[@]}" "$work/rate2147483647.wav"
# The lowest rate accepted, brought up to 48 kHz, within the same limit.
sox -R -D "$work/rec.wav" -r 1000 "$work/rec1k.wav"
limit_memory "$detect" "${mf[@]}" --quiet --rate 48000 --summary "$work/rec1k.wav" 2>/dev/null |
  grep -q '"record":"summary".*"frames":200,' || fail "a 1 kHz file at 48 kHz"
# A NaN sample is a damaged file, not full-scale sound.
expect_exit 1 "nan.wav: frame 8000 (0.50 s), channel 1 holds a sample that is not a finite number" \
  "$detect" "${mf[@]}" --summary "$work/nan.wav"
grep -q '"kind"' "$work/stdout" && fail "a NaN sample produced an incident: $(cat "$work/stdout")"
# A folder is named as one.
expect_exit 1 "$work: is a folder, not an audio file" "$detect" "${mf[@]}" "$work"
# An Ogg damaged in the middle decodes short of its declared length: the part
# before the damage is analysed and counted, and the input fails.
sox -R -D "$work/rec.wav" "$work/long.wav" repeat 8
sox -R -D "$work/long.wav" "$work/damaged.ogg"
# A FLAC damaged the same way fails to decode part-way: the same holds.
sox -R -D "$work/long.wav" "$work/damaged.flac"
/usr/bin/python3 - "$work/damaged.ogg" "$work/damaged.flac" <<'PY'
import sys
for path in sys.argv[1:]:
    data = bytearray(open(path, "rb").read())
    middle = len(data) // 2
    data[middle:middle + 2000] = b"\x55" * 2000
    open(path, "wb").write(data)
PY
for damaged in "damaged.ogg: the decoder stopped after .* of the 1152000 frames the header declares" \
               "damaged.flac: decoding failed after"; do
  expect_exit 1 "$damaged" "$detect" "${mf[@]}" --summary "$work/${damaged%%:*}"
  /usr/bin/python3 - "$work/stdout" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
summary = rows[-1]
assert summary["record"] == "summary", rows
# Frames analysed before the damage, each of 40 ms, and their analyses.
assert 200 < summary["frames"] < 1800 and abs(summary["frames"] * 0.04 - summary["duration"]) < 0.04, summary
assert summary["analyses"] >= 1, summary
PY
done
# A trailing odd byte on raw standard input is dropped with a warning.
printf '\001\000\002\000\003' | "$detect" "${mf[@]}" --quiet - 2> "$work/odd.err" > /dev/null
grep -q "warning: standard input ended with an odd byte" "$work/odd.err" || fail "no warning for an odd byte: $(cat "$work/odd.err")"
# zq-watch (when built) tells a camera whose analyses all fail instead of
# staying online in silence; "zq-detect watch" runs it.
if [ -x "$build_dir/bin/zq-watch" ]; then
  mkdir -p "$work/nanmodel"
  "$build_dir/bin/zq-test-model" --scores nan,nan,nan,nan,nan,nan,nan,nan "$work/nanmodel/zq_audio.bin"
  printf 'cameras:\n  - {name: broken, url: "-", model: "%s", retry: {initial: 60, max: 60}}\n' \
    "$work/nanmodel" > "$work/watch.yaml"
  "$detect" watch "$work/watch.yaml" < "$work/rec.wav" > /dev/null 2> "$work/watch.err" &
  watch_pid=$!
  for _ in $(seq 200); do
    grep -q "offline (end of stream)" "$work/watch.err" && break
    sleep 0.1
  done
  kill -TERM "$watch_pid"
  wait "$watch_pid" || true
  grep -q "zq-watch: broken: warning: frame [0-9]* could not be processed" "$work/watch.err" ||
    fail "zq-watch said nothing of failed analyses: $(cat "$work/watch.err")"
  # A model trained for a configuration the engine does not analyse is
  # watched at 16000 Hz with 40 ms frames, and said so as zq-detect says it.
  mkdir -p "$work/odd_rate"
  "$build_dir/bin/zq-test-model" --class 4 --labels --stream 'model_info={"sample_rate": 22050, "frame_ms": 40}' \
    "$work/odd_rate/zq_audio.bin"
  printf 'cameras:\n  - {name: odd, url: x, model: "%s"}\n' "$work/odd_rate" > "$work/odd.yaml"
  "$detect" watch --check "$work/odd.yaml" 2> "$work/odd_watch.err" > /dev/null
  grep -q "zq-watch: odd: warning: the model was trained for 22050 Hz with 40 ms frames" "$work/odd_watch.err" ||
    fail "zq-watch said nothing of the trained configuration: $(cat "$work/odd_watch.err")"
  # Records on standard output alone, and it is closed: zq-watch stops with
  # an error instead of watching on with every record lost.
  printf 'cameras:\n  - {name: one, url: "%s", model: "%s", retry: {initial: 60, max: 60}}\n' \
    "$work/rec.wav" "$work/model" > "$work/one.yaml"
  (
    status=0
    timeout 60 "$detect" watch "$work/one.yaml" 2> "$work/pipe.err" || status=$?
    echo "$status" > "$work/pipe.status"
  ) | true
  # (1, or LeakSanitizer's status in a sanitized build: GStreamer keeps
  # allocations until exit; 124 would be the timeout.)
  case "$(cat "$work/pipe.status")" in
    0 | 124) fail "zq-watch with a closed standard output exited with $(cat "$work/pipe.status")" ;;
  esac
  grep -q "zq-watch: error: standard output refuses records" "$work/pipe.err" ||
    fail "zq-watch did not tell a closed standard output: $(cat "$work/pipe.err")"
fi
echo "zq-detect CLI: ok"
