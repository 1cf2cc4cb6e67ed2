/*
 * zq_events: turns the engine's per-frame results into incidents a person can
 * act on, and reads what a model container says about itself. One library,
 * used by zq-detect, the GStreamer element, the Python package and C hosts (through
 * libzq_events.so.1, which exports only the zqEvents_* functions below).
 *
 * Conventions of this interface:
 * - Plain C: opaque handles, fixed-size records, caller-owned buffers. No
 *   function keeps a pointer it was given beyond the call, except where a
 *   contract says otherwise. No exception or signal crosses it.
 * - Functions return ZQ_EVENTS_OK (0) on success. ZQ_EVENTS_INVALID_ARGUMENT
 *   (3) means a required pointer was null or a value out of range; nothing
 *   was changed. ZQ_EVENTS_ERROR (1) means the work failed; the reason is
 *   written, NUL-terminated and truncated to fit, into the caller's error
 *   buffer (p_error with error_size bytes) when one is given.
 * - A handle may be used from one thread at a time; different handles are
 *   independent.
 *
 * Incidents. The engine reports loud frames while it counts down towards an
 * analysis, and one analysis per counted second: the analysed second starts
 * with the frame that triggered the countdown, 24 frames before the analysis
 * frame. Every loud frame therefore falls inside the window of the analysis
 * that follows it. When that analysis reports a class, the window (with its
 * loud frames) becomes part of a `classified` incident of that class;
 * otherwise the loud frames become part of a `loud` incident. Intervals of
 * the same kind and class whose distance is at most the merge gap form one
 * incident. So one sound gives one incident, with its start, end, duration,
 * peak confidence, peak level and number of analyses.
 */
#ifndef ZQ_EVENTS_H_
#define ZQ_EVENTS_H_

#include <stdint.h>

#include "zq_audio_analytics.h"

#if defined(_WIN32)
#  if defined(ZQ_EVENTS_BUILDING)
#    define ZQ_EVENTS_API __declspec(dllexport)
#  else
#    define ZQ_EVENTS_API __declspec(dllimport)
#  endif
#else
#  define ZQ_EVENTS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQ_EVENTS_OK = 0,
  ZQ_EVENTS_ERROR = 1,             /* failed; the error buffer says why */
  ZQ_EVENTS_ABSENT = 2,            /* the container has no such stream; defaults were written */
  ZQ_EVENTS_INVALID_ARGUMENT = 3   /* null pointer or value out of range; nothing changed */
};

/* Names: index 0 is the background, 1 to 7 the classes the engine reports. */
#define ZQ_EVENTS_CLASS_COUNT 7
#define ZQ_EVENTS_LABEL_COUNT 8
/* Bytes of one label including its NUL; longer labels are refused. */
#define ZQ_EVENTS_LABEL_SIZE 64
/* Level given to digital silence (RMS 0). Below any non-silent frame of up
 * to one second: one sample of +-1 among 48000 zeros is -137 dBFS. */
#define ZQ_EVENTS_SILENCE_DBFS (-150.0f)
/* Merge gap used when the configuration gives a negative one, in seconds.
 * Long enough to join the beats of an alarm pattern or a dog's barks, short
 * enough to keep sounds a few seconds apart separate. */
#define ZQ_EVENTS_DEFAULT_MERGE_GAP 1.0
/* Longest merge gap a host accepts from a person, in seconds (one hour):
 * longer ones would hold an incident open, unreported, for longer than
 * anyone waits for it. */
#define ZQ_EVENTS_MAX_MERGE_GAP 3600.0
/* A convenient size for the output arrays of zqEvents_MergerPush and
 * zqEvents_MergerFlush: one frame rarely completes more incidents than this.
 * Any capacity of at least 1 works; what does not fit waits in the merger. */
#define ZQ_EVENTS_OUTPUT_CAPACITY 16
/* The highest frame index zqEvents_MergerPush accepts: 2^53 - 1, so that
 * every frame time is exact in a double and no frame arithmetic can
 * overflow. At 1 ms per frame it is more than 285 000 years of audio. */
#define ZQ_EVENTS_MAX_FRAME_INDEX INT64_C(9007199254740991)

typedef struct zqEventsLabels {
  char names[ZQ_EVENTS_LABEL_COUNT][ZQ_EVENTS_LABEL_SIZE]; /* UTF-8, NUL-terminated */
} zqEventsLabels;

enum {
  ZQ_EVENTS_KIND_LOUD = 1,        /* loud frames that no analysis classified */
  ZQ_EVENTS_KIND_CLASSIFIED = 2   /* analyses of one class */
};

enum {
  ZQ_EVENTS_STATE_OPENED = 1,     /* the incident began; its end is not known yet */
  ZQ_EVENTS_STATE_ENDED = 2       /* the incident is complete */
};

/* Flags of an incident. */
#define ZQ_EVENTS_FLAG_END_OF_INPUT 1 /* an analysis in it ran on quiet frames added after the input ended */
#define ZQ_EVENTS_FLAG_BREAK 2        /* ended by zqEvents_SessionBreak (a flush, gap or reconnect), not by quiet */

/* Frame flags of zqEvents_MergerPush (and of zqEventsFrame). */
#define ZQ_EVENTS_FRAME_PADDING 1     /* a quiet frame added after the input ended */
#define ZQ_EVENTS_FRAME_FAILED 2      /* zqEventsFrame only: the engine failed on the frame */

typedef struct zqEventsIncident {
  int64_t id;             /* 1, 2, ... in order of opening; an OPENED and its ENDED record share it */
  int64_t startFrame;     /* first frame of the incident (0-based stream frame index) */
  int64_t endFrame;       /* one past its last frame that was not padding */
  double start;           /* seconds from the start of the stream */
  double end;             /* seconds; never past the end of the last frame that was not padding */
  double duration;        /* end - start */
  int32_t kind;           /* ZQ_EVENTS_KIND_* */
  int32_t classIndex;     /* 1 to 7 for classified incidents, 0 for loud ones */
  char label[ZQ_EVENTS_LABEL_SIZE]; /* the class's label; empty for loud incidents */
  float peakConfidence;   /* highest probability among its analyses; 0 for loud incidents */
  float peakDbfs;         /* loudest frame RMS in it, in dBFS */
  int32_t analyses;       /* analyses that contributed to it */
  int32_t loudFrames;     /* frames in it that the engine reported loud */
  int32_t state;          /* ZQ_EVENTS_STATE_* */
  int32_t flags;          /* ZQ_EVENTS_FLAG_* */
} zqEventsIncident;

typedef struct zqEventsMergerConfig {
  int32_t sampleRate;     /* Hz, > 0 */
  int32_t frameSamples;   /* samples per frame, > 0 */
  double mergeGap;        /* seconds; < 0 selects ZQ_EVENTS_DEFAULT_MERGE_GAP; NaN is refused */
  int32_t reportOpened;   /* non-zero: also return an OPENED record when an incident begins */
  const zqEventsLabels *labels; /* copied at creation; null: zqEvents_DefaultLabels */
} zqEventsMergerConfig;

typedef struct zqEventsMerger zqEventsMerger;

/* Creates a merger for one stream. Returns null when p_config is null or
 * holds a value out of range, or when memory runs out. Release it with
 * zqEvents_MergerRelease. */
ZQ_EVENTS_API zqEventsMerger *zqEvents_MergerCreate(const zqEventsMergerConfig *p_config);

/* Hands the merger the engine's result for one frame. frame_index counts the
 * stream's frames from 0 and lies in [0, ZQ_EVENTS_MAX_FRAME_INDEX]; each
 * call must give the next index (the first call may start anywhere in that
 * range), else ZQ_EVENTS_INVALID_ARGUMENT and nothing changes. A stream
 * that reaches ZQ_EVENTS_MAX_FRAME_INDEX must be flushed before more frames
 * are taken. frame_rms is the
 * frame's RMS in sample units (full scale 32768). frame_flags is 0 or
 * ZQ_EVENTS_FRAME_PADDING. Writes up to capacity (>= 1) incidents to p_out
 * and their number to *p_count: first those still waiting from earlier
 * calls, then those this frame completed (and, with reportOpened, began),
 * oldest start first. An incident is complete once no later frame can extend
 * it: at most the merge gap plus one second after its last frame. */
ZQ_EVENTS_API int32_t zqEvents_MergerPush(zqEventsMerger *p_merger, int64_t frame_index,
                                          const zqAudioResult *p_result, float frame_rms, int32_t frame_flags,
                                          zqEventsIncident *p_out, int32_t capacity, int32_t *p_count);

/* Ends the stream: loud frames still waiting for their analysis become loud
 * incidents, and every open incident is completed; up to capacity (>= 1) of
 * them are written to p_out as by zqEvents_MergerPush. Call it again until
 * *p_count is 0 to collect the rest. The merger may then take a new stream
 * from any frame index. */
ZQ_EVENTS_API int32_t zqEvents_MergerFlush(zqEventsMerger *p_merger, zqEventsIncident *p_out, int32_t capacity,
                                           int32_t *p_count);

/* Destroys the merger; null is allowed. */
ZQ_EVENTS_API void zqEvents_MergerRelease(zqEventsMerger *p_merger);

/* RMS in sample units (full scale 32768) to dBFS: 20 log10(rms / 32768);
 * RMS 0, negative or NaN gives ZQ_EVENTS_SILENCE_DBFS, as does anything
 * quieter. */
ZQ_EVENTS_API float zqEvents_RmsToDbfs(float rms);

/* dBFS back to RMS in sample units (for the engine's margins, which are in
 * sample units). */
ZQ_EVENTS_API float zqEvents_DbfsToRms(float dbfs);

/* Fills *p_labels with the names used when a container has no "labels"
 * stream: "background", "class_1" ... "class_7". */
ZQ_EVENTS_API int32_t zqEvents_DefaultLabels(zqEventsLabels *p_labels);

/* Parses a threshold setting as a person writes it:
 * - one value for all seven classes ("0.5");
 * - seven comma-separated values for classes 1 to 7;
 * - comma-separated label=value or index=value pairs ("siren=0.5, 4=0.9").
 * Spaces around items are allowed; labels are matched without regard to
 * case. p_thresholds (7 values) is read and updated in place: classes that
 * pairs do not name keep their value. Refused, with the reason in p_error:
 * values outside [0, 1] or not numbers, the background label, unknown labels
 * or indices (the message lists the valid labels), a class named twice, an
 * empty list. When a value below 0.5 is set, p_note (if given) receives a
 * sentence saying that several classes can then pass and the lowest class
 * index above its threshold wins; else it receives "". p_labels null: the
 * default labels. On any failure p_thresholds is unchanged. */
ZQ_EVENTS_API int32_t zqEvents_ParseThresholds(const char *p_text, const zqEventsLabels *p_labels,
                                               float *p_thresholds, char *p_note, int32_t note_size,
                                               char *p_error, int32_t error_size);

/* Applies thresholds given entry by entry, as a host reads a mapping of
 * label to value (zq-watch's YAML): p_names[i] names a class by its whole
 * label (matched without regard to case; ',', '=' and spaces are part of
 * it) or its index "1" to "7", and p_values[i] is its threshold. The
 * entries (count >= 0) are applied in order over p_thresholds (7 values,
 * read and updated in place); classes no entry names keep their value.
 * Refused, with the reason in p_error in zqEvents_ParseThresholds's words:
 * an unknown label or index (the message lists the valid labels), the
 * background, a class named twice, a value outside [0, 1] or NaN. The
 * index of the first entry refused goes to *p_refused (may be null; -1
 * when no entry is at fault), so a host can point at where it was written.
 * p_note and p_labels as for zqEvents_ParseThresholds. On any failure
 * p_thresholds is unchanged. ZQ_EVENTS_INVALID_ARGUMENT (nothing changed)
 * when p_thresholds is null, count < 0, or count > 0 with p_names,
 * p_values or a name null. */
ZQ_EVENTS_API int32_t zqEvents_ApplyThresholdEntries(const char *const *p_names, const double *p_values,
                                                     int32_t count, const zqEventsLabels *p_labels,
                                                     float *p_thresholds, int32_t *p_refused, char *p_note,
                                                     int32_t note_size, char *p_error, int32_t error_size);

/* The optional streams of the model container <model_folder>/zq_audio.bin
 * (model_folder null: the folder "../share" beside the library file that
 * holds this code). Each function reads the container anew, returns
 * ZQ_EVENTS_OK with the values read, ZQ_EVENTS_ABSENT when the stream is not
 * there, and ZQ_EVENTS_ERROR when the container cannot be read or the stream
 * breaks its rule; in the last two cases the defaults are written and the
 * error text names the container or the stream.
 *
 * The rule for hosts: ZQ_EVENTS_ABSENT means "use the defaults";
 * ZQ_EVENTS_ERROR means the model is broken, and the host refuses it with
 * the error text rather than going on with defaults (wrong names or
 * thresholds would be reported as if they were the model's). zq-detect, the
 * GStreamer element and the Python package all follow it, and
 * `zq-container pack` refuses to write such a stream.
 *
 * "labels": a JSON array of eight distinct names (background, then classes 1
 * to 7; distinct without regard to ASCII case), each valid UTF-8 of 1 to
 * ZQ_EVENTS_LABEL_SIZE - 1 bytes, without control characters, '=' or ',',
 * without a space at either end and not made of digits alone, so that every
 * name can be used in zqEvents_ParseThresholds. Default:
 * zqEvents_DefaultLabels. */
ZQ_EVENTS_API int32_t zqEvents_ReadLabels(const char *p_model_folder, zqEventsLabels *p_labels, char *p_error,
                                          int32_t error_size);

/* "model_info": a JSON object with the integers "sample_rate" (Hz) and
 * "frame_ms", the configuration the network was trained for, e.g.
 * {"sample_rate": 16000, "frame_ms": 40}; other members are ignored.
 * Defaults: 16000 and 40. */
ZQ_EVENTS_API int32_t zqEvents_ReadModelInfo(const char *p_model_folder, int32_t *p_sample_rate,
                                             int32_t *p_frame_ms, char *p_error, int32_t error_size);

/* "thresholds": a JSON array of seven numbers in [0, 1], the thresholds
 * recommended for classes 1 to 7. Default: the engine's 0.99 for each. */
ZQ_EVENTS_API int32_t zqEvents_ReadRecommendedThresholds(const char *p_model_folder, float *p_thresholds,
                                                         char *p_error, int32_t error_size);

/* The RMS of one frame of count 16-bit samples (count >= 1), in sample
 * units, exactly as the engine's level meter measures it (the value behind
 * its trigger and loud margins). 0 for a null pointer or count < 1. */
ZQ_EVENTS_API float zqEvents_FrameRms(const int16_t *p_samples, int32_t count);

/* Frames per noise-floor block of the engine: its floor is the median frame
 * RMS of each block of this many frames, counted from a stream's first. */
#define ZQ_EVENTS_NOISE_FLOOR_FRAMES 1500

/* ZQ_EVENTS_NOISE_FLOOR_FRAMES, and the frames of one analysed window (the
 * engine's ring of kFrameRingSize frames, 25), as the loaded library's
 * engine has them: for hosts that cannot read this header (Python through
 * ctypes), which plan pieces of a recording by these numbers. */
ZQ_EVENTS_API int32_t zqEvents_NoiseFloorFrames(void);
ZQ_EVENTS_API int32_t zqEvents_WindowFrames(void);

/* Follows the engine's noise floor over a stream to tell which frames could
 * start a countdown (RMS above the floor by more than the engine's trigger
 * margin), with the engine's own level code: a host that cuts a recording
 * into pieces finds from it where the engine is provably idle. The stream
 * must begin at a block boundary of the run it follows (a multiple of
 * ZQ_EVENTS_NOISE_FLOOR_FRAMES frames from its start); the answers are
 * exact from the tracker's second block on (from the first when the
 * tracker starts at the run's first frame). */
typedef struct zqEventsTriggerTracker zqEventsTriggerTracker;

/* A tracker for frames of frame_samples (>= 1) samples; null when
 * frame_samples < 1 or memory runs out. Release it with
 * zqEvents_TriggerTrackerRelease. */
ZQ_EVENTS_API zqEventsTriggerTracker *zqEvents_TriggerTrackerCreate(int32_t frame_samples);

/* Takes the next frames (frames >= 0 whole frames, p_samples holding
 * frames * frame_samples samples) and writes, per frame, p_capable[k] = 1
 * when it could start a countdown, else 0, and p_rms[k] its RMS (p_rms may
 * be null). ZQ_EVENTS_INVALID_ARGUMENT (nothing taken) when a pointer is
 * null (p_samples and p_capable may be null when frames is 0) or frames < 0. */
ZQ_EVENTS_API int32_t zqEvents_TriggerTrackerPush(zqEventsTriggerTracker *p_tracker, const int16_t *p_samples,
                                                  int32_t frames, uint8_t *p_capable, float *p_rms);

/* Destroys the tracker; null is allowed. */
ZQ_EVENTS_API void zqEvents_TriggerTrackerRelease(zqEventsTriggerTracker *p_tracker);

/* 1 when zqAudio_Init accepts this sample rate with this frame length (see
 * "Supported configurations" in zq_audio_analytics.h), else 0. Lets a host
 * explain a refusal by listing the supported set. */
ZQ_EVENTS_API int32_t zqEvents_IsSupportedConfiguration(int32_t sample_rate, int32_t frame_ms);

/* Most quiet frames zqEvents_SettleEngine gives the engine: the frame that
 * triggers a countdown is its first of kFrameRingSize (25), so at most 24
 * are still to come when a stream ends. */
#define ZQ_EVENTS_SETTLE_FRAMES (kFrameRingSize - 1)

/* Completes a countdown a stream left open, so that it cannot reach into the
 * next stream. A host that ends a stream without the end-of-input padding
 * (a flush, a seek, a new stream, a reconnect, a gap in the timestamps)
 * calls it before the next stream's first frame: otherwise that stream's
 * frames complete the countdown, and its analysis, of audio from before
 * them, would be reported as the new stream's.
 *
 * p_engine is an engine from zqAudio_Init, not yet released. Gives it quiet
 * frames (exact zeros; the engine's frame size does not need to be passed,
 * whatever it is the zeros cover it) until one carries an analysis (result level > 0) or
 * fails (the engine then drops the analysis in progress), and at most
 * ZQ_EVENTS_SETTLE_FRAMES. Their results, the analysis included, are
 * dropped: nothing is reported for them. *p_frames (p_frames may be null)
 * receives the number of frames given. Quiet frames never start a
 * countdown, so none is open afterwards.
 *
 * The engine's interface does not tell whether a countdown is open, and a
 * trigger (750 above the noise floor) shows in no result unless the frame
 * is also loud: with no countdown open, all ZQ_EVENTS_SETTLE_FRAMES quiet
 * frames are given and enter the engine's noise-floor median. Hosts
 * therefore call it only when frames went in since their last end of input
 * (the end-of-input padding completes any countdown itself).
 *
 * Returns ZQ_EVENTS_OK, or ZQ_EVENTS_INVALID_ARGUMENT (nothing given or
 * written) when p_engine is null. As for a stream, no other call on the same
 * engine may run between its frames: the caller keeps other threads off the
 * engine until it returns. */
ZQ_EVENTS_API int32_t zqEvents_SettleEngine(zqAudioEngine *p_engine, int32_t *p_frames);

/* ------------------------------------------------------------------------
 * Settings: what a person sets on every host, declared once. The CLI
 * options, the element's properties, zq-watch's YAML and Python's
 * arguments take their defaults and limits from this table, so a value one
 * host refuses every host refuses. Entries: "merge_gap" (seconds),
 * "threshold" (a class's probability threshold; the engine's default).
 * ------------------------------------------------------------------------ */

typedef struct zqEventsSetting {
  const char *name;      /* snake_case, as in zq-watch's YAML and Python */
  double defaultValue;
  double minimum;        /* inclusive */
  double maximum;        /* inclusive */
  const char *unit;      /* "s", or "" for none */
  const char *help;      /* one line for usage texts and docs */
} zqEventsSetting;

/* Number of entries in the table. */
ZQ_EVENTS_API int32_t zqEvents_SettingCount(void);

/* Entry index (0 to zqEvents_SettingCount() - 1), or null. The table is
 * constant: its pointers stay valid while the library is loaded. */
ZQ_EVENTS_API const zqEventsSetting *zqEvents_SettingAt(int32_t index);

/* The entry called p_name, or null. */
ZQ_EVENTS_API const zqEventsSetting *zqEvents_FindSetting(const char *p_name);

/* ------------------------------------------------------------------------
 * Records: the incident and summary records as the JSON lines zq-detect
 * prints (RapidJSON; strings made valid UTF-8; numbers rounded: times to the
 * millisecond, dBFS to 0.01, confidences to 1e-6; NaN or infinity as null).
 * Each writes the line without a newline, NUL-terminated and cut to fit,
 * into p_out (out_size bytes; p_out may be null when out_size is 0) and
 * returns its full length in bytes (a larger buffer is needed when it is
 * out_size or more), or -1 when a required pointer is null.
 * ------------------------------------------------------------------------ */

/* {"record":"incident","file":...,"id","start","end","duration","kind",
 * "class","label","peak_confidence","peak_dbfs","analyses","loud_frames",
 * "state","end_of_input"}, then p_extra's members as strings in their
 * order: p_extra (may be null) holds key, value, key, value, ..., NULL. */
ZQ_EVENTS_API int32_t zqEvents_IncidentJson(const char *p_file, const zqEventsIncident *p_incident,
                                            const char *const *p_extra, char *p_out, int32_t out_size);

/* What one input's summary record holds. */
typedef struct zqEventsSummary {
  const char *file;
  double duration;              /* seconds of input */
  int64_t frames;
  int64_t analyses;
  int64_t failedFrames;
  int64_t loudIncidents;
  int64_t classifiedIncidents;
  int32_t endOfInputAnalysis;   /* non-zero: the last analysis ran on padding */
  int32_t labelCount;           /* entries of labels and labelCounts */
  const char *const *labels;    /* classified incidents per label ("by_label"; written sorted by label) */
  const int64_t *labelCounts;
} zqEventsSummary;

/* {"record":"summary","file":...,"duration","frames","analyses",
 * "end_of_input_analysis","failed_frames","incidents","loud","classified",
 * "by_label":{label: count}}. */
ZQ_EVENTS_API int32_t zqEvents_SummaryJson(const zqEventsSummary *p_summary, char *p_out, int32_t out_size);

/* ------------------------------------------------------------------------
 * Session: one analysed stream, the routine every host runs. It makes the
 * engine from a model folder (or analyses with one the host made), resolves
 * the thresholds (the engine's 0.99, then the model's recommended ones, then
 * the host's), cuts the samples it is given into frames, runs each through
 * the engine and the incident merger, and ends the input as every host
 * does: a last partial frame is completed with silence, then quiet frames
 * marked as padding (at most ZQ_EVENTS_SETTLE_FRAMES) complete a countdown
 * the end cut short, so its analysis is reported (the incident carries
 * ZQ_EVENTS_FLAG_END_OF_INPUT). A break (a flush, a gap in the timestamps,
 * a reconnect) ends the open incidents without padding (they carry
 * ZQ_EVENTS_FLAG_BREAK) and settles the engine, so that no analysis of the
 * next stream covers audio from before the break. Hosts keep only their
 * own input and output.
 * ------------------------------------------------------------------------ */

/* One frame the session analysed, as its frame callback sees it. */
typedef struct zqEventsFrame {
  int64_t index;            /* the frame's index in the session's stream (see zqEvents_SessionSeek) */
  const int16_t *samples;   /* its frameSamples samples; valid during the callback only */
  int32_t frameSamples;
  zqAudioResult result;     /* what zqAudio_Process wrote (on failure: what it wrote before failing) */
  int32_t code;             /* zqAudio_Process's return code */
  float rms;                /* frame RMS in sample units, as the engine measures it */
  float dbfs;               /* zqEvents_RmsToDbfs(rms) */
  int32_t flags;            /* ZQ_EVENTS_FRAME_PADDING, ZQ_EVENTS_FRAME_FAILED */
  int32_t incidentCount;    /* incidents the merger completed (or opened) with this frame */
  const zqEventsIncident *incidents; /* them, oldest start first; valid during the callback only */
} zqEventsFrame;

/* Called once per frame, after the engine and the merger took it, on the
 * thread that called the session. It must return normally (no exception,
 * no longjmp) and must not call the session. */
typedef void (*zqEventsFrameCallback)(void *p_user, const zqEventsFrame *p_frame);

/* Where the thresholds in use come from. */
enum {
  ZQ_EVENTS_THRESHOLDS_ENGINE_DEFAULT = 0, /* the engine's 0.99: the model recommends none */
  ZQ_EVENTS_THRESHOLDS_MODEL = 1,          /* the model's recommended thresholds stream */
  ZQ_EVENTS_THRESHOLDS_HOST = 2            /* values or text the host gave */
};

/* What zqEvents_SessionCreate refused; the error text gives the reason. */
enum {
  ZQ_EVENTS_PROBLEM_NONE = 0,
  ZQ_EVENTS_PROBLEM_CONFIGURATION = 1, /* a rate / frame length the engine does not analyse, or a bad field */
  ZQ_EVENTS_PROBLEM_MODEL = 2,         /* the engine could not load the model */
  ZQ_EVENTS_PROBLEM_LABELS = 3,        /* the container's labels stream breaks its rule */
  ZQ_EVENTS_PROBLEM_MODEL_INFO = 4,    /* its model_info stream breaks its rule */
  ZQ_EVENTS_PROBLEM_THRESHOLDS = 5,    /* its thresholds stream breaks its rule */
  ZQ_EVENTS_PROBLEM_SETTINGS = 6,      /* the host's thresholds text or merge gap was refused */
  ZQ_EVENTS_PROBLEM_MEMORY = 7
};

typedef struct zqEventsSessionConfig {
  int32_t sampleRate;          /* Hz; with frameMs, a configuration zqEvents_IsSupportedConfiguration accepts */
  int32_t frameMs;
  const char *modelFolder;     /* folder of zq_audio.bin; null: the engine's default ("../share" beside it) */
  zqAudioEngine *engine;       /* null: the session loads the engine from modelFolder and owns it. Else the
                                * host's engine (made for sampleRate and frameMs), borrowed: its thresholds
                                * stay as they are unless the host sets them, and it is never released. It
                                * must be settled (no countdown open) and used by nothing else meanwhile. */
  const zqEventsLabels *labels; /* null: read from modelFolder's container; else copied */
  const float *thresholds;     /* 7 values for classes 1 to 7; null: the model's recommended thresholds
                                * (0.99 when it has none). Ignored with a borrowed engine. */
  const char *thresholdsText;  /* null or "": none; else applied over them as zqEvents_ParseThresholds reads it */
  double mergeGap;             /* seconds, at most ZQ_EVENTS_MAX_MERGE_GAP; < 0: ZQ_EVENTS_DEFAULT_MERGE_GAP */
  int32_t reportOpened;        /* non-zero: also hand out an OPENED record when an incident begins */
  int32_t incidentsWithFrames; /* non-zero: what a frame completes goes to the frame callback only (in
                                * zqEventsFrame), so a host can write it between that frame's own
                                * records; the calls then hand out only what the final flush of an end of
                                * input or a break completes */
  zqEventsFrameCallback onFrame; /* may be null */
  void *user;                  /* passed to onFrame */
} zqEventsSessionConfig;

typedef struct zqEventsSession zqEventsSession;

/* Counts since the session was created. */
typedef struct zqEventsSessionStats {
  int64_t frames;              /* frames analysed that were not padding */
  int64_t paddingFrames;       /* quiet frames added at ends of input */
  int64_t analyses;            /* frames that carried an analysis (level > 0) */
  int64_t failedFrames;        /* frames the engine failed on */
  int64_t firstFailedFrame;    /* index of the first of them; -1 when none */
  int32_t endOfInputAnalysis;  /* 1 when an analysis ran on padding */
  int32_t reserved;
} zqEventsSessionStats;

/* Creates a session. Returns null, with *p_problem (may be null) set to a
 * ZQ_EVENTS_PROBLEM_* and the reason in p_error, when the configuration is
 * not analysed, the model cannot be loaded, an optional stream of its
 * container breaks its rule (the rule for hosts in zqEvents_ReadLabels:
 * a broken model is refused, never run on defaults), the thresholds text is
 * refused, or the merge gap is NaN or above ZQ_EVENTS_MAX_MERGE_GAP.
 * config is read during the call only. */
ZQ_EVENTS_API zqEventsSession *zqEvents_SessionCreate(const zqEventsSessionConfig *p_config, int32_t *p_problem,
                                                      char *p_error, int32_t error_size);

/* Analyses count samples (count >= 0; p_samples may be null when count is
 * 0): every whole frame they complete, with any samples held from the last
 * call in front; the rest is held for the next call. Writes up to capacity
 * (>= 1) incidents to p_out and their number to *p_count, as
 * zqEvents_MergerPush does; what does not fit waits for the next call. A
 * frame the engine fails on is counted (zqEvents_SessionStats) and shown to
 * the frame callback; the session goes on. ZQ_EVENTS_INVALID_ARGUMENT when
 * a pointer is null or the stream's frame index would pass
 * ZQ_EVENTS_MAX_FRAME_INDEX (nothing analysed). */
ZQ_EVENTS_API int32_t zqEvents_SessionPush(zqEventsSession *p_session, const int16_t *p_samples, int32_t count,
                                           zqEventsIncident *p_out, int32_t capacity, int32_t *p_count);

/* Ends the input: a held partial frame is completed with silence and
 * analysed; then, when frames went in since the last end of input or
 * break, quiet frames marked as padding follow until one carries an
 * analysis or fails, at most ZQ_EVENTS_SETTLE_FRAMES; then every incident
 * is completed. Writes up to capacity of them; call again (it then only
 * hands out what waits) until *p_count is 0. The next samples start a new
 * stream, whose frames continue the index. */
ZQ_EVENTS_API int32_t zqEvents_SessionEndInput(zqEventsSession *p_session, zqEventsIncident *p_out,
                                               int32_t capacity, int32_t *p_count);

/* Ends the stream without padding (a flush, a gap, a reconnect): the held
 * partial frame is dropped, open incidents are completed and flagged
 * ZQ_EVENTS_FLAG_BREAK, and the engine is settled (zqEvents_SettleEngine)
 * when frames went in since the last end of input or break. Handed out as
 * by zqEvents_SessionEndInput. */
ZQ_EVENTS_API int32_t zqEvents_SessionBreak(zqEventsSession *p_session, zqEventsIncident *p_out, int32_t capacity,
                                            int32_t *p_count);

/* The next frame gets index next_index (0 to ZQ_EVENTS_MAX_FRAME_INDEX),
 * e.g. a camera's timeline after a gap. Only between streams (after
 * creation, zqEvents_SessionEndInput or zqEvents_SessionBreak, with no
 * samples held); else ZQ_EVENTS_INVALID_ARGUMENT and nothing changes. */
ZQ_EVENTS_API int32_t zqEvents_SessionSeek(zqEventsSession *p_session, int64_t next_index);

/* The index the next frame gets. -1 for a null session. */
ZQ_EVENTS_API int64_t zqEvents_SessionNextIndex(const zqEventsSession *p_session);

/* 1 while the current stream holds frames or samples (an end of input or a
 * break has something to end), else 0. */
ZQ_EVENTS_API int32_t zqEvents_SessionStreamOpen(const zqEventsSession *p_session);

/* Samples per frame (sampleRate / 1000 * frameMs); 0 for a null session. */
ZQ_EVENTS_API int32_t zqEvents_SessionFrameSamples(const zqEventsSession *p_session);

/* Replaces the thresholds: values (7, or null for the model's recommended
 * ones) with text (null or "": none) applied over them. On refusal
 * ZQ_EVENTS_ERROR with the reason in p_error, and the thresholds in use
 * stay. p_note receives zqEvents_ParseThresholds's note ("" when none). */
ZQ_EVENTS_API int32_t zqEvents_SessionSetThresholds(zqEventsSession *p_session, const float *p_values,
                                                    const char *p_text, char *p_note, int32_t note_size,
                                                    char *p_error, int32_t error_size);

/* The thresholds in use (7 values) and, when p_origin is given, where they
 * come from (ZQ_EVENTS_THRESHOLDS_*). */
ZQ_EVENTS_API int32_t zqEvents_SessionThresholds(const zqEventsSession *p_session, float *p_values,
                                                 int32_t *p_origin);

/* The labels the session reports incidents with. */
ZQ_EVENTS_API int32_t zqEvents_SessionLabels(const zqEventsSession *p_session, zqEventsLabels *p_labels);

ZQ_EVENTS_API int32_t zqEvents_SessionStats(const zqEventsSession *p_session, zqEventsSessionStats *p_stats);

/* Destroys the session (and the engine it loaded; a borrowed engine stays,
 * possibly with a countdown open: settle it before its next stream). Null
 * is allowed. */
ZQ_EVENTS_API void zqEvents_SessionRelease(zqEventsSession *p_session);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_EVENTS_H_ */
