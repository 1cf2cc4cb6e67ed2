#include "camera_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "audio_stream.h"
#include "backoff.h"
#include "engine_support.h"
#include "stream_timeline.h"
#include "zq_event_levels.h"
#include "zq_incident_merger.h"

namespace zq_watch {
namespace {

using Clock = std::chrono::steady_clock;

// Frames that can still complete a countdown after a stream ended.
constexpr int kMaxPaddingFrames = 24;
// Timestamps further than this from where the samples so far lead are a
// gap (or a jump back): the incident in progress is closed there.
constexpr double kGapToleranceSeconds = 0.2;
// A connection that delivered audio for this long counts as a success for
// the retry schedule.
constexpr std::chrono::seconds kStableConnection(10);
// How long one pull waits, so a stop request is seen promptly.
constexpr std::chrono::milliseconds kPullWait(100);

struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
using EnginePtr = std::unique_ptr<zqAudioEngine, EngineDeleter>;

EnginePtr makeEngine(const CameraSetup &setup) {
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = setup.rate;
  init.channels = 1;
  init.frameLengthMs = setup.frameMs;
  init.modelFolder = setup.modelFolder.c_str();
  EnginePtr engine(zqAudio_Init(&init));
  if (!engine) return engine;
  zqAudioParams params;
  std::copy(setup.thresholds.begin(), setup.thresholds.end(), params.thresholds);
  if (zqAudio_SetParams(engine.get(), &params) != ZQ_AUDIO_SUCCESS) engine.reset();
  return engine;
}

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
    // As zq-detect: the engine's own configuration, said out loud, since the
    // model hears its features differently there.
    s.warning = "the model was trained for " + std::to_string(s.rate) + " Hz with " + std::to_string(s.frameMs) +
                " ms frames, which the engine does not analyse; at 16000 Hz with 40 ms frames its features differ "
                "and it detects far less";
    s.rate = 16000;
    s.frameMs = 40;
  }
  s.thresholds.fill(zq_events::kEngineDefaultThreshold);
  if (model.thresholds.status == zq_events::StreamStatus::kRead) s.thresholds = model.thresholds.value;
  if (!camera.thresholds.empty()) {
    std::string note;
    const std::string problem = zq_events::parseThresholds(camera.thresholds, s.labels, &s.thresholds, &note);
    if (!problem.empty()) {
      throw ConfigError((camera.thresholdsAt.empty() ? config_path : camera.thresholdsAt) + ": camera '" +
                        camera.name + "': thresholds: " + problem);
    }
  }
  // One trial load per model folder and configuration: many cameras share one.
  const std::string key = s.modelFolder + "|" + std::to_string(s.rate) + "|" + std::to_string(s.frameMs);
  if (p_loaded != nullptr && p_loaded->count(key) != 0) return s;
  if (!makeEngine(s)) {
    throw std::runtime_error("camera '" + camera.name + "': the engine could not load the model from " +
                             model.containerPath + " ('zq-container verify' tells why)");
  }
  if (p_loaded != nullptr) p_loaded->insert(key);
  return s;
}

// The analysis state of one camera across its connections.
struct CameraWorker::Run {
  explicit Run(const CameraSetup &setup)
      : frameSize(setup.rate / 1000 * setup.frameMs),
        frameSeconds(static_cast<double>(frameSize) / setup.rate),
        levels(frameSize) {
    zq_events::MergerConfig config;
    config.sampleRate = setup.rate;
    config.frameSamples = frameSize;
    config.mergeGap = setup.camera.mergeGap;
    config.reportOpened = true;
    config.labels = setup.labels;
    merger = std::make_unique<zq_events::IncidentMerger>(config);
    engine = makeEngine(setup);
  }

  const int frameSize;
  const double frameSeconds;
  EnginePtr engine;
  std::unique_ptr<zq_events::IncidentMerger> merger;
  zq_detect::LevelTrace levels;
  std::vector<int16_t> pending;  // samples not yet a whole frame
  int64_t nextIndex = 0;         // the camera's next frame on its timeline
  bool streamOpen = false;       // the merger holds frames of the current stream
  double levelPower = 0;         // sum of squared frame RMS since the last level report
  int64_t levelFrames = 0;
  bool warnedFailure = false;    // a failed analysis was told
};

CameraWorker::CameraWorker(CameraSetup setup, Reporter &reporter) : m_setup(std::move(setup)), m_reporter(reporter) {}

CameraWorker::~CameraWorker() {
  requestStop();
  join();
}

void CameraWorker::start() { m_thread = std::thread(&CameraWorker::loop, this); }

void CameraWorker::requestStop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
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
  Run run(m_setup);
  if (!run.engine) {
    m_reporter.status(name, "offline", "the engine could not be created", -1);
    return;
  }
  const double level_interval = m_reporter.levelInterval();
  auto emit = [&](const std::vector<zqEventsIncident> &incidents, const std::string &reason) {
    for (const zqEventsIncident &incident : incidents) {
      m_reporter.incident(name, incident, incident.state == ZQ_EVENTS_STATE_ENDED ? reason : std::string());
    }
  };
  // Closes what the merger holds: the stream broke, ended or is stopped.
  auto closeStream = [&](const std::string &reason) {
    run.pending.clear();
    run.levelPower = 0;
    run.levelFrames = 0;
    if (!run.streamOpen) return;
    std::vector<zqEventsIncident> incidents;
    run.merger->flush(&incidents);
    emit(incidents, reason);
    run.streamOpen = false;
  };
  // One frame through the engine and the merger; true when an analysis was
  // made or failed on it.
  auto processFrame = [&](const int16_t *p_samples, bool padding) {
    const zqAudioFrame channels[1] = {p_samples};
    zqAudioResult result;
    const int32_t code =
        zqAudio_Process(run.engine.get(), static_cast<int32_t>(run.nextIndex & 0x7fffffff), channels, &result);
    const bool failed = code != ZQ_AUDIO_SUCCESS;
    if (failed) {
      std::memset(&result, 0, sizeof result);  // the engine dropped this frame's analysis
      // Told once: a broken network fails every analysis, and a camera that
      // stays online while hearing nothing would otherwise look healthy.
      if (!run.warnedFailure) {
        m_reporter.warning(name, "frame " + std::to_string(run.nextIndex) + " could not be processed (code " +
                                     std::to_string(code) + "): its analysis failed and reports no class (a network "
                                     "whose scores are NaN or infinite, for one); later failures are not told");
        run.warnedFailure = true;
      }
    }
    run.levels.update(p_samples);
    const float rms = run.levels.rms();
    std::vector<zqEventsIncident> incidents;
    run.merger->push(run.nextIndex, result, rms, padding, &incidents);
    run.streamOpen = true;
    emit(incidents, "");
    ++run.nextIndex;
    if (!padding && level_interval > 0) {
      run.levelPower += static_cast<double>(rms) * rms;
      if (static_cast<double>(++run.levelFrames) * run.frameSeconds >= level_interval - 1e-9) {
        const double mean = std::sqrt(run.levelPower / static_cast<double>(run.levelFrames));
        m_reporter.level(name, static_cast<double>(run.nextIndex) * run.frameSeconds,
                         zq_events::rmsToDbfs(static_cast<float>(mean)));
        run.levelPower = 0;
        run.levelFrames = 0;
      }
    }
    // A failed analysis ends a countdown too, as in zq-detect.
    return result.level > 0 || failed;
  };

  const std::string uri = decodeUri(cam.url);
  const bool is_recording = uri.rfind("file:", 0) == 0;
  const Clock::time_point watch_start = Clock::now();
  Backoff backoff(cam.retry.initial, cam.retry.max);
  StreamTimeline timeline(m_setup.rate, run.frameSize, kGapToleranceSeconds);
  bool first_connection = true;
  Clock::time_point online_since;  // when the current connection first delivered audio
  while (!m_stop) {
    online_since = Clock::time_point::max();
    std::string reason;
    std::string error;
    std::unique_ptr<AudioStream> stream = AudioStream::open(cam.url, m_setup.rate, cam.rtspTransport, &error);
    bool ended = false;
    if (!stream) {
      reason = error;
    } else {
      // The camera's timeline: the first connection starts at 0 (so a
      // recording gives zq-detect's times); a later one where the wall clock
      // says, never before what was already analysed.
      const int64_t elapsed = static_cast<int64_t>(
          std::chrono::duration<double>(Clock::now() - watch_start).count() / run.frameSeconds);
      timeline.restart(first_connection ? 0 : std::max(run.nextIndex, elapsed));
      first_connection = false;
      run.nextIndex = timeline.startIndex();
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
        if (!online) {
          online = true;
          online_since = Clock::now();
          m_reporter.status(name, "online", "", -1);
        }
        if (timeline.place(chunk.hasTimestamp, chunk.timestampNs, chunk.discontinuity,
                           static_cast<int64_t>(chunk.samples.size()))) {
          // A gap or a jump: what was open ends here.
          closeStream("discontinuity");
          run.nextIndex = timeline.startIndex();
        }
        run.pending.insert(run.pending.end(), chunk.samples.begin(), chunk.samples.end());
        size_t used = 0;
        while (run.pending.size() - used >= static_cast<size_t>(run.frameSize)) {
          processFrame(run.pending.data() + used, false);
          used += static_cast<size_t>(run.frameSize);
        }
        run.pending.erase(run.pending.begin(), run.pending.begin() + static_cast<std::ptrdiff_t>(used));
      }
      if (ended && run.streamOpen && is_recording) {
        // As zq-detect ends a file: the last partial frame completed with
        // silence, then quiet frames finish a countdown the end cut short.
        // (A camera that ends is lost mid-sound; nothing is made up for it.)
        std::vector<int16_t> quiet(static_cast<size_t>(run.frameSize), 0);
        if (!run.pending.empty()) {
          std::vector<int16_t> last = run.pending;
          last.resize(static_cast<size_t>(run.frameSize), 0);
          run.pending.clear();
          processFrame(last.data(), false);
        }
        for (int k = 0; k < kMaxPaddingFrames; ++k) {
          if (processFrame(quiet.data(), true)) break;
        }
      }
    }
    stream.reset();
    if (m_stop) {
      closeStream("shutdown");
      break;
    }
    closeStream("source lost");
    // Only a connection that held for a while earns a quick retry: a source
    // that comes up and drops at once keeps backing off.
    if (Clock::now() - online_since >= kStableConnection) backoff.reset();
    const double wait = backoff.next();
    m_reporter.status(name, "offline", reason.empty() ? "source lost" : reason, wait);
    if (waitOrStop(wait)) break;
  }
  m_reporter.status(name, "offline", "shutdown", -1);
}

}  // namespace zq_watch
