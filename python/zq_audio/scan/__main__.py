"""python3 -m zq_audio.scan: the archive scan from the command line."""

import argparse
import os
import shlex
import signal
import sys

from . import _requirements

try:
    _requirements.require()
except _requirements.ScanDependencyError as missing:
    print("zq_audio.scan: %s" % missing, file=sys.stderr)
    sys.exit(2)

from .._errors import ZqAudioError  # noqa: E402 (after the check above)
from . import scan  # noqa: E402

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
PER_FILE_ROWS_SHOWN = 40  # more recordings than this: the per-file table is only in summary.txt


def _arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m zq_audio.scan",
        description="Searches recordings for incidents on this machine's cores or a Dask cluster. Results per "
                    "recording in OUT/files/ (JSON lines, zq-detect's fields), all incidents in OUT/incidents.jsonl, "
                    "inputs and their status in OUT/manifest.json, tables in OUT/summary.txt. A rerun skips "
                    "recordings already done and redoes changed ones.",
        epilog="exit status: 0 every recording was analysed, 1 some could not be (their error rows say why), "
               "2 the options, the model or the scheduler could not be used (or another scan writes into OUT), 130 interrupted "
               "(it says the command that resumes).")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="file, folder (searched recursively) or glob "
                        "pattern (quote it; ** matches folders)")
    parser.add_argument("-o", "--out", required=True, metavar="DIR", help="folder for the results (created)")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="a Dask scheduler (default: a local pool)")
    parser.add_argument("--workers", type=int, metavar="N", help="processes of the local pool (default: one per core)")
    parser.add_argument("--thresholds", metavar="LIST", help="one value, seven values, or "
                        "label=value pairs (default: the model's recommended thresholds)")
    parser.add_argument("--merge-gap", type=float, metavar="SECONDS", help="join incidents of one kind at most this "
                        "far apart (default: 1)")
    parser.add_argument("--model-folder", metavar="DIR", help="folder holding zq_audio.bin (default: ../share "
                        "beside the library); every worker must have the same model")
    parser.add_argument("--rate", type=int, metavar="HZ", help="engine rate (default: the model's)")
    parser.add_argument("--frame-ms", type=int, metavar="MS", help="frame length (default: the model's)")
    parser.add_argument("--chunk-minutes", type=float, default=30.0, metavar="M", help="audio per piece of a long "
                        "recording, analysed in parallel (default: 30)")
    parser.add_argument("--retries", type=int, default=2, metavar="N", help="further attempts of a piece that "
                        "failed unexpectedly (default: 2)")
    parser.add_argument("--rescan", action="store_true", help="redo recordings already finished")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: on a terminal only)")
    return parser.parse_args(argv)


class _Stop(KeyboardInterrupt):
    """A stop asked for by a signal (Ctrl-C, a service manager's SIGTERM);
    a KeyboardInterrupt so that Dask cancels what it was waiting for."""


_stopping = []


def _on_stop_signal(signum, frame):
    # The first SIGINT or SIGTERM ends the scan; the results so far and the
    # manifest are kept for the rerun. Further signals are ignored so that
    # the cleanup (closing the pool, the last manifest) is not cut short
    # and the exit status stays 130 (main catches whatever the stop becomes).
    if _stopping:
        return
    _stopping.append(signum)
    raise _Stop()


def _resume_command(argv):
    """The command that resumes an interrupted scan: the same one, without
    --rescan (which would start over)."""
    kept = [a for a in argv if a != "--rescan"]
    return " ".join(shlex.quote(a) for a in [os.path.basename(sys.executable) or "python3", "-m", "zq_audio.scan"]
                    + kept)


def _interrupted(args, argv):
    print("zq_audio.scan: interrupted; the recordings finished so far are kept in %s. To do the rest, run%s: %s"
          % (args.out, " (without --rescan, which would start over)" if args.rescan else "",
             _resume_command(argv)), file=sys.stderr)
    return EXIT_INTERRUPTED


def main(argv=None):
    previous = {s: signal.signal(s, _on_stop_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    argv = list(sys.argv[1:] if argv is None else argv)
    args = None
    try:
        args = _arguments(argv)
        if args.workers is not None and args.workers < 1:
            print("zq_audio.scan: --workers must be at least 1", file=sys.stderr)
            return EXIT_USAGE
        report = scan(args.inputs, args.out, scheduler=args.scheduler, workers=args.workers,
                      thresholds=args.thresholds, merge_gap=args.merge_gap, model_folder=args.model_folder,
                      sample_rate=args.rate, frame_ms=args.frame_ms, chunk_minutes=args.chunk_minutes,
                      retries=args.retries, progress=args.progress, rescan=args.rescan)
        if not _stopping:
            return _report(args, report)
    except (ZqAudioError, ValueError, OSError) as e:
        if not _stopping:
            print("zq_audio.scan: %s" % e, file=sys.stderr)
            return EXIT_USAGE
    except KeyboardInterrupt:
        pass
    except BaseException:
        # Dask may turn the stop into an error of its own while the pool
        # starts or closes; a stop still ends as one.
        if not _stopping:
            raise
    finally:
        # Further signals are ignored until the last message is out.
        if _stopping:
            for s in previous:
                signal.signal(s, signal.SIG_IGN)
        else:
            for s, handler in previous.items():
                signal.signal(s, handler)
    if args is None:
        return EXIT_INTERRUPTED
    return _interrupted(args, argv)


def _report(args, report):
    table = report.table()
    if len(report.rows) > PER_FILE_ROWS_SHOWN:
        table = table.split("\n\n")[0] + "\n(the table per recording is in %s/summary.txt)\n" % args.out
    print(table, end="")
    print("%d recordings: %d analysed, %d already done, %d failed; %.3f hours of audio, %d incidents"
          % (len(report.rows), report.count("done"), report.count("skipped"), report.count("error"), report.hours,
             report.incidents))
    for row in report.errors:
        print("zq_audio.scan: error: %s" % row["error"], file=sys.stderr)
    return EXIT_OK if report.ok else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
