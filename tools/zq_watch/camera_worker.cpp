#include "camera_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "audio_stream.h"
#include "backoff.h"
#include "engine_config.h"
#include "history/history.h"
#include "stream_timeline.h"
#include "zq_model_streams.h"

namespace zq_watch {
namespace {

using Clock = std::chrono::steady_clock;

// Timestamps further than this from where the samples so far lead are a
// gap (or a jump back): the incident in progress is closed there.
constexpr double kGapToleranceSeconds = 0.2;
// A connection that delivered audio for this long counts as a success for
// the retry schedule.
constexpr std::chrono::seconds kStableConnection(10);
// How long one pull waits, so a stop request is seen promptly.
constexpr std::chrono::milliseconds kPullWait(100);

}  // namespace

CameraSetup prepareCamera(const CameraConfig &camera, const std::string &config_path,
                          std::set<std::string> *p_loaded) {
  CameraSetup s;
  s.camera = camera;
  s.modelFolder = zq_detect::engineModelFolder(camera.modelFolder);
  const zq_events::ModelDescription model = zq_events::describeModel(zq_events::containerPathIn(s.modelFolder));
  // A broken labels, model_info or thresholds stream refuses the model, as
  // in every other host, rather than watching with defaults.
  const std::string broken = zq_events::modelProblem(model);
  if (!broken.empty()) throw std::runtime_error("camera '" + camera.name + "': " + broken);
  s.labels = model.labels.value;
  s.rate = model.info.value.sampleRate;
  s.frameMs = model.info.value.frameMs;
  if (!zq_detect::isSupportedConfiguration(s.rate, s.frameMs)) {
    // The engine's own configuration, said out loud, since the model hears
    // its features differently there.
    s.warning = "the model was trained for " + std::to_string(s.rate) + " Hz with " + std::to_string(s.frameMs) +
                " ms frames, which the engine does not analyse; at 16000 Hz with 40 ms frames its features differ "
                "and it detects far less";
    s.rate = 16000;
    s.frameMs = 40;
  }
  for (const std::string &label : camera.labels) {
    bool known = false;
    for (size_t k = 1; k < zq_events::kLabelCount; ++k) known = known || zq_events::sameLabel(label, s.labels[k]);
    if (!known) {
      throw ConfigError((camera.labelsAt.empty() ? config_path : camera.labelsAt) + ": camera '" + camera.name +
                        "': labels: the model has no class labelled '" + label +
                        "'; valid labels: " + zq_events::classListText(s.labels));
    }
  }
  s.thresholds.fill(zq_events::kEngineDefaultThreshold);
  if (model.thresholds.status == zq_events::StreamStatus::kRead) s.thresholds = model.thresholds.value;
  const std::string thresholds_at = camera.thresholdsAt.empty() ? config_path : camera.thresholdsAt;
  if (!camera.thresholds.empty()) {
    std::string note;
    const std::string problem = zq_events::parseThresholds(camera.thresholds, s.labels, &s.thresholds, &note);
    if (!problem.empty()) throw ConfigError(thresholds_at + ": camera '" + camera.name + "': thresholds: " + problem);
  }
  if (!camera.thresholdEntries.empty()) {
    // Each label is resolved whole by the library, and a refusal names the
    // entry's own line.
    std::vector<const char *> names;
    std::vector<double> values;
    for (const ThresholdEntry &entry : camera.thresholdEntries) {
      names.push_back(entry.label.c_str());
      values.push_back(entry.value);
    }
    const zqEventsLabels labels = eventsLabels(s.labels);
    int32_t refused = -1;
    char error[1024] = "";
    if (zqEvents_ApplyThresholdEntries(names.data(), values.data(), static_cast<int32_t>(names.size()), &labels,
                                       s.thresholds.data(), &refused, nullptr, 0, error, sizeof error) != ZQ_EVENTS_OK) {
      const bool named = refused >= 0 && static_cast<size_t>(refused) < camera.thresholdEntries.size();
      throw ConfigError((named ? camera.thresholdEntries[static_cast<size_t>(refused)].at : thresholds_at) +
                        ": camera '" + camera.name + "': thresholds: " + error);
    }
  }
  // One trial load per model folder and configuration: many cameras share one.
  const std::string key = s.modelFolder + "|" + std::to_string(s.rate) + "|" + std::to_string(s.frameMs);
  if (p_loaded != nullptr && p_loaded->count(key) != 0) return s;
  if (!engineLoads(s)) {
    throw std::runtime_error("camera '" + camera.name + "': the engine could not load the model from " +
                             model.containerPath + " ('zq-container verify' tells why)");
  }
  if (p_loaded != nullptr) p_loaded->insert(key);
  return s;
}

CameraWorker::CameraWorker(CameraSetup setup, Reporter &reporter) : m_setup(std::move(setup)), m_reporter(reporter) {}

CameraWorker::~CameraWorker() {
  requestStop();
  join();
}

void CameraWorker::start() { m_thread = std::thread(&CameraWorker::loop, this); }

void CameraWorker::requestStop(const std::string &reason) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stop) m_stopReason = reason;
    m_stop = true;
  }
  m_wake.notify_all();
}

void CameraWorker::join() {
  if (m_thread.joinable()) m_thread.join();
}

bool CameraWorker::waitOrStop(double seconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_stop.load(); });
}

void CameraWorker::loop() {
  const CameraConfig &cam = m_setup.camera;
  const std::string &name = cam.name;
  // Wall-clock time of a point on the camera's timeline: the last chunk's
  // end arrived at anchor_wall. Incidents are at most one chunk old.
  using WallClock = std::chrono::system_clock;
  WallClock::time_point anchor_wall = WallClock::now();
  double anchor_seconds = 0;
  auto wall_at = [&](double seconds) {
    return anchor_wall + std::chrono::duration_cast<WallClock::duration>(
                             std::chrono::duration<double>(seconds - anchor_seconds));
  };
  AnalysisOutput output;
  output.incident = [&](const zqEventsIncident &incident, const std::string &reason) {
    m_reporter.incident(name, incident, reason, wall_at(incident.start), wall_at(incident.end));
  };
  output.warning = [&](const std::string &text) { m_reporter.warning(name, text); };
  output.level = [&](double time, double dbfs) { m_reporter.level(name, time, dbfs); };
  output.levelInterval = m_reporter.levelInterval();
  if (History *p_history = m_reporter.history()) p_history->attach(name, m_setup.rate, frameSamples(m_setup), &output);
  CameraAnalysis analysis(m_setup, output);
  if (!analysis.ready()) {
    m_reporter.status(name, "offline", "the engine could not be created", -1);
    m_finished = true;
    return;
  }
  const std::string shown_url = redactUrl(cam.url);
  const std::string uri = decodeUri(cam.url);
  const bool is_recording = uri.rfind("file:", 0) == 0;
  const Clock::time_point watch_start = Clock::now();
  Backoff backoff(cam.retry.initial, cam.retry.max);
  StreamTimeline timeline(m_setup.rate, analysis.frameSize(), kGapToleranceSeconds);
  bool first_connection = true;
  Clock::time_point online_since;  // when the current connection first delivered audio
  while (!m_stop) {
    online_since = Clock::time_point::max();
    std::string reason;
    std::string error;
    std::unique_ptr<AudioStream> stream = AudioStream::open(cam.url, m_setup.rate, cam.rtspTransport, &error);
    const bool stream_started = stream != nullptr;
    bool ended = false;
    if (!stream) {
      reason = shown_url + ": " + error;
    } else {
      // The camera's timeline: the first connection starts at 0 (so a
      // recording gives zq-detect's times); a later one where the wall clock
      // says, never before what was already analysed.
      const int64_t elapsed = static_cast<int64_t>(
          std::chrono::duration<double>(Clock::now() - watch_start).count() / analysis.frameSeconds());
      timeline.restart(first_connection ? 0 : std::max(analysis.nextIndex(), elapsed));
      first_connection = false;
      analysis.startAt(timeline.startIndex());
      bool online = false;
      Clock::time_point last_data = Clock::now();
      AudioChunk chunk;
      while (!m_stop) {
        const PullResult got = stream->pull(kPullWait, &chunk, &reason);
        if (got == PullResult::kFailed) break;
        if (got == PullResult::kEnded) {
          ended = true;
          break;
        }
        if (got == PullResult::kTimeout) {
          const double idle = std::chrono::duration<double>(Clock::now() - last_data).count();
          if (idle >= cam.stallSeconds) {
            char text[64];
            std::snprintf(text, sizeof text, "no data for %.1f s", idle);
            reason = text;
            break;
          }
          continue;
        }
        last_data = Clock::now();
        anchor_wall = WallClock::now();
        anchor_seconds = static_cast<double>(analysis.nextIndex()) * analysis.frameSeconds() +
                         static_cast<double>(chunk.samples.size()) / m_setup.rate;
        if (!online) {
          online = true;
          online_since = Clock::now();
          m_reporter.status(name, "online", "", -1);
        }
        if (timeline.place(chunk.hasTimestamp, chunk.timestampNs, chunk.discontinuity,
                           static_cast<int64_t>(chunk.samples.size()))) {
          // A gap or a jump: what was open ends here.
          analysis.closeStream("discontinuity");
          analysis.startAt(timeline.startIndex());
        }
        analysis.feed(chunk.samples.data(), chunk.samples.size());
      }
      if (ended && analysis.streamOpen() && is_recording) {
        // A recording's end is the end of input. (A camera that ends is lost
        // mid-sound; nothing is made up for it: its countdown is settled instead.)
        analysis.endRecording();
      }
    }
    stream.reset();
    if (m_stop) {
      std::string stop_reason;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        stop_reason = m_stopReason;
      }
      analysis.closeStream(stop_reason);
      break;
    }
    if (!ended && !reason.empty() && stream_started) reason = shown_url + ": " + reason;
    analysis.closeStream("source lost");
    if (ended && is_recording && !cam.loop) {
      // A recording is watched once unless the camera asks to loop.
      m_reporter.status(name, "offline", "end of stream", -1);
      m_finished = true;
      return;
    }
    // Only a connection that held for a while earns a quick retry: a source
    // that comes up and drops at once keeps backing off.
    if (Clock::now() - online_since >= kStableConnection) backoff.reset();
    const double wait = backoff.next();
    m_reporter.status(name, "offline", reason.empty() ? "source lost" : reason, wait);
    if (waitOrStop(wait)) break;
  }
  std::string stop_reason;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stop_reason = m_stopReason;
  }
  m_reporter.status(name, "offline", stop_reason, -1);
}

}  // namespace zq_watch
