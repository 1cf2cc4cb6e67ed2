/*
 * Runs one camera's audio through an events-library session and turns what the session produces
 * into AnalysisOutput calls. The constructor registers onFrame as the session's frame hook, so
 * feed, endRecording and closeStream report incidents two ways: those attached to frames arrive
 * through onFrame, and those a call hands back are drained by collect. Both paths pass through
 * report. endRecording holds back the incidents it ends so that the following closeStream reports
 * them with its own reason. closeStream also resets the level accumulation that onFrame builds up.
 */
#include "camera_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zq_event_levels.h"

namespace zq_watch {
namespace {

// Fields not set here stay 0 because the whole config is zeroed first. labels lives on this stack
// frame and is only pointed to for the create call. The error text reaches *p_error only when
// creation fails and p_error is given.
SessionPtr makeSession(const CameraSetup &setup, zqEventsFrameCallback on_frame, void *p_user, std::string *p_error) {
  zqEventsSessionConfig config;
  std::memset(&config, 0, sizeof config);
  config.sampleRate = setup.rate;
  config.frameMs = setup.frameMs;
  config.modelFolder = setup.modelFolder.c_str();
  const zqEventsLabels labels = eventsLabels(setup.labels);
  config.labels = &labels;
  config.thresholds = setup.thresholds.data();
  config.mergeGap = setup.camera.mergeGap;
  config.reportOpened = 1;
  // A frame's incidents are reported after the frame's own hooks, in frame order.
  config.incidentsWithFrames = 1;
  config.onFrame = on_frame;
  config.user = p_user;
  char error[512] = {0};
  SessionPtr session(zqEvents_SessionCreate(&config, nullptr, error, sizeof error));
  if (!session && p_error != nullptr) *p_error = error;
  return session;
}

}  // namespace

zqEventsLabels eventsLabels(const zq_events::ClassLabels &labels) {
  zqEventsLabels out;
  std::memset(&out, 0, sizeof out);
  // Because the struct was zeroed and at most ZQ_EVENTS_LABEL_SIZE - 1 characters are copied,
  // every name stays NUL-terminated, even a truncated one.
  for (size_t i = 0; i < labels.size(); ++i) std::strncpy(out.names[i], labels[i].c_str(), ZQ_EVENTS_LABEL_SIZE - 1);
  return out;
}

// The integer division comes first: 16000 Hz with 40 ms gives 16 * 40 = 640 samples, and 44100 Hz
// would give 44 * 40 = 1760.
int frameSamples(const CameraSetup &setup) { return setup.rate / 1000 * setup.frameMs; }

bool engineLoads(const CameraSetup &setup, std::string *p_error) {
  return makeSession(setup, nullptr, nullptr, p_error) != nullptr;
}

// m_frameSeconds reads m_frameSize, which is declared, and so initialised, before it: 640 samples
// at 16000 Hz gives 0.04 s. The session gets this object as its user pointer, which is how onFrame
// reaches it.
CameraAnalysis::CameraAnalysis(const CameraSetup &setup, AnalysisOutput output)
    : m_frameSize(frameSamples(setup)),
      m_frameSeconds(static_cast<double>(m_frameSize) / setup.rate),
      m_output(std::move(output)),
      m_session(makeSession(setup, &CameraAnalysis::onFrame, this, nullptr)) {}

int64_t CameraAnalysis::nextIndex() const { return zqEvents_SessionNextIndex(m_session.get()); }

bool CameraAnalysis::streamOpen() const { return zqEvents_SessionStreamOpen(m_session.get()) != 0; }

void CameraAnalysis::startAt(int64_t index) { zqEvents_SessionSeek(m_session.get(), index); }

void CameraAnalysis::onFrame(void *p_user, const zqEventsFrame *p_frame) {
  CameraAnalysis &self = *static_cast<CameraAnalysis *>(p_user);
  if ((p_frame->flags & ZQ_EVENTS_FRAME_FAILED) != 0) {
    // Told once: a broken network fails every analysis, and a camera that
    // stays online while hearing nothing would otherwise look healthy.
    if (!self.m_warnedFailure && self.m_output.warning) {
      self.m_output.warning("frame " + std::to_string(p_frame->index) + " could not be processed (code " +
                            std::to_string(p_frame->code) + "): its analysis failed and reports no class (a network "
                            "whose scores are NaN or infinite, for one); later failures are not told");
    }
    self.m_warnedFailure = true;
  }
  // Padding frames, the silence added at the end of input, reach neither the frame hook nor the
  // level average.
  const bool padding = (p_frame->flags & ZQ_EVENTS_FRAME_PADDING) != 0;
  if (!padding && self.m_output.frame) self.m_output.frame(p_frame->index, p_frame->samples);
  if ((p_frame->result.level > 0 || (p_frame->flags & ZQ_EVENTS_FRAME_FAILED) != 0) && self.m_output.analysis) {
    self.m_output.analysis();
  }
  for (int32_t i = 0; i < p_frame->incidentCount; ++i) self.report(p_frame->incidents[i], "");
  if (padding || self.m_output.levelInterval <= 0) return;
  const double rms = p_frame->rms;
  self.m_levelPower += rms * rms;
  // Levels average power: the squared RMS values are averaged, then rooted. The 1e-9 slack absorbs
  // rounding, so with 0.04 s frames and a 1 s interval the 25th frame reports even if 25 * 0.04
  // comes out just under 1. The time given is that frame's end: frame index 24 gives 25 * 0.04 =
  // 1.0 s.
  if (static_cast<double>(++self.m_levelFrames) * self.m_frameSeconds >= self.m_output.levelInterval - 1e-9) {
    const double mean = std::sqrt(self.m_levelPower / static_cast<double>(self.m_levelFrames));
    if (self.m_output.level) {
      self.m_output.level(static_cast<double>(p_frame->index + 1) * self.m_frameSeconds,
                          zq_events::rmsToDbfs(static_cast<float>(mean)));
    }
    self.m_levelPower = 0;
    self.m_levelFrames = 0;
  }
}

void CameraAnalysis::report(const zqEventsIncident &incident, const std::string &reason) {
  // What a recording's end completes ends with the stream (closeStream's reason).
  if (m_heldForClose && incident.state == ZQ_EVENTS_STATE_ENDED) {
    m_endedAtEnd.push_back(incident);
  } else if (m_output.incident) {
    m_output.incident(incident, incident.state == ZQ_EVENTS_STATE_ENDED ? reason : std::string());
  }
}

template <typename Call>
void CameraAnalysis::collect(Call call, const std::string &reason) {
  zqEventsIncident out[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  // Called again (with nothing more to do) while incidents wait.
  for (bool first = true; call(first, out, &count) == ZQ_EVENTS_OK && count > 0; first = false) {
    for (int32_t i = 0; i < count; ++i) report(out[i], reason);
  }
}

void CameraAnalysis::feed(const int16_t *p_samples, size_t count) {
  zqEventsSession *p_session = m_session.get();
  // In pieces the session's int32_t count takes.
  size_t at = 0;
  // Being a do-while, a count of 0 still makes one push. Each piece is at most 1 << 24 samples, so
  // 20000000 samples go in as 16777216 and then 3222784. The lambda reads at by reference, and at
  // advances only after collect has drained that piece.
  do {
    const int32_t piece = static_cast<int32_t>(std::min<size_t>(count - at, 1 << 24));
    collect(
        [&](bool first, zqEventsIncident *p_out, int32_t *p_count) {
          return zqEvents_SessionPush(p_session, p_samples + at, first ? piece : 0, p_out, ZQ_EVENTS_OUTPUT_CAPACITY,
                                      p_count);
        },
        "");
    at += static_cast<size_t>(piece);
  } while (at < count);
}

void CameraAnalysis::endRecording() {
  // The flag is set around the end-of-input call so that report keeps the incidents it ends in
  // m_endedAtEnd instead of reporting them with an empty reason.
  m_heldForClose = true;
  collect(
      [&](bool, zqEventsIncident *p_out, int32_t *p_count) {
        return zqEvents_SessionEndInput(m_session.get(), p_out, ZQ_EVENTS_OUTPUT_CAPACITY, p_count);
      },
      "");
  m_heldForClose = false;
}

void CameraAnalysis::closeStream(const std::string &reason) {
  // A partial level interval is dropped, so the next stream's first level report covers only that
  // stream's own frames.
  m_levelPower = 0;
  m_levelFrames = 0;
  if (m_output.incident) {
    // The held incidents go out first, then the break ends whatever is still open. Both get
    // reason, and the closed hook fires last.
    for (const zqEventsIncident &incident : m_endedAtEnd) m_output.incident(incident, reason);
  }
  m_endedAtEnd.clear();
  collect(
      [&](bool, zqEventsIncident *p_out, int32_t *p_count) {
        return zqEvents_SessionBreak(m_session.get(), p_out, ZQ_EVENTS_OUTPUT_CAPACITY, p_count);
      },
      reason);
  if (m_output.closed) m_output.closed();
}

}  // namespace zq_watch
