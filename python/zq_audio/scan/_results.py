"""What a scan reads and writes besides audio: the list of recordings from
files, folders and glob patterns; each recording's fingerprint (path, size,
modification time, model checksum, settings); the per-recording result
files, written atomically so a stopped scan never leaves half a result; the
manifest of inputs and the summary tables."""

import glob
import hashlib
import json
import math
import os
import tempfile

# Extensions a folder is searched for (libsndfile's common formats).
AUDIO_EXTENSIONS = (".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".aif", ".aiff", ".au", ".caf", ".w64",
                    ".rf64", ".mp3")
RESULT_FOLDER = "files"
MANIFEST = "manifest.json"
INCIDENTS = "incidents.jsonl"
SUMMARY = "summary.txt"


def expand_inputs(inputs):
    """(recordings, problems): recordings is a list of paths as the user
    would spell them, in order, each once (by real path); problems a list
    of (input, message) for inputs that name nothing."""
    found, problems, seen = [], [], set()

    def add(path):
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            found.append(path)

    for item in inputs:
        item = os.fspath(item)
        if os.path.isdir(item):
            names = []
            for root, dirs, files in os.walk(item):
                dirs.sort()
                names.extend(os.path.join(root, f) for f in sorted(files)
                              if f.lower().endswith(AUDIO_EXTENSIONS) and os.path.isfile(os.path.join(root, f)))
            if not names:
                problems.append((item, "the folder holds no audio files (%s)" % ", ".join(AUDIO_EXTENSIONS[:4])))
            for name in names:
                add(name)
        elif os.path.isfile(item):
            add(item)
        elif os.path.exists(item):
            # A pipe or device could block a worker forever, and a scan
            # reads a recording more than once.
            problems.append((item, "not a regular file"))
        elif os.path.islink(item):
            problems.append((item, "a link to nothing"))
        elif glob.has_magic(item):
            names = sorted(p for p in glob.glob(item, recursive=True) if os.path.isfile(p))
            if not names:
                problems.append((item, "the pattern matches no file"))
            for name in names:
                add(name)
        else:
            problems.append((item, "no such file or folder"))
    return found, problems


def file_sha256(path):
    """The SHA-256 of a file's bytes, in hex."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def fingerprint(path, model_sha256, settings):
    """What a finished result was computed from; a result whose fingerprint
    differs is redone. Raises OSError when the file cannot be examined."""
    st = os.stat(path)
    return {"path": os.path.realpath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns,
            "model_sha256": model_sha256, "settings": settings}


def result_name(path):
    """The result file of a recording, under the output folder: its name and
    a hash of its real path, so equal names in different folders differ."""
    real = os.path.realpath(path)
    stem = os.path.splitext(os.path.basename(real))[0][:80] or "recording"
    return os.path.join(RESULT_FOLDER, "%s-%s.jsonl" % (stem, hashlib.sha1(os.fsencode(real)).hexdigest()[:12]))


def write_atomically(path, text):
    """Replaces path by text (a string, or an iterable of strings written
    one after the other) in one step: a temporary file beside it, flushed
    to disk, then renamed; readers see the old or the new file."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as f:
            f.writelines([text] if isinstance(text, str) else text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _rounded(value, scale):
    # zq-detect's rounding for printing (std::round: halves away from zero).
    return math.copysign(math.floor(abs(value) * scale + 0.5), value) / scale


def incident_record(file, incident):
    """One incident as zq-detect writes it in JSON lines (same fields, same
    rounding)."""
    return {"record": "incident", "file": file, "id": incident["id"],
            "start": _rounded(incident["start"], 1000.0), "end": _rounded(incident["end"], 1000.0),
            "duration": _rounded(incident["duration"], 1000.0), "kind": incident["kind"], "class": incident["class"],
            "label": incident["label"], "peak_confidence": _rounded(incident["peak_confidence"], 1e6),
            "peak_dbfs": _rounded(incident["peak_dbfs"], 100.0), "analyses": incident["analyses"],
            "loud_frames": incident["loud_frames"], "state": incident["state"],
            "end_of_input": incident["end_of_input"]}


def summary_record(file, seconds, frames, analyses, end_of_input_analysis, incidents, source):
    """zq-detect's summary record of one recording, with the fingerprint it
    was computed from under "scan"."""
    by_label = {}
    for i in incidents:
        if i["kind"] == "classified":
            by_label[i["label"]] = by_label.get(i["label"], 0) + 1
    classified = sum(by_label.values())
    return {"record": "summary", "file": file, "duration": _rounded(seconds, 1000.0), "frames": frames,
            "analyses": analyses, "end_of_input_analysis": end_of_input_analysis, "incidents": len(incidents),
            "loud": len(incidents) - classified, "classified": classified, "by_label": dict(sorted(by_label.items())),
            "scan": source}


def dumps(record):
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def write_result(out_dir, file, incident_records, summary):
    """Writes a finished recording's result file atomically; returns its
    path relative to out_dir."""
    name = result_name(file)
    lines = [dumps(r) for r in incident_records] + [dumps(summary)]
    write_atomically(os.path.join(out_dir, name), "\n".join(lines) + "\n")
    return name


def read_result(out_dir, file):
    """(incident records, summary) of a finished result file, or None when
    it is absent or unreadable (then the recording is redone)."""
    try:
        with open(os.path.join(out_dir, result_name(file)), encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return None
    if not records or records[-1].get("record") != "summary":
        return None
    return records[:-1], records[-1]


def write_manifest(out_dir, header, entries):
    """The manifest: the scan's model and settings and one entry per input
    (file, fingerprint, status "done"/"error"/"pending", result or error)."""
    write_atomically(os.path.join(out_dir, MANIFEST),
                     json.dumps(dict(header, files=entries), ensure_ascii=False, indent=1) + "\n")


def _hours(seconds):
    return seconds / 3600.0


def summary_tables(rows, labels):
    """The summary as text: per class (incidents, recordings with one) and
    per recording (hours, incidents by kind, status). rows: dicts with file,
    seconds, status ("done", "skipped" or "error"), summary or error."""
    lines = []
    per_class = {label: [0, 0] for label in labels}
    loud = [0, 0]
    for row in rows:
        s = row.get("summary")
        if not s:
            continue
        for label, count in s["by_label"].items():
            entry = per_class.setdefault(label, [0, 0])
            entry[0] += count
            entry[1] += 1
        if s["loud"]:
            loud[0] += s["loud"]
            loud[1] += 1
    width = max([len(l) for l in per_class] + [12])
    lines.append("%-*s %10s %11s" % (width, "class", "incidents", "recordings"))
    for label, (count, files) in per_class.items():
        lines.append("%-*s %10d %11d" % (width, label, count, files))
    lines.append("%-*s %10d %11d" % (width, "(loud)", loud[0], loud[1]))
    lines.append("")
    name_width = max([len(r["file"]) for r in rows] + [9])
    lines.append("%-*s %9s %10s %6s %11s  %s" % (name_width, "recording", "hours", "incidents", "loud", "classified",
                                                  "status"))
    for row in rows:
        s = row.get("summary")
        if s:
            lines.append("%-*s %9.3f %10d %6d %11d  %s" % (name_width, row["file"], _hours(s["duration"]),
                                                           s["incidents"], s["loud"], s["classified"], row["status"]))
        else:
            lines.append("%-*s %9s %10s %6s %11s  error: %s" % (name_width, row["file"], "-", "-", "-", "-",
                                                                row.get("error", "")))
    return "\n".join(lines) + "\n"
