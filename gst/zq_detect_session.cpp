#include "zq_detect_session.h"

#include <zq_audio_analytics.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "zq_events.h"

namespace zq_gst {

namespace {

constexpr int kRates[] = {16000, 32000, 48000};
constexpr uint64_t kNsPerSecond = 1000000000ULL;

std::string modelPathText(const std::optional<std::string> &folder) {
  return folder ? "'" + *folder + "/zq_audio.bin'" : std::string("zq_audio.bin in ../share beside the engine library");
}

}  // namespace

const char *thresholdsOriginName(ThresholdsOrigin origin) {
  switch (origin) {
    case ThresholdsOrigin::kModel:
      return "model";
    case ThresholdsOrigin::kProperty:
      return "property";
    case ThresholdsOrigin::kEngineDefault:
      break;
  }
  return "default";
}

bool isSupportedConfiguration(int sample_rate, int frame_ms) {
  return zqEvents_IsSupportedConfiguration(sample_rate, frame_ms) != 0;
}

std::string supportedConfigurationsText() {
  std::string text;
  for (int rate : kRates) {
    std::string lengths;
    for (int ms = 1; ms <= 1000; ++ms) {
      if (isSupportedConfiguration(rate, ms)) lengths += (lengths.empty() ? "" : ", ") + std::to_string(ms);
    }
    if (lengths.empty()) continue;
    text += (text.empty() ? "" : "; ") + std::to_string(rate) + " Hz with frame-ms " + lengths;
  }
  return text;
}

struct DetectorSession::Impl {
  zqAudioEngine *engine = nullptr;
  zqEventsMerger *merger = nullptr;  // null when frames are reported one by one
  bool openEvents = false;
  zqEventsLabels labels{};
  int rate = 0;
  int frameSize = 0;
  float modelThresholds[ZQ_AUDIO_CLASS_COUNT] = {};
  bool modelRecommends = false;  // the container's thresholds stream was read
  float thresholds[ZQ_AUDIO_CLASS_COUNT] = {};  // in use
  ThresholdsOrigin origin = ThresholdsOrigin::kEngineDefault;
  std::string thresholdsNote;
  std::optional<std::string> modelFolder;
  // Frame numbering of the current stream (since the last finish): the
  // merger counts frames, timestamps come from the first one.
  int64_t frameIndex = 0;
  int64_t firstIndex = 0;
  uint64_t firstNs = 0;
  bool haveFirst = false;
  int lastLevel = 0;  // the engine's level for the last frame
  // Audio went in since the last end of input: the engine may be counting
  // down towards an analysis of it (it does not say whether it is, and
  // settling an engine that is not feeds its noise floor needless zeros).
  bool unsettled = false;
  // Confidence and level of recent analysis frames: an incident's level is
  // the engine's level for the analysis that gave its peak confidence.
  // Pruned below the oldest incident still open.
  std::map<int64_t, std::pair<float, int>> analyses;
  std::map<int64_t, int64_t> openStarts;  // incident id -> first frame
  // Timestamps of recent frames (frameTimesBase is the index of the first),
  // so that incidents carry the times of the buffers they came in, not a
  // count that drifts from them. Held back to the oldest open incident.
  std::deque<uint64_t> frameTimes;
  int64_t frameTimesBase = 0;

  ~Impl() {
    zqEvents_MergerRelease(merger);
    zqAudio_Release(engine);  // null is refused harmlessly
  }

  uint64_t frameNs(int64_t index) const {
    const int64_t frames = std::max<int64_t>(0, index - firstIndex);
    return firstNs + static_cast<uint64_t>(std::llround(static_cast<double>(frames) * frameSize * 1e9 / rate));
  }

  void prune() {
    int64_t keep_from = frameIndex - 2 * kFrameRingSize;
    for (const auto &open : openStarts) keep_from = std::min(keep_from, open.second);
    analyses.erase(analyses.begin(), analyses.lower_bound(keep_from));
    while (!frameTimes.empty() && frameTimesBase < keep_from) {
      frameTimes.pop_front();
      ++frameTimesBase;
    }
  }

  // The timestamp the element gave frame `index`; counted from the run's
  // first frame when it is no longer held.
  uint64_t timeOf(int64_t index) const {
    if (index >= frameTimesBase && index - frameTimesBase < static_cast<int64_t>(frameTimes.size())) {
      return frameTimes[static_cast<size_t>(index - frameTimesBase)];
    }
    return frameNs(index);
  }

  // One frame through the engine and, with incidents, the merger.
  bool run(const int16_t *p_samples, uint64_t timestamp_ns, int32_t flags, std::vector<DetectedEvent> *p_events);

  uint64_t frameDurationNs() const {
    return static_cast<uint64_t>(frameSize) * kNsPerSecond / static_cast<uint64_t>(rate);
  }

  void take(const zqEventsIncident *p_incidents, int32_t count, std::vector<DetectedEvent> *p_events) {
    for (int32_t i = 0; i < count; ++i) {
      const zqEventsIncident &in = p_incidents[i];
      const bool opened = in.state == ZQ_EVENTS_STATE_OPENED;
      if (opened) {
        openStarts[in.id] = in.startFrame;
        if (!openEvents) continue;
      } else {
        openStarts.erase(in.id);
      }
      DetectedEvent e;
      e.opened = opened;
      e.startNs = timeOf(in.startFrame);
      if (in.endFrame > in.startFrame) {
        const uint64_t end = timeOf(in.endFrame - 1) + frameDurationNs();
        e.durationNs = end > e.startNs ? end - e.startNs : 0;
      } else {
        e.durationNs = static_cast<uint64_t>(std::llround(std::max(0.0, in.duration) * 1e9));
      }
      e.classified = in.kind == ZQ_EVENTS_KIND_CLASSIFIED;
      e.classIndex = in.classIndex;
      e.label = in.label;
      e.confidence = in.peakConfidence;
      if (in.analyses > 0) {
        for (auto it = analyses.lower_bound(in.startFrame); it != analyses.end(); ++it) {
          if (it->second.first == in.peakConfidence) e.level = std::max(e.level, it->second.second);
        }
      }
      e.rmsDbfs = in.peakDbfs;
      e.analyses = in.analyses;
      p_events->push_back(e);
    }
    prune();
  }
};

DetectorSession::DetectorSession(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
DetectorSession::~DetectorSession() = default;

std::unique_ptr<DetectorSession> DetectorSession::create(const SessionConfig &config, std::string *p_error) {
  if (!isSupportedConfiguration(config.sampleRate, config.frameMs)) {
    *p_error = std::to_string(config.sampleRate) + " Hz with frame-ms=" + std::to_string(config.frameMs) +
               " is not a configuration the engine analyses; supported: " + supportedConfigurationsText();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->rate = config.sampleRate;
  impl->frameSize = (config.sampleRate / 1000) * config.frameMs;
  impl->modelFolder = config.modelFolder;
  impl->openEvents = config.openEvents;
  const char *p_folder = config.modelFolder ? config.modelFolder->c_str() : nullptr;

  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = config.sampleRate;
  init.channels = 1;
  init.frameLengthMs = config.frameMs;
  init.modelFolder = p_folder;
  impl->engine = zqAudio_Init(&init);
  if (impl->engine == nullptr) {
    *p_error = "the sound model " + modelPathText(config.modelFolder) +
               " could not be loaded (missing, unreadable, or a network the engine cannot use): set model-folder "
               "to the folder that holds zq_audio.bin, and check the file with 'zq-container verify'";
    return nullptr;
  }
  // The optional streams follow the events library's rule for every host:
  // absent gives the defaults, present but broken refuses the model (no
  // reports under guessed names or thresholds).
  auto refuse = [&config, p_error](const char *stream, const char *reason) {
    *p_error = "the sound model " + modelPathText(config.modelFolder) + " cannot be used: " + reason +
               " (its optional " + stream + " stream); repack it with a valid " + stream +
               " stream or without one ('zq-container verify' checks it)";
  };
  char error[256] = {0};
  if (zqEvents_ReadLabels(p_folder, &impl->labels, error, sizeof error) == ZQ_EVENTS_ERROR) {
    refuse("labels", error);
    return nullptr;
  }
  int32_t trained_rate = 0, trained_frame_ms = 0;
  error[0] = '\0';
  if (zqEvents_ReadModelInfo(p_folder, &trained_rate, &trained_frame_ms, error, sizeof error) == ZQ_EVENTS_ERROR) {
    refuse("model_info", error);
    return nullptr;
  }
  // The container's recommended thresholds are the starting point, as in zq-detect.
  zqAudioParams params;
  if (zqAudio_GetParams(impl->engine, &params) != ZQ_AUDIO_SUCCESS) {
    *p_error = "the engine's thresholds could not be read";
    return nullptr;
  }
  error[0] = '\0';
  const int32_t read = zqEvents_ReadRecommendedThresholds(p_folder, params.thresholds, error, sizeof error);
  impl->modelRecommends = read == ZQ_EVENTS_OK;
  if (read == ZQ_EVENTS_ERROR) {
    refuse("thresholds", error);
    return nullptr;
  }
  std::copy(std::begin(params.thresholds), std::end(params.thresholds), impl->modelThresholds);

  if (config.incidents) {
    zqEventsMergerConfig merger_config;
    std::memset(&merger_config, 0, sizeof merger_config);
    merger_config.sampleRate = config.sampleRate;
    merger_config.frameSamples = impl->frameSize;
    merger_config.mergeGap = config.mergeGap;
    merger_config.reportOpened = 1;
    merger_config.labels = &impl->labels;
    impl->merger = zqEvents_MergerCreate(&merger_config);
    if (impl->merger == nullptr) {
      *p_error = "the incident merger could not be created (out of memory?)";
      return nullptr;
    }
  }
  std::unique_ptr<DetectorSession> session(new DetectorSession(std::move(impl)));
  if (!session->setThresholds(config.thresholds, p_error)) return nullptr;
  return session;
}

int DetectorSession::frameSize() const { return m_impl->frameSize; }

uint64_t DetectorSession::frameDurationNs() const { return m_impl->frameDurationNs(); }

bool DetectorSession::process(const int16_t *p_samples, uint64_t timestamp_ns, std::vector<DetectedEvent> *p_events) {
  return m_impl->run(p_samples, timestamp_ns, 0, p_events);
}

void DetectorSession::endOfInput(uint64_t next_timestamp_ns, std::vector<DetectedEvent> *p_events) {
  Impl &s = *m_impl;
  if (s.haveFirst) {
    const std::vector<int16_t> quiet(static_cast<size_t>(s.frameSize), 0);
    // Enough quiet frames to finish any countdown (the frame that starts one
    // is itself counted).
    for (int i = 0; i < ZQ_EVENTS_SETTLE_FRAMES; ++i) {
      s.run(quiet.data(), next_timestamp_ns + static_cast<uint64_t>(i) * s.frameDurationNs(), ZQ_EVENTS_FRAME_PADDING,
            p_events);
      if (s.lastLevel > 0) break;  // the countdown's analysis ran: done, as zq-detect stops
    }
    s.unsettled = false;
  }
  finish(p_events);
}

bool DetectorSession::Impl::run(const int16_t *p_samples, uint64_t timestamp_ns, int32_t flags,
                                std::vector<DetectedEvent> *p_events) {
  Impl &s = *this;
  if (!s.haveFirst) {
    s.haveFirst = true;
    s.firstIndex = s.frameIndex;
    s.firstNs = timestamp_ns;
    s.frameTimes.clear();
    s.frameTimesBase = s.frameIndex;
  }
  if (s.merger != nullptr) s.frameTimes.push_back(timestamp_ns);
  const zqAudioFrame channels[1] = {p_samples};
  zqAudioResult result;
  const int32_t code = zqAudio_Process(s.engine, static_cast<int32_t>(s.frameIndex & 0x7fffffff), channels, &result);
  const float rms = zqEvents_FrameRms(p_samples, s.frameSize);
  s.lastLevel = result.level;
  if ((flags & ZQ_EVENTS_FRAME_PADDING) == 0) s.unsettled = true;
  if (result.level > 0) s.analyses[s.frameIndex] = {result.confidence, result.level};

  if (s.merger != nullptr) {
    zqEventsIncident incidents[ZQ_EVENTS_OUTPUT_CAPACITY];
    int32_t count = 0;
    if (zqEvents_MergerPush(s.merger, s.frameIndex, &result, rms, flags, incidents, ZQ_EVENTS_OUTPUT_CAPACITY,
                            &count) == ZQ_EVENTS_OK) {
      s.take(incidents, count, p_events);
    }
  } else {
    s.analyses.clear();
    if (result.isEvent) {
      DetectedEvent e;
      e.startNs = timestamp_ns;
      e.durationNs = s.frameDurationNs();
      e.classified = result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED;
      e.classIndex = result.classIndex;
      if (e.classified && result.classIndex >= 1 && result.classIndex <= ZQ_AUDIO_CLASS_COUNT) {
        e.label = s.labels.names[result.classIndex];
      }
      e.confidence = result.confidence;
      e.level = result.level;
      e.rmsDbfs = zqEvents_RmsToDbfs(rms);
      e.analyses = result.level > 0 ? 1 : 0;
      p_events->push_back(e);
    }
  }
  ++s.frameIndex;
  return code == ZQ_AUDIO_SUCCESS;
}

void DetectorSession::finish(std::vector<DetectedEvent> *p_events) {
  Impl &s = *m_impl;
  if (s.merger != nullptr) {
    zqEventsIncident incidents[ZQ_EVENTS_OUTPUT_CAPACITY];
    int32_t count = 0;
    while (zqEvents_MergerFlush(s.merger, incidents, ZQ_EVENTS_OUTPUT_CAPACITY, &count) == ZQ_EVENTS_OK && count > 0) {
      s.take(incidents, count, p_events);
    }
  }
  s.openStarts.clear();
  s.analyses.clear();
  s.frameTimes.clear();
  s.haveFirst = false;
  if (s.unsettled) {
    // A countdown the stream left open would otherwise be completed by the
    // next stream's frames, its analysis covering audio from before them.
    zqEvents_SettleEngine(s.engine, nullptr);
    s.unsettled = false;
  }
}

bool DetectorSession::setThresholds(const std::string &text, std::string *p_error) {
  Impl &s = *m_impl;
  zqAudioParams params;
  std::copy(std::begin(s.modelThresholds), std::end(s.modelThresholds), params.thresholds);
  char note[256] = {0};
  if (!text.empty()) {
    char error[512] = {0};
    if (zqEvents_ParseThresholds(text.c_str(), &s.labels, params.thresholds, note, sizeof note, error, sizeof error) !=
        ZQ_EVENTS_OK) {
      *p_error = std::string("thresholds='") + text + "' is refused: " + error;
      return false;
    }
  }
  if (zqAudio_SetParams(s.engine, &params) != ZQ_AUDIO_SUCCESS) {
    *p_error = "the engine refused the thresholds";
    return false;
  }
  std::copy(std::begin(params.thresholds), std::end(params.thresholds), s.thresholds);
  s.origin = !text.empty() ? ThresholdsOrigin::kProperty
                           : (s.modelRecommends ? ThresholdsOrigin::kModel : ThresholdsOrigin::kEngineDefault);
  s.thresholdsNote = note;
  return true;
}

std::string DetectorSession::thresholdsText() const {
  const Impl &s = *m_impl;
  std::string text;
  for (int c = 1; c <= ZQ_AUDIO_CLASS_COUNT; ++c) {
    // Four significant digits show every threshold a person writes;
    // to_chars writes a '.' under any LC_NUMERIC.
    char value[32];
    const std::to_chars_result r = std::to_chars(value, value + sizeof value, s.thresholds[c - 1],
                                                 std::chars_format::general, 4);
    text += (c > 1 ? "," : "") + std::string(s.labels.names[c]) + "=" + std::string(value, r.ptr);
  }
  return text;
}

ThresholdsOrigin DetectorSession::thresholdsOrigin() const { return m_impl->origin; }

const std::string &DetectorSession::thresholdsNote() const { return m_impl->thresholdsNote; }

}  // namespace zq_gst
