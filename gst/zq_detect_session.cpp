/*
 * Connects the GStreamer element to the events library's session. create checks the rate and frame
 * length, fills the session config with Impl::onFrame as the frame callback, and turns a failed
 * creation into a sentence that says what to change. process, endOfInput and finish each hand one
 * session call to collect, which repeats the call while incidents come back. During those calls
 * the session calls onFrame for each analysed frame: in incident mode it records the frame's
 * timestamp and analysis level, otherwise it appends that frame's event. take turns incidents into
 * DetectedEvents from that record and prunes it, and finish clears it so the next frame anchors a
 * new stream.
 */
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

// supportedConfigurationsText tries only these rates, so a supported rate missing here never
// appears in its message.
constexpr int kRates[] = {16000, 32000, 48000};
constexpr uint64_t kNsPerSecond = 1000000000ULL;

std::string modelPathText(const std::optional<std::string> &folder) {
  return folder ? "'" + *folder + "/zq_audio.bin'" : std::string("zq_audio.bin in ../share beside the engine library");
}

}  // namespace

// kEngineDefault, and any value outside the enum, falls through to "default".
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
    // Every whole frame length from 1 to 1000 ms is tried for each rate; a rate with no supported
    // length is left out of the text.
    for (int ms = 1; ms <= 1000; ++ms) {
      if (isSupportedConfiguration(rate, ms)) lengths += (lengths.empty() ? "" : ", ") + std::to_string(ms);
    }
    if (lengths.empty()) continue;
    text += (text.empty() ? "" : "; ") + std::to_string(rate) + " Hz with frame-ms " + lengths;
  }
  return text;
}

// The element's side of the events library's session: the timestamps the
// element gave each frame, the level of each analysis, and the events to
// post. The session does the analysing, merging, padding and settling.
struct DetectorSession::Impl {
  // Owned here: created in create, released by ~Impl.
  zqEventsSession *session = nullptr;
  bool incidents = true;  // post incidents, else each frame's report
  bool openEvents = false;
  zqEventsLabels labels{};
  int rate = 0;
  int frameSize = 0;
  ThresholdsOrigin origin = ThresholdsOrigin::kEngineDefault;
  std::string thresholdsNote;
  // Frame numbering of the current stream (since the last finish): the
  // session counts frames, timestamps come from the first one.
  int64_t firstIndex = 0;
  uint64_t firstNs = 0;
  bool haveFirst = false;
  // The timestamp of the frame being pushed; padding frames follow
  // paddingBaseNs one frame apart.
  uint64_t pushNs = 0;
  uint64_t paddingBaseNs = 0;
  int paddingFrames = 0;
  bool lastFailed = false;
  // Set only while collect runs, so a frame callback outside it posts no per-frame event.
  std::vector<DetectedEvent> *p_frameEvents = nullptr;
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

  ~Impl() { zqEvents_SessionRelease(session); }

  // Extrapolates from the stream's first frame. Example: rate 16000 and frameSize 640, index
  // firstIndex+3 gives firstNs + 3*640*1e9/16000 = firstNs + 120 ms. An index before firstIndex
  // clamps to firstNs.
  uint64_t frameNs(int64_t index) const {
    const int64_t frames = std::max<int64_t>(0, index - firstIndex);
    return firstNs + static_cast<uint64_t>(std::llround(static_cast<double>(frames) * frameSize * 1e9 / rate));
  }

  void prune(int64_t next_index) {
    // Keeps twice kFrameRingSize frames behind next_index, or back to the earliest open incident's
    // first frame if that is older.
    int64_t keep_from = next_index - 2 * kFrameRingSize;
    for (const auto &open : openStarts) keep_from = std::min(keep_from, open.second);
    analyses.erase(analyses.begin(), analyses.lower_bound(keep_from));
    // Popping the front also advances frameTimesBase, so frameTimes[0] stays the time of frame
    // frameTimesBase.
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

  // Integer nanoseconds, truncated: 640 samples at 16000 Hz gives 40,000,000.
  uint64_t frameDurationNs() const {
    return static_cast<uint64_t>(frameSize) * kNsPerSecond / static_cast<uint64_t>(rate);
  }

  // p_user is the Impl that create put in the config's user field.
  static void onFrame(void *p_user, const zqEventsFrame *p_frame) { static_cast<Impl *>(p_user)->frame(*p_frame); }

  // Each frame the session analysed, real or padding.
  void frame(const zqEventsFrame &f) {
    const bool padding = (f.flags & ZQ_EVENTS_FRAME_PADDING) != 0;
    // Padding frames have no buffer of their own; with 40 ms frames, the third one (paddingFrames
    // 2) is stamped paddingBaseNs + 80 ms.
    const uint64_t ts = padding ? paddingBaseNs + static_cast<uint64_t>(paddingFrames++) * frameDurationNs() : pushNs;
    // The first frame after create or finish anchors both the index and the time, and restarts
    // frameTimes at that index.
    if (!haveFirst) {
      haveFirst = true;
      firstIndex = f.index;
      firstNs = ts;
      frameTimes.clear();
      frameTimesBase = f.index;
    }
    // Only the last frame of a push decides what process returns.
    lastFailed = (f.flags & ZQ_EVENTS_FRAME_FAILED) != 0;
    const zqAudioResult &result = f.result;
    // Incident mode stores a time for every frame but a level only for frames that were analysed
    // (level > 0); nothing is posted here.
    if (incidents) {
      frameTimes.push_back(ts);
      if (result.level > 0) analyses[f.index] = {result.confidence, result.level};
      return;
    }
    if (!result.isEvent || p_frameEvents == nullptr) return;
    DetectedEvent e;
    e.startNs = ts;
    e.durationNs = frameDurationNs();
    e.classified = result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED;
    e.classIndex = result.classIndex;
    // labels.names is read with class indexes 1..ZQ_AUDIO_CLASS_COUNT; any other index leaves the
    // label empty.
    if (e.classified && result.classIndex >= 1 && result.classIndex <= ZQ_AUDIO_CLASS_COUNT) {
      e.label = labels.names[result.classIndex];
    }
    e.confidence = result.confidence;
    e.level = result.level;
    e.rmsDbfs = f.dbfs;
    e.analyses = result.level > 0 ? 1 : 0;
    p_frameEvents->push_back(e);
  }

  void take(const zqEventsIncident *p_incidents, int32_t count, std::vector<DetectedEvent> *p_events) {
    // Outside incident mode the session's incidents are dropped unread.
    for (int32_t i = 0; i < count && incidents; ++i) {
      const zqEventsIncident &in = p_incidents[i];
      const bool opened = in.state == ZQ_EVENTS_STATE_OPENED;
      if (opened) {
        // Opened incidents are tracked even when not posted, so prune keeps the times and levels
        // their final report needs.
        openStarts[in.id] = in.startFrame;
        if (!openEvents) continue;
      } else {
        openStarts.erase(in.id);
      }
      DetectedEvent e;
      e.opened = opened;
      e.startNs = timeOf(in.startFrame);
      // endFrame is one past the last frame. Example: start frame 10 at 400 ms, endFrame 13, frame
      // 12 at 480 ms, 40 ms frames: duration 480+40-400 = 120 ms. Otherwise the library's duration
      // in seconds is used, clamped at zero.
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
        // The level is the highest among analyses from the start frame on whose confidence equals
        // the peak exactly; none matching leaves it 0.
        for (auto it = analyses.lower_bound(in.startFrame); it != analyses.end(); ++it) {
          if (it->second.first == in.peakConfidence) e.level = std::max(e.level, it->second.second);
        }
      }
      e.rmsDbfs = in.peakDbfs;
      e.analyses = in.analyses;
      p_events->push_back(e);
    }
    if (!incidents) analyses.clear();
    // The index of the last frame pushed serves as the reference for pruning.
    prune(zqEvents_SessionNextIndex(session) - 1);
  }

  // Runs one of the session's calls that hand out incidents, and again
  // (with nothing more to do) while incidents wait.
  template <typename Call>
  void collect(Call call, std::vector<DetectedEvent> *p_events) {
    zqEventsIncident out[ZQ_EVENTS_OUTPUT_CAPACITY];
    int32_t count = 0;
    p_frameEvents = p_events;
    // The first call gets first true; the loop ends on an error or an empty batch.
    for (bool first = true; call(first, out, &count) == ZQ_EVENTS_OK && count > 0; first = false) {
      take(out, count, p_events);
    }
    p_frameEvents = nullptr;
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
  // Samples per frame, e.g. 16000/1000*40 = 640; the division truncates for rates that are not
  // whole kHz.
  impl->frameSize = (config.sampleRate / 1000) * config.frameMs;
  impl->incidents = config.incidents;
  impl->openEvents = config.openEvents;

  zqEventsSessionConfig session_config;
  // Zeroes every field not set below.
  std::memset(&session_config, 0, sizeof session_config);
  session_config.sampleRate = config.sampleRate;
  session_config.frameMs = config.frameMs;
  session_config.modelFolder = config.modelFolder ? config.modelFolder->c_str() : nullptr;
  session_config.mergeGap = config.mergeGap;
  // Always on, even when openEvents is false, because take relies on opened reports to fill
  // openStarts.
  session_config.reportOpened = 1;
  session_config.onFrame = &Impl::onFrame;
  // Stays valid after impl moves into DetectorSession, because only ownership of the Impl moves.
  session_config.user = impl.get();
  int32_t problem = ZQ_EVENTS_PROBLEM_NONE;
  char error[512] = {0};
  impl->session = zqEvents_SessionCreate(&session_config, &problem, error, sizeof error);
  if (impl->session == nullptr) {
    // The optional streams follow the events library's rule for every host:
    // absent gives the defaults, present but broken refuses the model (no
    // reports under guessed names or thresholds).
    const char *stream = problem == ZQ_EVENTS_PROBLEM_LABELS       ? "labels"
                         : problem == ZQ_EVENTS_PROBLEM_MODEL_INFO ? "model_info"
                         : problem == ZQ_EVENTS_PROBLEM_THRESHOLDS ? "thresholds"
                                                                   : nullptr;
    if (stream != nullptr) {
      *p_error = "the sound model " + modelPathText(config.modelFolder) + " cannot be used: " + error +
                 " (its optional " + stream + " stream); repack it with a valid " + stream +
                 " stream or without one ('zq-container verify' checks it)";
    } else if (problem == ZQ_EVENTS_PROBLEM_MODEL) {
      *p_error = "the sound model " + modelPathText(config.modelFolder) +
                 " could not be loaded (missing, unreadable, or a network the engine cannot use): set model-folder "
                 "to the folder that holds zq_audio.bin, and check the file with 'zq-container verify'";
    } else {
      *p_error = error;
    }
    return nullptr;
  }
  // Labels are read once; frame and thresholdsText use them for the session's life.
  zqEvents_SessionLabels(impl->session, &impl->labels);
  std::unique_ptr<DetectorSession> session(new DetectorSession(std::move(impl)));
  // A refused thresholds text destroys the new session and returns null.
  if (!session->setThresholds(config.thresholds, p_error)) return nullptr;
  return session;
}

int DetectorSession::frameSize() const { return m_impl->frameSize; }

uint64_t DetectorSession::frameDurationNs() const { return m_impl->frameDurationNs(); }

bool DetectorSession::process(const int16_t *p_samples, uint64_t timestamp_ns, std::vector<DetectedEvent> *p_events) {
  Impl &s = *m_impl;
  // Every non-padding frame the session analyses during this push is stamped with this time.
  s.pushNs = timestamp_ns;
  s.lastFailed = false;
  s.collect(
      [&](bool first, zqEventsIncident *p_out, int32_t *p_count) {
        // Samples go in only on the first call; later calls pass 0 samples just to drain waiting
        // incidents.
        return zqEvents_SessionPush(s.session, p_samples, first ? s.frameSize : 0, p_out, ZQ_EVENTS_OUTPUT_CAPACITY,
                                    p_count);
      },
      p_events);
  return !s.lastFailed;
}

void DetectorSession::endOfInput(uint64_t next_timestamp_ns, std::vector<DetectedEvent> *p_events) {
  Impl &s = *m_impl;
  // With no frame since the last finish there is nothing to pad, so it goes straight to finish.
  if (s.haveFirst) {
    // Padding frames are stamped from the time just after the last real frame, one frame apart.
    s.paddingBaseNs = next_timestamp_ns;
    s.paddingFrames = 0;
    s.collect(
        [&](bool, zqEventsIncident *p_out, int32_t *p_count) {
          return zqEvents_SessionEndInput(s.session, p_out, ZQ_EVENTS_OUTPUT_CAPACITY, p_count);
        },
        p_events);
  }
  finish(p_events);
}

void DetectorSession::finish(std::vector<DetectedEvent> *p_events) {
  Impl &s = *m_impl;
  s.collect(
      [&](bool, zqEventsIncident *p_out, int32_t *p_count) {
        return zqEvents_SessionBreak(s.session, p_out, ZQ_EVENTS_OUTPUT_CAPACITY, p_count);
      },
      p_events);
  // With haveFirst false, the next frame pushed re-anchors the index and the timestamps.
  s.openStarts.clear();
  s.analyses.clear();
  s.frameTimes.clear();
  s.haveFirst = false;
}

bool DetectorSession::setThresholds(const std::string &text, std::string *p_error) {
  Impl &s = *m_impl;
  char note[256] = {0};
  char error[512] = {0};
  const int32_t code = zqEvents_SessionSetThresholds(s.session, nullptr, text.c_str(), note, sizeof note, error,
                                                     sizeof error);
  if (code != ZQ_EVENTS_OK) {
    *p_error = text.empty() ? std::string(error) : std::string("thresholds='") + text + "' is refused: " + error;
    return false;
  }
  // Stays the engine default if the library leaves it unset.
  int32_t origin = ZQ_EVENTS_THRESHOLDS_ENGINE_DEFAULT;
  float values[ZQ_AUDIO_CLASS_COUNT];
  zqEvents_SessionThresholds(s.session, values, &origin);
  s.origin = origin == ZQ_EVENTS_THRESHOLDS_HOST    ? ThresholdsOrigin::kProperty
             : origin == ZQ_EVENTS_THRESHOLDS_MODEL ? ThresholdsOrigin::kModel
                                                    : ThresholdsOrigin::kEngineDefault;
  s.thresholdsNote = note;
  return true;
}

std::string DetectorSession::thresholdsText() const {
  const Impl &s = *m_impl;
  float values[ZQ_AUDIO_CLASS_COUNT];
  // values holds class c at c-1, while labels.names holds it at c.
  zqEvents_SessionThresholds(s.session, values, nullptr);
  std::string text;
  for (int c = 1; c <= ZQ_AUDIO_CLASS_COUNT; ++c) {
    // Four significant digits show every threshold a person writes;
    // to_chars writes a '.' under any LC_NUMERIC.
    char value[32];
    const std::to_chars_result r = std::to_chars(value, value + sizeof value, values[c - 1],
                                                 std::chars_format::general, 4);
    // to_chars writes no NUL, so r.ptr bounds the string.
    text += (c > 1 ? "," : "") + std::string(s.labels.names[c]) + "=" + std::string(value, r.ptr);
  }
  return text;
}

ThresholdsOrigin DetectorSession::thresholdsOrigin() const { return m_impl->origin; }

const std::string &DetectorSession::thresholdsNote() const { return m_impl->thresholdsNote; }

}  // namespace zq_gst
