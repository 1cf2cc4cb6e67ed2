// One camera's analysis across its connections: the events library's session
// (engine, incident merger, end-of-input padding, breaks) fed with the
// samples its streams deliver, and the camera's level reports. Free of
// GStreamer and of the reporter, so that tests drive it with samples of
// their own.
#ifndef ZQ_TOOLS_ZQ_WATCH_CAMERA_ANALYSIS_H_
#define ZQ_TOOLS_ZQ_WATCH_CAMERA_ANALYSIS_H_

#include <zq_audio_analytics.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watch_config.h"
#include "zq_class_labels.h"
#include "zq_events.h"
#include "zq_thresholds.h"

namespace zq_watch {

// What is decided for a camera before anything starts.
struct CameraSetup {
  CameraConfig camera;
  std::string modelFolder;
  int rate = 16000;
  int frameMs = 40;
  zq_events::Thresholds thresholds{};
  zq_events::ClassLabels labels = zq_events::defaultLabels();
  std::string warning;  // what the host should tell before it starts ("" when nothing)
};

struct SessionDeleter {
  void operator()(zqEventsSession *p_session) const { zqEvents_SessionRelease(p_session); }
};
using SessionPtr = std::unique_ptr<zqEventsSession, SessionDeleter>;

// labels as the library's C functions take them.
zqEventsLabels eventsLabels(const zq_events::ClassLabels &labels);

// True when the camera's session can be made: the model loads and the
// thresholds are taken. *p_error (may be null) receives the reason.
bool engineLoads(const CameraSetup &setup, std::string *p_error = nullptr);

// Where an analysis reports. Every member may be left empty.
struct AnalysisOutput {
  // An incident opened or ended; reason is "" unless closeStream ended it.
  std::function<void(const zqEventsIncident &incident, const std::string &reason)> incident;
  // A problem that does not stop the camera.
  std::function<void(const std::string &text)> warning;
  // The mean level in dBFS of the last levelInterval seconds, at stream
  // time `time` (seconds on the camera's timeline).
  std::function<void(double time, double dbfs)> level;
  double levelInterval = 0;  // seconds; 0: no level reports
  // Each frame of audio heard (not padding), before the merger's incidents
  // of it are reported: frame `index` of the camera's timeline, frameSize() samples.
  std::function<void(int64_t index, const int16_t *p_samples)> frame;
  // The engine made (or failed) an analysis.
  std::function<void()> analysis;
  // The stream ended (closeStream), after its open incidents were ended.
  std::function<void()> closed;
};

// Samples per frame of a camera's analysis.
int frameSamples(const CameraSetup &setup);

class CameraAnalysis {
 public:
  // Makes the session. ready() tells whether the engine loaded.
  CameraAnalysis(const CameraSetup &setup, AnalysisOutput output);

  bool ready() const { return m_session != nullptr; }
  int frameSize() const { return m_frameSize; }
  double frameSeconds() const { return m_frameSeconds; }
  // The next frame's index on the camera's timeline.
  int64_t nextIndex() const;
  // True while the current stream holds frames or samples.
  bool streamOpen() const;

  // The next samples fed start frame `index` (>= 0) of the timeline. Call
  // it between streams (before the first feed or after closeStream).
  void startAt(int64_t index);

  // Analyses the whole frames that count samples complete; the rest waits
  // for the next call. Requires ready().
  void feed(const int16_t *p_samples, size_t count);

  // Ends a recording through the session's end of input (zqEvents_SessionEndInput):
  // the last partial frame is completed with silence, then quiet frames
  // finish a countdown the end cut short, and its analysis is reported.
  // Requires ready(); call closeStream afterwards.
  void endRecording();

  // Ends the stream (a gap, the source lost, shutdown) with
  // zqEvents_SessionBreak: drops the partial frame, ends the open incidents
  // with `reason`, and settles the engine, so that no analysis of the next
  // stream covers audio from this one.
  void closeStream(const std::string &reason);

 private:
  static void onFrame(void *p_user, const zqEventsFrame *p_frame);
  void report(const zqEventsIncident &incident, const std::string &reason);
  // Reports what a session call hands out, calling it again while incidents wait.
  template <typename Call>
  void collect(Call call, const std::string &reason);

  const int m_frameSize;
  const double m_frameSeconds;
  AnalysisOutput m_output;
  SessionPtr m_session;
  double m_levelPower = 0;  // sum of squared frame RMS since the last level report
  int64_t m_levelFrames = 0;
  bool m_warnedFailure = false;  // a failed analysis was told
  // Incidents a recording's end completed: reported by closeStream, with its reason.
  std::vector<zqEventsIncident> m_endedAtEnd;
  bool m_heldForClose = false;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_CAMERA_ANALYSIS_H_
