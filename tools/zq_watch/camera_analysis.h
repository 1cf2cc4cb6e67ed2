// One camera's analysis across its connections: its engine, incident merger
// and level reports, fed with the samples its streams deliver. Free of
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

#include "engine_support.h"
#include "watch_config.h"
#include "zq_class_labels.h"
#include "zq_events.h"
#include "zq_incident_merger.h"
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

struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
using EnginePtr = std::unique_ptr<zqAudioEngine, EngineDeleter>;

// The camera's engine with its thresholds set; null when the model does not
// load or the thresholds are not taken.
EnginePtr makeEngine(const CameraSetup &setup);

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
  // Each frame of audio heard (not padding), before the merger sees it:
  // frame `index` of the camera's timeline, frameSize() samples.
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
  // Makes the engine and the merger. ready() tells whether the engine loaded.
  CameraAnalysis(const CameraSetup &setup, AnalysisOutput output);

  bool ready() const { return m_engine != nullptr; }
  int frameSize() const { return m_frameSize; }
  double frameSeconds() const { return m_frameSeconds; }
  // The next frame's index on the camera's timeline.
  int64_t nextIndex() const { return m_nextIndex; }
  // True while the merger holds frames of the current stream.
  bool streamOpen() const { return m_streamOpen; }

  // The next samples fed start frame `index` (>= 0) of the timeline.
  void startAt(int64_t index) { m_nextIndex = index; }

  // Analyses the whole frames that count samples complete; the rest waits
  // for the next call. Requires ready().
  void feed(const int16_t *p_samples, size_t count);

  // Ends a recording as zq-detect ends a file: the last partial frame is
  // completed with silence, then quiet frames (marked as padding) finish a
  // countdown the end cut short, and its analysis is reported. Requires
  // ready(); call closeStream afterwards.
  void endRecording();

  // Ends the stream (a gap, the source lost, shutdown): drops the partial
  // frame, ends the open incidents with `reason`, and settles the engine
  // (zqEvents_SettleEngine) when audio went in since the last end of input,
  // so that no analysis of the next stream covers audio from this one.
  void closeStream(const std::string &reason);

 private:
  // One frame through the engine and the merger; true when an analysis was
  // made or failed on it.
  bool processFrame(const int16_t *p_samples, bool padding);
  void emit(const std::vector<zqEventsIncident> &incidents, const std::string &reason);

  const int m_frameSize;
  const double m_frameSeconds;
  AnalysisOutput m_output;
  EnginePtr m_engine;
  std::unique_ptr<zq_events::IncidentMerger> m_merger;
  zq_detect::LevelTrace m_levels;
  std::vector<int16_t> m_pending;  // samples not yet a whole frame
  int64_t m_nextIndex = 0;
  bool m_streamOpen = false;
  // Audio went in since the last end of input: the engine may be counting
  // down towards an analysis of it. The engine does not say whether it is,
  // and settling one that is not gives its noise floor needless zeros.
  bool m_unsettled = false;
  double m_levelPower = 0;  // sum of squared frame RMS since the last level report
  int64_t m_levelFrames = 0;
  bool m_warnedFailure = false;  // a failed analysis was told
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_CAMERA_ANALYSIS_H_
