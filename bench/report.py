#!/usr/bin/env python3
"""Turns the JSON output of zq_bench_front_end and zq_bench_engine into the
markdown tables of docs/benchmarks.md: every figure beside the baseline of
the same run and their ratio.

usage: report.py FRONT_END.json ENGINE.json
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    # With --benchmark_repetitions the medians stand for each benchmark.
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("run_name", b["name"]), b)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            runs[b["run_name"]] = b
    return data["context"], runs


def ns(b, key):
    unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b[key] * unit


def fmt_time(value_ns):
    if value_ns >= 1e6:
        return "%.2f ms" % (value_ns / 1e6)
    if value_ns >= 1e3:
        return "%.1f us" % (value_ns / 1e3)
    return "%.0f ns" % value_ns


def pair_rows(runs, pairs, clock):
    rows = []
    for label, name, base_label, base in pairs:
        if name not in runs or base not in runs:
            continue
        t, tb = ns(runs[name], clock), ns(runs[base], clock)
        rows.append("| %s | %s | %s | %s | %.2f |" % (label, fmt_time(t), base_label, fmt_time(tb), t / tb))
    return rows


def main():
    front_ctx, front = load(sys.argv[1])
    engine_ctx, engine = load(sys.argv[2])
    out = []
    out.append("Host: %s, %d CPUs at %.0f MHz; load average at start %s (front end), %s (engine)." % (
        front_ctx.get("host_name", "?"), front_ctx.get("num_cpus", 0), front_ctx.get("mhz_per_cpu", 0),
        ", ".join("%.2f" % v for v in front_ctx.get("load_avg", [])),
        ", ".join("%.2f" % v for v in engine_ctx.get("load_avg", []))))
    out.append("Model of the analysis, initialisation, memory and throughput rows: %s." % engine_ctx.get("analysis_model"))
    out.append("")
    for clock, title in (("cpu_time", "CPU time"), ("real_time", "wall time")):
        out.append("### Per-call cost (%s)" % title)
        out.append("")
        out.append("| Figure | Time | Baseline | Baseline time | Ratio |")
        out.append("|---|---|---|---|---|")
        out += pair_rows(front, [
            ("Level meter frameRms, 640 samples", "BM_LevelMeterFrameRms/640", "plain sum of squares", "BM_PlainSumOfSquares/640"),
            ("Level meter frameRms, 1920 samples", "BM_LevelMeterFrameRms/1920", "plain sum of squares", "BM_PlainSumOfSquares/1920"),
            ("96-block log-mel, 16 kHz (N = 640), PffftWrapper", "BM_LogMelPffftWrapper/16000", "dense mel matrix, separate window pass", "BM_LogMelDenseBaseline/16000"),
            ("96-block log-mel, 48 kHz (N = 1920), PffftWrapper", "BM_LogMelPffftWrapper/48000", "dense mel matrix, separate window pass", "BM_LogMelDenseBaseline/48000"),
        ], clock)
        out += pair_rows(engine, [
            ("zqAudio_Process, frame without analysis, 16 kHz / 40 ms", "BM_ProcessQuietFrame/16000", "plain sum of squares over the frame", "BM_FrameBaselineSumOfSquares/16000"),
            ("zqAudio_Process, frame without analysis, 48 kHz / 40 ms", "BM_ProcessQuietFrame/48000", "plain sum of squares over the frame", "BM_FrameBaselineSumOfSquares/48000"),
            ("zqAudio_Process, moderate frame (RMS ~580, sum of squares > 2^24), 16 kHz / 40 ms", "BM_ProcessModerateFrame/16000", "plain sum of squares over the frame", "BM_FrameBaselineSumOfSquares/16000"),
            ("zqAudio_Process, moderate frame (RMS ~580, sum of squares > 2^24), 48 kHz / 40 ms", "BM_ProcessModerateFrame/48000", "plain sum of squares over the frame", "BM_FrameBaselineSumOfSquares/48000"),
            ("Analysis frame end to end, 16 kHz", "BM_AnalysisFrame/16000", "frame without analysis", "BM_ProcessQuietFrame/16000"),
            ("Analysis frame end to end, 48 kHz", "BM_AnalysisFrame/48000", "frame without analysis", "BM_ProcessQuietFrame/48000"),
            ("  of which features (96 blocks), 16 kHz", "BM_AnalysisFeatures/16000", "analysis frame end to end", "BM_AnalysisFrame/16000"),
            ("  of which features (96 blocks), 48 kHz", "BM_AnalysisFeatures/48000", "analysis frame end to end", "BM_AnalysisFrame/48000"),
            ("  of which network run (backend forward)", "BM_AnalysisNetwork", "analysis frame end to end, 16 kHz", "BM_AnalysisFrame/16000"),
            ("zqAudio_Init, 16 kHz / 40 ms", "BM_Init", "bare TFLite model + interpreter + allocate", "BM_InitBaselineBareTfLite"),
            ("zqAudio_Init, 16 kHz / 40 ms", "BM_Init", "reading the container file", "BM_InitBaselineReadFile"),
            ("zqAudio_Init, 16 kHz / 40 ms", "BM_Init", "loading the container, model stream copied out", "BM_InitBaselineLoadContainer"),
            ("zqAudio_Init, large generated classifier (118 M MACs, 17 MB)", "BM_InitLargeModel",
             "bare TFLite model + interpreter + allocate", "BM_InitLargeModelBaselineBareTfLite"),
            ("zqAudio_Init, large generated classifier (118 M MACs, 17 MB)", "BM_InitLargeModel",
             "loading the container, model stream copied out", "BM_InitLargeModelBaselineLoadContainer"),
            ("  of which the model check (allow-list, shapes, budgets)", "BM_InitLargeModelCheckOnly",
             "zqAudio_Init, large generated classifier", "BM_InitLargeModel"),
        ], clock)
        out.append("")
    out.append("### Real-time budget (wall time)")
    out.append("")
    out.append("| Figure | Time | Audio it covers | Share of real time |")
    out.append("|---|---|---|---|")
    for label, name, audio_ns in (
            ("Frame without analysis, 16 kHz", "BM_ProcessQuietFrame/16000", 40e6),
            ("Frame without analysis, 48 kHz", "BM_ProcessQuietFrame/48000", 40e6),
            ("Analysis frame, 16 kHz", "BM_AnalysisFrame/16000", 1e9),
            ("Analysis frame, 48 kHz", "BM_AnalysisFrame/48000", 1e9)):
        if name in engine:
            t = ns(engine[name], "real_time")
            out.append("| %s | %s | %s | %.5f |" % (label, fmt_time(t), fmt_time(audio_ns), t / audio_ns))
    out.append("")
    out.append("### FFT (PFFFT real forward, ordered) against the nominal 2.5 N log2 N flops (CPU time)")
    out.append("")
    out.append("| N | Time | Nominal GFLOP/s | Baseline: multiply-add loop GFLOP/s | Ratio |")
    out.append("|---|---|---|---|---|")
    for n in (640, 1920):
        f, b = front.get("BM_PffftRealForward/%d" % n), front.get("BM_FloatPolynomialLoop/%d" % n)
        if f and b:
            out.append("| %d | %s | %.2f | %.2f | %.2f |" % (n, fmt_time(ns(f, "cpu_time")), f["flops"] / 1e9,
                                                       b["flops"] / 1e9, f["flops"] / b["flops"]))
    out.append("")
    out.append("### Memory: resident set growth per engine over 100 engines")
    out.append("")
    m, mb = engine.get("BM_ResidentMemory100Engines/iterations:1"), engine.get("BM_ResidentMemory100BareInterpreters/iterations:1")
    if m and mb:
        out.append("| Figure | KiB | Baseline | KiB | Ratio |")
        out.append("|---|---|---|---|---|")
        out.append("| engine (zqAudio_Init, 16 kHz / 40 ms) | %.0f | bare TFLite interpreter with its own copy of the model bytes | %.0f | %.2f |" % (
            m["KiB_per_engine"], mb["KiB_per_engine"], m["KiB_per_engine"] / mb["KiB_per_engine"]))
    out.append("")
    out.append("### Goals")
    out.append("")
    out.append("| Goal | Target | Measured (CPU time) | Met |")
    out.append("|---|---|---|---|")
    goals = (
        ("quiet frame without analysis vs plain sum of squares, 16 kHz / 40 ms", "<= 1.5x",
         "BM_ProcessQuietFrame/16000", "BM_FrameBaselineSumOfSquares/16000", 1.5, None),
        ("moderate frame without analysis vs plain sum of squares, 16 kHz / 40 ms", "<= 1.5x",
         "BM_ProcessModerateFrame/16000", "BM_FrameBaselineSumOfSquares/16000", 1.5, None),
        ("features of one analysis (96 blocks), 16 kHz, one core", "<= 150 us",
         "BM_AnalysisFeatures/16000", None, None, 150e3),
        ("one analysis (features and network), 16 kHz, one core", "<= 2 ms",
         "BM_AnalysisFrame/16000", None, None, 2e6))
    for label, target, name, base, max_ratio, max_ns in goals:
        if name not in engine or (base and base not in engine):
            continue
        t = ns(engine[name], "cpu_time")
        if base:
            value = t / ns(engine[base], "cpu_time")
            out.append("| %s | %s | %.2fx | %s |" % (label, target, value, "yes" if value <= max_ratio else "**no**"))
        else:
            out.append("| %s | %s | %s | %s |" % (label, target, fmt_time(t), "yes" if t <= max_ns else "**no**"))
    out.append("")
    out.append("### Throughput, worst case (an analysis every 25 frames), 16 kHz / 40 ms")
    out.append("")
    out.append("| Engines | Threads | Streams in real time per core | Baseline: 1 engine on 1 thread | Ratio |")
    out.append("|---|---|---|---|---|")
    base = engine.get("BM_Throughput/engines:1/threads:1/manual_time")
    for e, t in ((1, 1), (2, 1), (4, 1), (2, 2), (4, 2)):
        b = engine.get("BM_Throughput/engines:%d/threads:%d/manual_time" % (e, t))
        if b and base:
            out.append("| %d | %d | %.0f | %.0f | %.2f |" % (e, t, b["rt_streams_per_core"], base["rt_streams_per_core"],
                                                      b["rt_streams_per_core"] / base["rt_streams_per_core"]))
    print("\n".join(out))


if __name__ == "__main__":
    main()
