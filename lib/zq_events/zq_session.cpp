/*
 * Turns raw samples into analysed frames and merged incidents for one host: the constructor checks
 * the configuration, loads or borrows the engine, resolves labels and thresholds from the config
 * or the model container, and builds the merger. push cuts whole frames from pieces of any size
 * and keeps the remainder in m_held. Each frame goes through runFrame, which feeds the engine,
 * then the merger, then the frame callback. endInput finishes a stream with silence padding and a
 * merger flush, while breakStream drops the partial frame, settles the engine and flushes. seek
 * only works between streams, when m_framesInStream and m_held are both empty.
 */
#include "zq_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zq_model_streams.h"
#include "zq_settings.h"

namespace zq_events {
namespace {

// Every refusal in the constructor goes through here, so SessionRefused carries both the
// ZQ_EVENTS_PROBLEM_* code and a reason the C layer can copy out.
[[noreturn]] void refuse(int32_t problem, const std::string &reason) { throw SessionRefused{problem, reason}; }

// A null folder means the engine's own default, so error messages and describeModel resolve the
// same folder the engine loaded from.
std::string folderText(const char *p_folder) {
  return p_folder != nullptr ? std::string(p_folder) : defaultModelFolder();
}

}  // namespace

// Integer division comes first: 16000 Hz at 40 ms gives 16000 / 1000 * 40 = 640 samples. Incidents
// are routed only to the callback when both the flag and a callback are set.
Session::Session(const zqEventsSessionConfig &config)
    : m_frameSamples(config.sampleRate / 1000 * config.frameMs),
      m_incidentsWithFrames(config.incidentsWithFrames != 0 && config.onFrame != nullptr),
      m_onFrame(config.onFrame),
      m_user(config.user) {
  // This check runs before anything is allocated, so a refused configuration leaves nothing to
  // release.
  if (zqEvents_IsSupportedConfiguration(config.sampleRate, config.frameMs) == 0) {
    refuse(ZQ_EVENTS_PROBLEM_CONFIGURATION, std::to_string(config.sampleRate) + " Hz with " +
                                                std::to_string(config.frameMs) +
                                                " ms frames is not a configuration the engine analyses");
  }
  const zqEventsSetting &gap_setting = mergeGapSetting();
  // A negative merge gap selects the table's default, so callers can pass -1 for "unset".
  const double gap = config.mergeGap < 0.0 ? gap_setting.defaultValue : config.mergeGap;
  // The test is written as !(gap <= maximum) so that NaN, for which every comparison is false, is
  // refused along with values above the limit.
  if (!(gap <= gap_setting.maximum)) {
    char text[128];
    std::snprintf(text, sizeof text, "the merge gap must be a number of seconds between %g and %g",
                  gap_setting.minimum, gap_setting.maximum);
    refuse(ZQ_EVENTS_PROBLEM_SETTINGS, text);
  }
  // A borrowed engine keeps the caller's thresholds and is never released here. Only an engine
  // created below sets m_ownsEngine.
  const bool borrowed = config.engine != nullptr;
  if (borrowed) {
    m_engine = config.engine;
  } else {
    zqAudioInitParams init;
    std::memset(&init, 0, sizeof init);
    init.sampleRate = config.sampleRate;
    init.channels = 1;
    init.frameLengthMs = config.frameMs;
    init.modelFolder = config.modelFolder;
    m_engine = zqAudio_Init(&init);
    if (m_engine == nullptr) {
      refuse(ZQ_EVENTS_PROBLEM_MODEL, "the engine could not load the model from " +
                                          containerPathIn(folderText(config.modelFolder)) +
                                          " (missing, unreadable, or a network the engine cannot use)");
    }
    // This is set only after zqAudio_Init succeeded, so the catch block and the destructor release
    // only an engine that exists.
    m_ownsEngine = true;
  }
  try {
    // The optional streams follow the rule for every host: absent gives the
    // defaults, present but broken refuses the model.
    const bool need_model = config.labels == nullptr || (!borrowed && config.thresholds == nullptr);
    ModelDescription model;
    if (need_model) {
      model = describeModel(containerPathIn(folderText(config.modelFolder)));
      // The checks run in the order labels, model_info, thresholds, which matches modelProblem, so
      // the first broken stream is the one reported.
      if (model.labels.status == StreamStatus::kError) refuse(ZQ_EVENTS_PROBLEM_LABELS, model.labels.problem);
      if (model.info.status == StreamStatus::kError) refuse(ZQ_EVENTS_PROBLEM_MODEL_INFO, model.info.problem);
      if (model.thresholds.status == StreamStatus::kError) {
        refuse(ZQ_EVENTS_PROBLEM_THRESHOLDS, model.thresholds.problem);
      }
    }
    if (config.labels != nullptr) {
      for (size_t i = 0; i < kLabelCount; ++i) {
        // strnlen bounded by ZQ_EVENTS_LABEL_SIZE - 1 keeps at most that many characters, even
        // when a host name fills its buffer without a terminator.
        m_labels[i] = std::string(config.labels->names[i], strnlen(config.labels->names[i], ZQ_EVENTS_LABEL_SIZE - 1));
      }
    } else {
      // If the stream was absent, model.labels.value still holds the default labels.
      m_labels = model.labels.value;
    }
    // The engine default is the baseline. It is replaced only when the container's thresholds
    // stream was actually read, and that is also what makes setThresholds report MODEL as the
    // origin.
    m_modelThresholds.fill(kEngineDefaultThreshold);
    if (need_model && model.thresholds.status == StreamStatus::kRead) {
      m_modelThresholds = model.thresholds.value;
      m_modelRecommends = true;
    }
    if (borrowed) {
      zqAudioParams params;
      // The borrowed engine's current thresholds are mirrored so that thresholds() reports what
      // the engine really uses. If reading them fails, m_thresholds keeps its initial value.
      if (zqAudio_GetParams(m_engine, &params) == ZQ_AUDIO_SUCCESS) {
        std::copy(std::begin(params.thresholds), std::end(params.thresholds), m_thresholds.begin());
      }
      m_origin = ZQ_EVENTS_THRESHOLDS_HOST;
    } else {
      std::string note;
      // This goes through the same path as a later zqEvents_SessionSetThresholds call, so text is
      // parsed against the labels resolved above.
      const std::string problem = setThresholds(config.thresholds, config.thresholdsText, &note);
      if (!problem.empty()) refuse(ZQ_EVENTS_PROBLEM_SETTINGS, problem);
    }
    MergerConfig merger;
    merger.sampleRate = config.sampleRate;
    merger.frameSamples = m_frameSamples;
    merger.mergeGap = gap;
    merger.reportOpened = config.reportOpened != 0;
    merger.labels = m_labels;
    m_merger = std::make_unique<IncidentMerger>(merger);
  } catch (...) {
    if (m_ownsEngine) zqAudio_Release(m_engine);
    throw;
  }
  m_stats.firstFailedFrame = -1;
  m_held.reserve(static_cast<size_t>(m_frameSamples));
}

Session::~Session() {
  if (m_ownsEngine) zqAudio_Release(m_engine);
}

std::string Session::setThresholds(const float *p_values, const char *p_text, std::string *p_note) {
  // Every call starts from the model's recommendation, not from the thresholds in use. The array,
  // if given, replaces that baseline, and the text then overrides single classes on top of it.
  Thresholds values = m_modelThresholds;
  if (p_values != nullptr) std::copy(p_values, p_values + kClassCount, values.begin());
  p_note->clear();
  const bool has_text = p_text != nullptr && p_text[0] != '\0';
  if (has_text) {
    const std::string problem = parseThresholds(p_text, m_labels, &values, p_note);
    if (!problem.empty()) return problem;
  }
  zqAudioParams params;
  std::copy(values.begin(), values.end(), params.thresholds);
  // m_thresholds and m_origin are assigned only after the engine accepted the values. A parse or
  // engine failure therefore leaves the previous thresholds and origin in place.
  if (zqAudio_SetParams(m_engine, &params) != ZQ_AUDIO_SUCCESS) return "the engine refused the thresholds";
  m_thresholds = values;
  m_origin = (has_text || p_values != nullptr)
                 ? ZQ_EVENTS_THRESHOLDS_HOST
                 : (m_modelRecommends ? ZQ_EVENTS_THRESHOLDS_MODEL : ZQ_EVENTS_THRESHOLDS_ENGINE_DEFAULT);
  return "";
}

bool Session::runFrame(const int16_t *p_samples, int32_t flags, std::vector<zqEventsIncident> *p_out) {
  // Padding frames are counted apart from real ones and never mark the engine unsettled, because
  // they only complete a countdown real audio started.
  const bool padding = (flags & ZQ_EVENTS_FRAME_PADDING) != 0;
  zqEventsFrame frame;
  std::memset(&frame, 0, sizeof frame);
  const zqAudioFrame channels[1] = {p_samples};
  // The engine does not use the index; it takes an int32_t.
  frame.code = zqAudio_Process(m_engine, static_cast<int32_t>(m_nextIndex & 0x7fffffff), channels, &frame.result);
  const bool failed = frame.code != ZQ_AUDIO_SUCCESS;
  frame.index = m_nextIndex;
  frame.samples = p_samples;
  frame.frameSamples = m_frameSamples;
  frame.rms = zqEvents_FrameRms(p_samples, m_frameSamples);
  frame.dbfs = zqEvents_RmsToDbfs(frame.rms);
  frame.flags = flags | (failed ? ZQ_EVENTS_FRAME_FAILED : 0);
  if (padding) {
    ++m_stats.paddingFrames;
  } else {
    ++m_stats.frames;
    m_unsettled = true;
  }
  // A level above zero means this frame carried an analysis. When that frame is padding, the stats
  // record that the end-of-input padding produced one.
  if (frame.result.level > 0) {
    ++m_stats.analyses;
    if (padding) m_stats.endOfInputAnalysis = 1;
  }
  if (failed) {
    // Because failedFrames is still zero here, only the first failure records its index.
    if (m_stats.failedFrames == 0) m_stats.firstFailedFrame = m_nextIndex;
    ++m_stats.failedFrames;
  }
  std::vector<zqEventsIncident> completed;
  m_merger->push(m_nextIndex, frame.result, frame.rms, padding, &completed);
  if (m_onFrame != nullptr) {
    // The incidents pointer refers to the local vector, so it is valid only for the duration of
    // the callback.
    frame.incidents = completed.data();
    frame.incidentCount = static_cast<int32_t>(completed.size());
    m_onFrame(m_user, &frame);
  }
  // With incidentsWithFrames the callback is the only route, so incidents are not delivered twice.
  if (!m_incidentsWithFrames) p_out->insert(p_out->end(), completed.begin(), completed.end());
  ++m_nextIndex;
  ++m_framesInStream;
  // A failed analysis ends a countdown too: the engine dropped it.
  return frame.result.level > 0 || failed;
}

void Session::push(const int16_t *p_samples, size_t count, std::vector<zqEventsIncident> *p_out) {
  const size_t size = static_cast<size_t>(m_frameSamples);
  // This counts the frames this call will run before any of them runs. For example, 100 held
  // samples plus 1200 new ones at 640 per frame gives 2.
  const size_t frames = (m_held.size() + count) / size;
  // The last index this call would use is m_nextIndex + frames - 1, and it must not pass
  // kMaxFrameIndex. The check throws before any state changes, so a refused push consumes nothing.
  if (frames > 0 && static_cast<int64_t>(frames) - 1 > kMaxFrameIndex - m_nextIndex) {
    throw std::invalid_argument("the stream's frame index would pass ZQ_EVENTS_MAX_FRAME_INDEX");
  }
  size_t used = 0;
  if (!m_held.empty()) {
    // The held partial frame is topped up first. For example, 100 held and 1200 given takes 540.
    // If the input is still too short, the samples simply wait in m_held.
    used = std::min(count, size - m_held.size());
    m_held.insert(m_held.end(), p_samples, p_samples + used);
    if (m_held.size() < size) return;
    runFrame(m_held.data(), 0, p_out);
    m_held.clear();
  }
  // Whole frames are then analysed straight from the caller's buffer without copying. Continuing
  // the example, 660 samples remain, so one frame runs and the last 20 samples are kept.
  while (count - used >= size) {
    runFrame(p_samples + used, 0, p_out);
    used += size;
  }
  m_held.assign(p_samples + used, p_samples + count);
}

void Session::endInput(std::vector<zqEventsIncident> *p_out) {
  if (!m_held.empty()) {
    // A last, partial frame is completed with silence so no audio is dropped.
    m_held.resize(static_cast<size_t>(m_frameSamples), 0);
    // The completed partial frame runs as a real frame, flags 0, so it counts in stats.frames and
    // opens the stream for the padding below.
    runFrame(m_held.data(), 0, p_out);
    m_held.clear();
  }
  if (m_framesInStream > 0) {
    // A countdown cut short by the end of the input still gets its analysis:
    // quiet frames complete it (they never start a new one). The frame that
    // starts a countdown counts itself, so at most ZQ_EVENTS_SETTLE_FRAMES remain.
    const std::vector<int16_t> quiet(static_cast<size_t>(m_frameSamples), 0);
    // Padding stops at the first frame that carries an analysis or fails, after
    // ZQ_EVENTS_SETTLE_FRAMES frames, or at the highest allowed index.
    for (int k = 0; k < ZQ_EVENTS_SETTLE_FRAMES && m_nextIndex <= kMaxFrameIndex; ++k) {
      if (runFrame(quiet.data(), ZQ_EVENTS_FRAME_PADDING, p_out)) break;
    }
  }
  // After the padding the stream is treated as settled, so a later break does not settle the
  // engine again.
  m_unsettled = false;
  m_merger->flush(p_out);
  // Resetting this makes a second endInput with no audio in between add no padding, and lets seek
  // succeed.
  m_framesInStream = 0;
}

void Session::settleEngine() {
  // The engine is settled only after real audio, because settling an engine with no countdown adds
  // needless zeros to its noise floor.
  if (!m_unsettled) return;
  // The engine counts on across streams: a countdown this stream left open
  // would be completed by the next stream's frames, and its analysis, of
  // audio from before them, reported as theirs.
  zqEvents_SettleEngine(m_engine, nullptr);
  m_unsettled = false;
}

void Session::breakStream(std::vector<zqEventsIncident> *p_out) {
  // Unlike endInput, a break discards a partial frame instead of padding it out with silence.
  m_held.clear();
  settleEngine();
  // Only the incidents this flush appends are flagged. Ones already in *p_out are left as they
  // were, and only ENDED incidents receive FLAG_BREAK.
  const size_t first = p_out->size();
  m_merger->flush(p_out);
  for (size_t i = first; i < p_out->size(); ++i) {
    if ((*p_out)[i].state == ZQ_EVENTS_STATE_ENDED) (*p_out)[i].flags |= ZQ_EVENTS_FLAG_BREAK;
  }
  m_framesInStream = 0;
}

bool Session::seek(int64_t next_index) {
  // Moving the index mid-stream would split one stream's frame numbering, so seek is allowed only
  // when no frames or held samples are pending.
  if (streamOpen() || next_index < 0 || next_index > kMaxFrameIndex) return false;
  m_nextIndex = next_index;
  return true;
}

}  // namespace zq_events
