/*
 * Runs zq-detect end to end. runDetect parses the options, and prepare() settles the sample rate,
 * frame length, thresholds and plot paths against the model. Each input then gets its own
 * InputRun, and all of them share one RecordWriter. InputRun::run opens the audio and creates an
 * events session whose frame callback comes back into the object through onFrame. It pushes
 * fixed-size frames until the source is empty, then drains the session's end of input. Each frame
 * goes through frame(), which updates the level trace and the optional score probe, and then
 * through handleFrame(), which writes records and feeds the timeline.
 */
#include "detect_run.h"

#include <zq_audio_analytics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
// Gives the progress bar's terminal check on stderr the same names on Windows and POSIX.
#define ZQ_ISATTY _isatty
#define ZQ_FILENO _fileno
#else
#include <unistd.h>
#define ZQ_ISATTY isatty
#define ZQ_FILENO fileno
#endif

#include "audio_source.h"
#include "engine_support.h"
#include "event_writer.h"
#include "options.h"
#include "output_text.h"
#include "score_probe.h"
#include "timeline_plot.h"
#include "tool_messages.h"
#include "zq_events.h"
#include "zq_model_streams.h"
#include "zq_thresholds.h"

namespace zq_detect {
namespace {

// The stretch of an input a --plot picture shows: the latest hour.
constexpr int64_t kPlotWindowSeconds = 3600;

// Draws a progress bar on a terminal; invisible otherwise.
class ProgressBar {
 public:
  // The bar is drawn only when asked and when total is positive, which also keeps update() from
  // dividing by zero.
  ProgressBar(bool enabled, const std::string &name, int64_t total)
      : m_enabled(enabled && total > 0), m_name(name), m_total(total) {}
  ~ProgressBar() {
    // Blanks the 78 columns the bar line can use and returns the cursor, so later messages start
    // on a clean line; nothing is erased when nothing was drawn.
    if (m_enabled && m_drawn) std::fprintf(stderr, "\r%*s\r", 78, "");
  }
  void update(int64_t done) {
    if (!m_enabled) return;
    // Capped at 100 because done may pass total: run() counts whole frames, including the silence
    // that completes the last one. For example, 750 of 1000 samples gives 75%, which fills 30 of
    // the 40 cells.
    int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / m_total));
    // Redraws only when the whole percent changes, which keeps writes to stderr few.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    m_drawn = true;
    const int width = 40;
    int filled = percent * width / 100;
    // Long names keep their last 21 bytes behind "...", so the name column is at most 24 bytes: a
    // 30-byte path shows as "..." plus its final 21 bytes.
    std::string name = m_name.size() > 24 ? "..." + m_name.substr(m_name.size() - 21) : m_name;
    std::fprintf(stderr, "\r%-24s [%s%s] %3d%%", name.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), percent);
    std::fflush(stderr);
  }

 private:
  bool m_enabled;
  bool m_drawn = false;
  std::string m_name;
  int64_t m_total;
  // Starts at -1 so the first update draws, even at 0%.
  int m_lastPercent = -1;
};

// Everything decided before the first input is opened.
struct RunSetup {
  Options options;
  std::string modelFolder;
  zq_events::ModelDescription model;
  zq_events::Thresholds thresholds{};
  // Fallbacks only; prepare() replaces them with the options or the model's trained configuration.
  int rate = 16000;
  int frameMs = 40;
  std::vector<std::string> plotPaths;  // one per input when --plot is given
};

// One input's run: the events library's session (engine, incident merger,
// end-of-input padding), the optional score probe, the writer and the summary.
class InputRun {
 public:
  InputRun(const RunSetup &setup, const std::string &input, RecordWriter &writer)
      : m_setup(setup), m_o(setup.options), m_input(input), m_writer(writer) {}

  bool run(const std::string &plot_path);

 private:
  static void onFrame(void *p_user, const zqEventsFrame *p_frame);
  // One frame the session analysed: the probe, the level trace, the
  // picture, the frame record, the incidents it completed, the analysis record.
  void frame(const zqEventsFrame &f);
  void handleFrame(const zqEventsFrame &f, float floor, const AnalysisScores &scores);
  void emitIncidents(const zqEventsIncident *p_incidents, int32_t count);

  const RunSetup &m_setup;
  const Options &m_o;
  std::string m_input;
  RecordWriter &m_writer;
  InputSummary m_summary;
  TimelineData m_timeline;
  // Replaced in run() by the session's frame size over the rate; frame times, analysis windows and
  // the timeline all use it.
  double m_frameSeconds = 0.04;
  // Set by run() when a plot path is given; it also makes run() build the score probe so the
  // picture gets probabilities.
  bool m_plot = false;
  // Set up by run() for the frame callback.
  ScoreProbe *m_probe = nullptr;
  // Points at run()'s local LevelTrace, so it is valid only while run() is executing.
  LevelTrace *m_levels = nullptr;
  // Makes the probe-mismatch warning appear once per input.
  bool m_warnedProbe = false;
  bool m_failed = false;            // a frame could not be processed
  int m_paddingSeen = 0;            // padding frames of this input so far
  std::exception_ptr m_stopped;     // what a frame's handling threw: nothing more is handled
};

// Only incidents in the ended state count toward the summary, so an incident reported before it
// ends is not counted then.
void InputRun::emitIncidents(const zqEventsIncident *p_incidents, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const zqEventsIncident &incident = p_incidents[k];
    if (incident.state == ZQ_EVENTS_STATE_ENDED) {
      if (incident.kind == ZQ_EVENTS_KIND_CLASSIFIED) {
        ++m_summary.classifiedIncidents;
        ++m_summary.byLabel[incident.label];
      } else {
        ++m_summary.loudIncidents;
      }
    }
    // In frame mode incidents still reach the summary, but no incident records are written.
    if (!m_o.frames) m_writer.incident(m_input, incident);
  }
}

void InputRun::handleFrame(const zqEventsFrame &f, float floor, const AnalysisScores &scores) {
  const int64_t frame_index = f.index;
  const zqAudioResult &result = f.result;
  const float rms = f.rms;
  const bool padding = (f.flags & ZQ_EVENTS_FRAME_PADDING) != 0;
  const bool failed = (f.flags & ZQ_EVENTS_FRAME_FAILED) != 0;
  // A failed frame is a failed analysis: it is shown where analyses are, as
  // one that heard nothing.
  const bool analysed = result.level > 0 || failed;
  // Only real analyses are counted; a padding frame that completed one marks the summary's last
  // analysis as finished by quiet frames after the end.
  if (result.level > 0) {
    ++m_summary.analyses;
    if (padding) m_summary.endOfInputAnalysis = true;
  }
  // eventType is cast straight to EventKind, so the library's event values and the enum's must
  // agree.
  const EventKind event = result.isEvent ? static_cast<EventKind>(result.eventType) : EventKind::kNone;
  // The label is looked up only for classified events, and the index is clamped to 0..7 before it
  // indexes the model's labels.
  const std::string label = event == EventKind::kClassified
                                ? m_setup.model.labels.value[static_cast<size_t>(std::clamp(result.classIndex, 0, 7))]
                                : std::string();
  // The time is the frame's start: frame 250 with 40 ms frames is at 10.0 s.
  const double time = static_cast<double>(frame_index) * m_frameSeconds;
  // In frame mode a frame is written in three cases: it is a real event (or any real frame with
  // all-frames); an analysis finished on it and it is padding or scores are asked for; or it
  // failed. A padding frame with no analysis and no failure is never written.
  const bool frame_written = m_o.frames && ((!padding && (result.isEvent || m_o.allFrames)) ||
                                            (analysed && (padding || m_o.scores)) || failed);
  // The picture takes only events and analyses here; plain frames reach it through addFrame in
  // frame().
  const bool plotted = m_plot && (result.isEvent || analysed);
  AnalysisScores shown = scores;
  // A failed frame's probe scores are replaced by an empty set marked failed. It is present
  // whenever scores or the picture are in use, so writers show the failure rather than the probe's
  // numbers.
  if (failed) {
    shown = AnalysisScores{};
    shown.present = m_o.scores || m_plot;
    shown.failed = true;
  }
  if (frame_written || plotted) {
    FrameRecord record;
    record.file = m_input;
    record.frameIndex = frame_index;
    record.timeSeconds = time;
    record.event = event;
    record.classIndex = result.classIndex;
    record.label = label;
    record.confidence = result.confidence;
    record.level = result.level;
    record.rms = rms;
    record.noiseFloor = floor;
    record.padding = padding;
    record.failed = failed;
    record.scores = shown;
    // The timeline keeps the scores even without --scores; only the writer's copy drops them when
    // scores were not asked for.
    if (plotted) m_timeline.addEvent(record);
    if (frame_written) {
      if (!m_o.scores) record.scores = AnalysisScores{};
      m_writer.frame(record);
    }
  }
  // Incidents are emitted after the frame record, so they follow the frame that completed them.
  emitIncidents(f.incidents, f.incidentCount);
  // Analysis records are written only outside frame mode, where no frame record carries the
  // analysis.
  if (analysed && m_o.scores && !m_o.frames) {
    AnalysisRecord record;
    record.file = m_input;
    record.frameIndex = frame_index;
    // The window covers the 24 frames before this one plus this frame, clipped to the input. At 40
    // ms, frame 100 (4.0 s) gives 3.04 to 4.04 s, or ends at the duration read so far when that is
    // earlier.
    record.start = std::max(0.0, time - 24 * m_frameSeconds);
    record.end = std::min(time + m_frameSeconds, m_summary.durationSeconds);
    // Class 0 for anything not classified; the CSV and text writers take a class above 0 as
    // classified.
    record.classIndex = event == EventKind::kClassified ? result.classIndex : 0;
    record.label = label;
    record.confidence = result.confidence;
    record.endOfInput = padding;
    record.failed = failed;
    record.scores = shown;
    m_writer.analysis(record);
  }
}

// Static entry point for the session: p_user is the InputRun that run() put in config.user.
void InputRun::onFrame(void *p_user, const zqEventsFrame *p_frame) {
  InputRun &self = *static_cast<InputRun *>(p_user);
  // After one frame's handling has thrown, later callbacks return at once, so the first exception
  // is the one run() reports.
  if (self.m_stopped) return;
  // Nothing may be thrown through the library: kept and rethrown by run().
  try {
    self.frame(*p_frame);
  } catch (...) {
    self.m_stopped = std::current_exception();
  }
}

void InputRun::frame(const zqEventsFrame &f) {
  const bool padding = (f.flags & ZQ_EVENTS_FRAME_PADDING) != 0;
  const bool failed = (f.flags & ZQ_EVENTS_FRAME_FAILED) != 0;
  // Measures this frame before anything reads rms() or noiseFloor() for it.
  m_levels->update(f.samples);
  if (failed) {
    // Told once here and counted in the summary: a broken network fails
    // every analysis.
    if (m_summary.failedFrames == 0) {
      error(m_input + ": frame " + std::to_string(f.index) + " could not be processed (code " +
            std::to_string(f.code) + "): its analysis failed and reports no class (a network whose scores "
            "are NaN or infinite, for one)");
    }
    ++m_summary.failedFrames;
    m_failed = true;
  }
  AnalysisScores scores;
  if (m_probe != nullptr) {
    zqAudioResult probed;
    // The probe analyses the same samples again to get per-class probabilities. Its result is
    // compared with the session's, and the first disagreement is warned about once, naming the
    // frame.
    m_probe->process(f.samples, &probed, &scores);
    if (!m_warnedProbe && (probed.classIndex != f.result.classIndex || probed.level != f.result.level)) {
      warning(m_input + ": the probabilities shown may not match the detections from frame " +
              std::to_string(f.index) + " on");
      m_warnedProbe = true;
    }
  }
  // Padding frames are silence added after the end, so they stay out of the picture's level trace.
  if (!padding && m_plot) m_timeline.addFrame(m_levels->rms(), m_levels->noiseFloor());
  if (padding) {
    ++m_paddingSeen;
    // The picture marks the frames that completed this analysis.
    if (f.result.level > 0 || failed) m_timeline.paddedFrames = m_paddingSeen;
  }
  handleFrame(f, m_levels->noiseFloor(), scores);
}

bool InputRun::run(const std::string &plot_path) {
  // "-" reads raw 16-bit PCM from standard input at the configured rate; any other input is opened
  // as an audio file at that rate.
  const bool from_stdin = m_input == "-";
  const int rate = m_setup.rate;
  std::unique_ptr<SampleSource> source;
  AudioFileInfo info;
  try {
    // One open per input: a pipe or FIFO cannot be read a second time.
    source = from_stdin ? openRawPcm(stdin,
                                     [] {
                                       warning("standard input ended with an odd byte, which cannot form a 16-bit "
                                               "sample; it was ignored");
                                     })
                        : openAudioFile(m_input, rate, &info);
  } catch (const std::exception &e) {
    error(m_input + ": " + e.what());
    return false;
  }
  // info is filled only for files, so standard input never gets the resampling note.
  if (!from_stdin && info.sampleRate != rate) {
    note(m_o.quiet, m_input + ": resampling " + std::to_string(info.sampleRate) + " Hz to " + std::to_string(rate) + " Hz");
  }

  // init is not given to the session; it configures the score probe with the same rate, frame
  // length and model folder.
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = rate;
  init.channels = 1;
  init.frameLengthMs = m_setup.frameMs;
  init.modelFolder = m_setup.modelFolder.c_str();
  zqEventsLabels labels;
  // Zeroed first, so the strncpy below, which copies at most ZQ_EVENTS_LABEL_SIZE - 1 bytes,
  // always leaves each name terminated, and unused names stay empty.
  std::memset(&labels, 0, sizeof labels);
  for (size_t i = 0; i < m_setup.model.labels.value.size(); ++i) {
    std::strncpy(labels.names[i], m_setup.model.labels.value[i].c_str(), ZQ_EVENTS_LABEL_SIZE - 1);
  }
  zqEventsSessionConfig config;
  std::memset(&config, 0, sizeof config);
  config.sampleRate = rate;
  config.frameMs = m_setup.frameMs;
  config.modelFolder = m_setup.modelFolder.c_str();
  config.labels = &labels;
  // Thresholds, labels and the model folder are passed as pointers into setup and into locals of
  // run(), which are still in scope while the session is used.
  config.thresholds = m_setup.thresholds.data();
  config.mergeGap = m_o.mergeGap;
  config.reportOpened = m_o.openEvents;
  config.incidentsWithFrames = 1;
  config.onFrame = &InputRun::onFrame;
  config.user = this;
  int32_t problem = ZQ_EVENTS_PROBLEM_NONE;
  char reason[512] = {0};
  std::unique_ptr<zqEventsSession, decltype(&zqEvents_SessionRelease)> session(
      zqEvents_SessionCreate(&config, &problem, reason, sizeof reason), zqEvents_SessionRelease);
  // A model problem is reported with the container path instead of the input's name, since it does
  // not depend on the input.
  if (!session) {
    if (problem == ZQ_EVENTS_PROBLEM_MODEL) {
      error("the engine could not load the model from " + m_setup.model.containerPath +
            " (missing, unreadable, or a network the engine cannot use; 'zq-container verify' tells which)");
    } else {
      error(m_input + ": " + reason);
    }
    return false;
  }

  m_plot = !plot_path.empty();
  std::unique_ptr<ScoreProbe> probe;
  // The probe is built only when probabilities are shown or plotted; if it cannot be built, the
  // input stops before any frame is pushed.
  if (m_o.scores || m_plot) {
    try {
      probe = std::make_unique<ScoreProbe>(init, m_setup.thresholds.data(), m_setup.model.labels.value);
    } catch (const std::exception &e) {
      error(m_input + ": the model's probabilities cannot be read: " + e.what());
      return false;
    }
  }

  const int frame_size = zqEvents_SessionFrameSamples(session.get());
  // The session decides the frame size; for example, 640 samples at 16000 Hz gives 0.04 s per
  // frame.
  m_frameSeconds = static_cast<double>(frame_size) / rate;
  m_summary.file = m_input;

  std::vector<int16_t> frame(static_cast<size_t>(frame_size));
  LevelTrace levels(frame_size);
  m_probe = probe.get();
  m_levels = &levels;
  m_timeline.title = m_input + " (" + std::to_string(rate) + " Hz, " + std::to_string(m_setup.frameMs) + " ms frames)";
  m_timeline.frameSeconds = m_frameSeconds;
  // The picture keeps the latest hour: a live stream must not grow without bound.
  m_timeline.maxFrames = static_cast<size_t>(kPlotWindowSeconds * rate / frame_size);
  m_timeline.thresholds = m_setup.thresholds;
  m_timeline.labels = m_setup.model.labels.value;
  const int64_t total = source->totalSamples();
  // Drawn only for files longer than five seconds, and only when stderr is a terminal and output
  // is not quiet.
  ProgressBar progress(!m_o.quiet && !from_stdin && ZQ_ISATTY(ZQ_FILENO(stderr)) && total > 5 * rate, m_input, total);

  bool ok = true;
  int64_t samples = 0;
  // The pushes and the end-of-input calls share this output buffer.
  zqEventsIncident out[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  // Frames go through the session one at a time, so that what a frame's
  // handling throws stops the input there.
  auto rethrow = [this] {
    if (m_stopped) std::rethrow_exception(m_stopped);
  };
  try {
    while (true) {
      size_t got = 0;
      try {
        // Reads up to one frame of samples; 0 means the input is over.
        got = source->read(frame.data(), frame.size());
      } catch (const std::exception &e) {
        // A damaged or short file: what was decoded before the fault has
        // been analysed and is reported as such, and the input fails.
        error(m_input + ": " + e.what());
        ok = false;
        break;
      }
      if (got == 0) break;
      samples += static_cast<int64_t>(got);
      // The duration counts only samples that were read, not the silence that completes the last
      // frame or the padding.
      m_summary.durationSeconds = static_cast<double>(samples) / rate;
      // A last, partial frame is completed with silence so no audio is dropped.
      std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), int16_t{0});
      // A push may call onFrame; rethrow() then raises whatever that handling threw before the
      // next frame is read.
      zqEvents_SessionPush(session.get(), frame.data(), frame_size, out, ZQ_EVENTS_OUTPUT_CAPACITY, &count);
      rethrow();
      m_summary.frames = zqEvents_SessionNextIndex(session.get());
      // Progress is the frames the session has taken times their size, so the last partial frame
      // counts as whole.
      progress.update(m_summary.frames * frame_size);
    }
    // The end of input: quiet frames complete a countdown the end cut short
    // (the session's padding), then every incident is completed.
    while (zqEvents_SessionEndInput(session.get(), out, ZQ_EVENTS_OUTPUT_CAPACITY, &count) == ZQ_EVENTS_OK &&
           count > 0) {
      rethrow();
      emitIncidents(out, count);
    }
    rethrow();
  } catch (const OutputError &) {
    throw;  // nothing more can be reported
  } catch (const std::exception &e) {
    error(m_input + ": " + e.what());
    ok = false;
  }
  // Any failed frame fails the input, even though its other frames were reported.
  if (m_failed) ok = false;
  // The first failure was already reported in frame(); the total is added only when there were
  // more.
  if (m_summary.failedFrames > 1) {
    error(m_input + ": " + std::to_string(m_summary.failedFrames) + " frames in all could not be processed");
  }

  // With --summary the summary is a record on the writer; otherwise it goes through note() with
  // the quiet flag.
  if (m_o.summary) {
    m_writer.summary(m_summary);
  } else {
    note(m_o.quiet, summaryText(m_summary));
  }
  if (m_plot) {
    try {
      // The picture is written even when the input failed, so it shows what was analysed before
      // the failure.
      writeTimelinePlot(m_timeline, plot_path);
      note(m_o.quiet, "timeline written to " + plot_path);
    } catch (const std::exception &e) {
      error(e.what());
      ok = false;
    }
  }
  return ok;
}

// Decides the configuration, thresholds and pictures from the options and
// the model, printing why when something is refused. Returns kExitOk or the
// status to exit with.
int prepare(RunSetup *p_setup) {
  RunSetup &s = *p_setup;
  const Options &o = s.options;
  s.modelFolder = engineModelFolder(o.modelFolder);
  s.model = zq_events::describeModel(zq_events::containerPathIn(s.modelFolder));
  // A refused model ends the run before any input is opened.
  const std::string refusal = modelRefusal(s.model);
  if (!refusal.empty()) {
    error(refusal);
    return kExitFailure;
  }

  const zq_events::ModelInfo &trained = s.model.info.value;
  const bool has_info = s.model.info.status == zq_events::StreamStatus::kRead;
  // Each option overrides the model's trained value on its own.
  s.rate = o.rate.value_or(trained.sampleRate);
  s.frameMs = o.frameMs.value_or(trained.frameMs);
  // Only when neither option was given does an unsupported trained configuration fall back to
  // 16000 Hz with 40 ms. A configuration the user chose is checked below and refused instead.
  if (!o.rate && !o.frameMs && !isSupportedConfiguration(s.rate, s.frameMs)) {
    s.rate = 16000;
    s.frameMs = 40;
  }
  if (!isSupportedConfiguration(s.rate, s.frameMs)) {
    error(std::to_string(s.rate) + " Hz with " + std::to_string(s.frameMs) +
          " ms frames is not a configuration the engine analyses. Supported:\n" + supportedConfigurationsText());
    return kExitUsage;
  }
  // Warns about the mismatch only when model_info was read; otherwise there is nothing to compare
  // with.
  if (has_info && (s.rate != trained.sampleRate || s.frameMs != trained.frameMs)) {
    warning("the model was trained for " + std::to_string(trained.sampleRate) + " Hz with " +
            std::to_string(trained.frameMs) + " ms frames; at " + std::to_string(s.rate) + " Hz with " +
            std::to_string(s.frameMs) + " ms frames its features differ and it detects far less");
  }

  // Thresholds are layered: the engine default first, then the model's recommended values when
  // that stream was read, then the classes --thresholds names.
  s.thresholds.fill(zq_events::kEngineDefaultThreshold);
  const bool recommended = s.model.thresholds.status == zq_events::StreamStatus::kRead;
  if (recommended) s.thresholds = s.model.thresholds.value;
  if (o.thresholds) {
    std::string advice;
    // Parsed over NaN, so that the classes the text leaves out show.
    zq_events::Thresholds given;
    given.fill(std::numeric_limits<float>::quiet_NaN());
    const std::string problem = zq_events::parseThresholds(*o.thresholds, s.model.labels.value, &given, &advice);
    if (!problem.empty()) {
      error("--thresholds: " + problem);
      return kExitUsage;
    }
    if (!advice.empty()) note(false, "note: " + advice);
    // "label=value" of each class left out (labels hold no ',').
    const std::string defaults = zq_events::thresholdsText(s.thresholds, s.model.labels.value) + ",";
    std::string kept;
    size_t item_start = 0;
    // Walks the default text item by item alongside the class indexes. The ',' appended above lets
    // the last find succeed. With defaults "a=0.5,b=0.6," and only b given, b takes the new value
    // and kept becomes "a=0.5".
    for (size_t i = 0; i < given.size(); ++i) {
      const size_t item_end = defaults.find(',', item_start);
      if (!std::isnan(given[i])) {
        s.thresholds[i] = given[i];
      } else {
        kept += (kept.empty() ? "" : ",") + defaults.substr(item_start, item_end - item_start);
      }
      item_start = item_end + 1;
    }
    if (!kept.empty()) {
      note(o.quiet, std::string("classes not named keep the ") + (recommended ? "model's recommended" : "engine's") +
                        " thresholds " + kept);
    }
  } else if (recommended) {
    note(o.quiet, "using the model's recommended thresholds " +
                      zq_events::thresholdsText(s.thresholds, s.model.labels.value) + " (--thresholds overrides them)");
  }

  if (o.plotPath) {
    // One plot path per input; each is checked before any input is processed.
    const std::string problem = plotPathsFor(*o.plotPath, o.inputs, &s.plotPaths);
    if (!problem.empty()) {
      error(problem);
      return kExitUsage;
    }
    for (const std::string &path : s.plotPaths) {
      const std::string unwritable = checkPlotPath(path, o.inputs);
      if (!unwritable.empty()) {
        error("--plot: " + unwritable);
        return kExitUsage;
      }
    }
  }
  return kExitOk;
}

}  // namespace

int runDetect(int argc, char **argv) {
  RunSetup setup;
  std::string problem;
  // An option error exits with the usage status and a hint.
  if (!parseOptions(argc, argv, &setup.options, &problem)) {
    error(problem);
    std::fprintf(stderr, "try 'zq-detect --help'\n");
    return kExitUsage;
  }
  const Options &o = setup.options;
  // Help and version print and exit before the model is read.
  if (o.help) return withStandardOutput([] {
      writeOutput(stdout, usageText());
      return kExitOk;
    });
  if (o.version) {
    return withStandardOutput([] {
      writeOutput(stdout, std::string("zq-detect, zq_audio_analytics ") + zqAudio_GetVersionInfo() + "\n");
      return kExitOk;
    });
  }
  const int prepared = prepare(&setup);
  if (prepared != kExitOk) return prepared;

  WriterSetup writer_setup;
  writer_setup.format = o.format;
  writer_setup.frames = o.frames;
  // Noise-floor columns appear only together with all frames.
  writer_setup.noiseFloor = o.allFrames;
  writer_setup.scores = o.scores;
  writer_setup.labels = setup.model.labels.value;
  // A refused write stops the run: the records are lost, and inputs nobody
  // sees are not worth processing.
  return withStandardOutput([&] {
    int status = kExitOk;
    std::unique_ptr<RecordWriter> writer = makeRecordWriter(writer_setup, stdout);
    // Inputs run in order over one writer. A failed input sets the failure status but the rest
    // still run; an OutputError from run() leaves the loop.
    for (size_t i = 0; i < o.inputs.size(); ++i) {
      InputRun input(setup, o.inputs[i], *writer);
      // plotPaths, when given, holds one entry per input at the same index.
      if (!input.run(setup.plotPaths.empty() ? std::string() : setup.plotPaths[i])) status = kExitFailure;
    }
    return status;
  });
}

}  // namespace zq_detect
