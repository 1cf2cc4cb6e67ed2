#include "camera_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zq_event_levels.h"

namespace zq_watch {
namespace {

// Frames that can still complete a countdown after a recording ended.
constexpr int kMaxPaddingFrames = ZQ_EVENTS_SETTLE_FRAMES;

}  // namespace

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

int frameSamples(const CameraSetup &setup) { return setup.rate / 1000 * setup.frameMs; }

CameraAnalysis::CameraAnalysis(const CameraSetup &setup, AnalysisOutput output)
    : m_frameSize(frameSamples(setup)),
      m_frameSeconds(static_cast<double>(m_frameSize) / setup.rate),
      m_output(std::move(output)),
      m_engine(makeEngine(setup)),
      m_levels(m_frameSize) {
  zq_events::MergerConfig config;
  config.sampleRate = setup.rate;
  config.frameSamples = m_frameSize;
  config.mergeGap = setup.camera.mergeGap;
  config.reportOpened = true;
  config.labels = setup.labels;
  m_merger = std::make_unique<zq_events::IncidentMerger>(config);
}

void CameraAnalysis::emit(const std::vector<zqEventsIncident> &incidents, const std::string &reason) {
  if (!m_output.incident) return;
  for (const zqEventsIncident &incident : incidents) {
    m_output.incident(incident, incident.state == ZQ_EVENTS_STATE_ENDED ? reason : std::string());
  }
}

bool CameraAnalysis::processFrame(const int16_t *p_samples, bool padding) {
  const zqAudioFrame channels[1] = {p_samples};
  zqAudioResult result;
  const int32_t code = zqAudio_Process(m_engine.get(), static_cast<int32_t>(m_nextIndex & 0x7fffffff), channels, &result);
  const bool failed = code != ZQ_AUDIO_SUCCESS;
  if (failed) {
    std::memset(&result, 0, sizeof result);  // the engine dropped this frame's analysis
    // Told once: a broken network fails every analysis, and a camera that
    // stays online while hearing nothing would otherwise look healthy.
    if (!m_warnedFailure && m_output.warning) {
      m_output.warning("frame " + std::to_string(m_nextIndex) + " could not be processed (code " +
                       std::to_string(code) + "): its analysis failed and reports no class (a network "
                       "whose scores are NaN or infinite, for one); later failures are not told");
    }
    m_warnedFailure = true;
  }
  if (!padding) m_unsettled = true;
  if (!padding && m_output.frame) m_output.frame(m_nextIndex, p_samples);
  if ((result.level > 0 || failed) && m_output.analysis) m_output.analysis();
  m_levels.update(p_samples);
  const float rms = m_levels.rms();
  std::vector<zqEventsIncident> incidents;
  m_merger->push(m_nextIndex, result, rms, padding, &incidents);
  m_streamOpen = true;
  emit(incidents, "");
  ++m_nextIndex;
  if (!padding && m_output.levelInterval > 0) {
    m_levelPower += static_cast<double>(rms) * rms;
    if (static_cast<double>(++m_levelFrames) * m_frameSeconds >= m_output.levelInterval - 1e-9) {
      const double mean = std::sqrt(m_levelPower / static_cast<double>(m_levelFrames));
      if (m_output.level) {
        m_output.level(static_cast<double>(m_nextIndex) * m_frameSeconds,
                       zq_events::rmsToDbfs(static_cast<float>(mean)));
      }
      m_levelPower = 0;
      m_levelFrames = 0;
    }
  }
  // A failed analysis ends a countdown too, as in zq-detect.
  return result.level > 0 || failed;
}

void CameraAnalysis::feed(const int16_t *p_samples, size_t count) {
  m_pending.insert(m_pending.end(), p_samples, p_samples + count);
  size_t used = 0;
  while (m_pending.size() - used >= static_cast<size_t>(m_frameSize)) {
    processFrame(m_pending.data() + used, false);
    used += static_cast<size_t>(m_frameSize);
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void CameraAnalysis::endRecording() {
  const std::vector<int16_t> quiet(static_cast<size_t>(m_frameSize), 0);
  if (!m_pending.empty()) {
    std::vector<int16_t> last = m_pending;
    last.resize(static_cast<size_t>(m_frameSize), 0);
    m_pending.clear();
    processFrame(last.data(), false);
  }
  for (int k = 0; k < kMaxPaddingFrames; ++k) {
    if (processFrame(quiet.data(), true)) break;
  }
  // An analysis ran (or failed), or none was due: no countdown is left.
  m_unsettled = false;
}

void CameraAnalysis::closeStream(const std::string &reason) {
  m_pending.clear();
  m_levelPower = 0;
  m_levelFrames = 0;
  if (m_unsettled) {
    // The engine counts on across streams: a countdown this stream left
    // open would be completed by the next stream's frames, and its
    // analysis, of audio from before them, reported as theirs.
    zqEvents_SettleEngine(m_engine.get(), nullptr);
    m_unsettled = false;
  }
  if (m_streamOpen) {
    std::vector<zqEventsIncident> incidents;
    m_merger->flush(&incidents);
    emit(incidents, reason);
    m_streamOpen = false;
  }
  if (m_output.closed) m_output.closed();
}

}  // namespace zq_watch
