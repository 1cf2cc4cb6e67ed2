"""What a scan reads and writes besides audio: the list of recordings from
files, folders and glob patterns; each recording's fingerprint (path, size,
modification time, model checksum, settings); the per-recording result
files, written atomically so a stopped scan never leaves half a result; the
manifest of inputs and the summary tables."""

import ctypes
import fnmatch
import glob
import hashlib
import json
import os
import stat
import tempfile

# Extensions a folder is searched for (libsndfile's common formats).
AUDIO_EXTENSIONS = (".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".aif", ".aiff", ".au", ".caf", ".w64",
                    ".rf64", ".mp3")
RESULT_FOLDER = "files"
MANIFEST = "manifest.json"
INCIDENTS = "incidents.jsonl"
SUMMARY = "summary.txt"


def _name_problem(path):
    """Why a recording's path cannot be scanned, or None. Results, the
    manifest and the tables are UTF-8 text: a name that is not UTF-8 (bytes
    the file system took as they came) would stop the scan there."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return "the path is not valid UTF-8 text; rename the file to scan it"
    return None


def printable(path):
    """path as UTF-8-safe text: bytes that are not UTF-8 shown as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _walk_files(folder):
    """Regular files under folder, in sorted order, without following links
    to folders: two links back to a parent would otherwise repeat the tree
    without end."""
    for root, dirs, files in os.walk(folder, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.isfile(path):
                yield path


def _component_matches(part, pattern):
    # As glob does: a wildcard does not match a leading dot.
    if part.startswith(".") and not pattern.startswith("."):
        return False
    return fnmatch.fnmatchcase(part, pattern)


def _parts_match(parts, patterns):
    """parts (path components) against patterns, where "**" stands for any
    number of components (none included)."""
    ends = {0}  # how many parts the patterns so far can have consumed
    for pattern in patterns:
        if pattern == "**":
            grown = set()
            for k in ends:
                grown.add(k)
                while k < len(parts) and not parts[k].startswith("."):
                    k += 1
                    grown.add(k)
            ends = grown
        else:
            ends = {k + 1 for k in ends if k < len(parts) and _component_matches(parts[k], pattern)}
        if not ends:
            return False
    return len(parts) in ends


def _glob_files(pattern):
    """Regular files matching a glob pattern ("**" matches any number of
    folders), found without following links to folders."""
    parts = pattern.split(os.sep)
    fixed = []
    for part in parts:
        if glob.has_magic(part):
            break
        fixed.append(part)
    rest = parts[len(fixed):]
    root = os.sep.join(fixed) if fixed else "."
    if fixed == [""]:
        root = os.sep
    if not rest or not os.path.isdir(root):
        return []
    found = []
    for path in _walk_files(root):
        relative = os.path.relpath(path, root)
        if _parts_match(relative.split(os.sep), rest):
            found.append(path if fixed else relative)
    return sorted(found)


def expand_inputs(inputs):
    """(recordings, problems): recordings is a list of paths as the user
    would spell them, in order, each once (by real path); problems a list
    of (input, message) for inputs that name nothing or that cannot be
    scanned (the input shown printable). Links to folders are not
    followed inside folders and patterns."""
    found, problems, seen = [], [], set()

    def add(path):
        problem = _name_problem(path)
        if problem:
            problems.append((printable(path), problem))
            return
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            found.append(path)

    for item in inputs:
        item = os.fspath(item)
        if isinstance(item, bytes):
            item = os.fsdecode(item)
        if os.path.isdir(item):
            names = [path for path in _walk_files(item) if path.lower().endswith(AUDIO_EXTENSIONS)]
            if not names:
                problems.append((printable(item), "the folder holds no audio files (%s)"
                                 % ", ".join(AUDIO_EXTENSIONS[:4])))
            for name in names:
                add(name)
        elif os.path.isfile(item):
            add(item)
        elif os.path.exists(item):
            # A pipe or device could block a worker forever, and a scan
            # reads a recording more than once.
            problems.append((printable(item), "not a regular file"))
        elif os.path.islink(item):
            problems.append((printable(item), "a link to nothing"))
        elif glob.has_magic(item):
            names = _glob_files(item)
            if not names:
                problems.append((printable(item), "the pattern matches no file"))
            for name in names:
                add(name)
        else:
            problems.append((printable(item), "no such file or folder"))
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


class _Summary(ctypes.Structure):
    """zqEventsSummary: what the library's summary record is written from."""
    _fields_ = [("file", ctypes.c_char_p), ("duration", ctypes.c_double), ("frames", ctypes.c_int64),
                ("analyses", ctypes.c_int64), ("failedFrames", ctypes.c_int64), ("loudIncidents", ctypes.c_int64),
                ("classifiedIncidents", ctypes.c_int64), ("endOfInputAnalysis", ctypes.c_int32),
                ("labelCount", ctypes.c_int32), ("labels", ctypes.POINTER(ctypes.c_char_p)),
                ("labelCounts", ctypes.POINTER(ctypes.c_int64))]


def summary_record(file, seconds, frames, analyses, end_of_input_analysis, incidents, source, failed_frames=0):
    """zq-detect's summary record of one recording, written by the library
    (zqEvents_SummaryJson), with the fingerprint it was computed from under
    "scan"."""
    from .. import _native as n
    by_label = {}
    for i in incidents:
        if i["kind"] == "classified":
            by_label[i["label"]] = by_label.get(i["label"], 0) + 1
    names = sorted(by_label)
    labels = (ctypes.c_char_p * max(1, len(names)))(*[name.encode("utf-8") for name in names])
    counts = (ctypes.c_int64 * max(1, len(names)))(*[by_label[name] for name in names])
    classified = sum(by_label.values())
    summary = _Summary(file=os.fsencode(file), duration=seconds, frames=frames, analyses=analyses,
                       failedFrames=failed_frames, loudIncidents=len(incidents) - classified,
                       classifiedIncidents=classified, endOfInputAnalysis=1 if end_of_input_analysis else 0,
                       labelCount=len(names), labels=labels, labelCounts=counts)
    lib = n.native()
    size = lib.summary_json(ctypes.byref(summary), None, 0)
    text = ctypes.create_string_buffer(size + 1)
    if size < 0 or lib.summary_json(ctypes.byref(summary), text, len(text)) != size:
        raise OSError("the summary record of %s could not be written" % file)
    record = json.loads(text.value.decode("utf-8"))
    record["scan"] = source
    return record


def dumps(record):
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def write_result(out_dir, file, incident_records, summary):
    """Writes a finished recording's result file atomically; returns its
    path relative to out_dir."""
    name = result_name(file)
    lines = [dumps(r) for r in incident_records] + [dumps(summary)]
    write_atomically(os.path.join(out_dir, name), "\n".join(lines) + "\n")
    return name


# The largest result file read back: far above any real result (a record
# is about 300 bytes), far below what would exhaust memory.
MAX_RESULT_BYTES = 256 << 20

_NUMBER = (int, float)
_INCIDENT_FIELDS = {"record": str, "file": str, "id": int, "start": _NUMBER, "end": _NUMBER, "duration": _NUMBER,
                    "kind": str, "class": int, "label": (str, type(None)), "peak_confidence": _NUMBER,
                    "peak_dbfs": _NUMBER, "analyses": int, "loud_frames": int, "state": str, "end_of_input": bool}
_SUMMARY_FIELDS = {"record": str, "file": str, "duration": _NUMBER, "frames": int, "analyses": int,
                   "end_of_input_analysis": bool, "incidents": int, "loud": int, "classified": int,
                   "by_label": dict, "scan": dict}


def _has_fields(record, fields):
    if not isinstance(record, dict):
        return False
    for name, kind in fields.items():
        value = record.get(name)
        # bool is an int in Python; only "end_of_input"-like fields take it.
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
            return False
    return True


def _valid_result(records):
    if not records or not _has_fields(records[-1], _SUMMARY_FIELDS) or records[-1]["record"] != "summary":
        return False
    summary = records[-1]
    if not all(isinstance(k, str) and isinstance(v, int) and not isinstance(v, bool)
               for k, v in summary["by_label"].items()):
        return False
    incidents = records[:-1]
    if len(incidents) != summary["incidents"]:
        return False
    return all(_has_fields(r, _INCIDENT_FIELDS) and r["record"] == "incident" for r in incidents)


def _read_regular_file(path):
    """The text of path when it is a regular file of at most
    MAX_RESULT_BYTES (a link, device or FIFO put in its place is not
    followed or opened for reading); None otherwise."""
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_RESULT_BYTES:
            return None
        with os.fdopen(fd, "rb") as f:
            fd = None
            data = f.read(MAX_RESULT_BYTES + 1)
    except OSError:
        return None
    finally:
        if fd is not None:
            os.close(fd)
    if len(data) > MAX_RESULT_BYTES:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def read_result(out_dir, file):
    """(incident records, summary) of a finished result file, or None when
    it is absent, not a regular file, or damaged in any way (not JSON lines,
    a record missing a field or of the wrong type, a count that does not
    add up): then the recording is redone."""
    text = _read_regular_file(os.path.join(out_dir, result_name(file)))
    if text is None:
        return None
    try:
        records = [json.loads(line) for line in text.splitlines() if line.strip()]
    except (ValueError, RecursionError):
        return None
    if not _valid_result(records):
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
