// One analysed stream, the routine every host runs over the engine: frames
// cut from any pieces of samples, the engine, the incident merger, the one
// end-of-input padding and the break that settles the engine (rules in
// zq_events.h, "Session"). Behind the zqEvents_Session* functions.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_SESSION_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_SESSION_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zq_events.h"
#include "zq_incident_merger.h"
#include "zq_thresholds.h"

namespace zq_events {

class Session {
 public:
  // Throws SessionRefused (with a ZQ_EVENTS_PROBLEM_*) when the config is
  // refused, std::bad_alloc when memory runs out.
  explicit Session(const zqEventsSessionConfig &config);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // The C functions' work; incidents completed are appended to *p_out.
  void push(const int16_t *p_samples, size_t count, std::vector<zqEventsIncident> *p_out);
  void endInput(std::vector<zqEventsIncident> *p_out);
  void breakStream(std::vector<zqEventsIncident> *p_out);
  // False (nothing changed) while a stream is open or for an index out of range.
  bool seek(int64_t next_index);
  // "" on success, else the reason (the thresholds in use stay); *p_note
  // receives the parser's note.
  std::string setThresholds(const float *p_values, const char *p_text, std::string *p_note);

  int64_t nextIndex() const { return m_nextIndex; }
  bool streamOpen() const { return m_framesInStream > 0 || !m_held.empty(); }
  int frameSamples() const { return m_frameSamples; }
  const Thresholds &thresholds() const { return m_thresholds; }
  int32_t thresholdsOrigin() const { return m_origin; }
  const ClassLabels &labels() const { return m_labels; }
  const zqEventsSessionStats &stats() const { return m_stats; }

  // Incidents completed but not yet handed out through the C interface.
  std::deque<zqEventsIncident> waiting;

 private:
  // One frame through the engine, the callback and the merger; true when
  // it carried an analysis or the engine failed on it.
  bool runFrame(const int16_t *p_samples, int32_t flags, std::vector<zqEventsIncident> *p_out);
  void settleEngine();

  int m_frameSamples;
  zqAudioEngine *m_engine = nullptr;
  bool m_ownsEngine = false;
  ClassLabels m_labels;
  Thresholds m_modelThresholds{};
  bool m_modelRecommends = false;
  Thresholds m_thresholds{};
  int32_t m_origin = ZQ_EVENTS_THRESHOLDS_ENGINE_DEFAULT;
  std::unique_ptr<IncidentMerger> m_merger;
  bool m_incidentsWithFrames;
  zqEventsFrameCallback m_onFrame;
  void *m_user;
  std::vector<int16_t> m_held;  // samples not yet a whole frame
  int64_t m_nextIndex = 0;
  int64_t m_framesInStream = 0;  // frames since the last end of input or break
  // Audio went in since the last end of input: the engine may be counting
  // down towards an analysis of it. It does not say whether it is, and
  // settling one that is not gives its noise floor needless zeros.
  bool m_unsettled = false;
  zqEventsSessionStats m_stats{};
};

// Why a session was refused.
struct SessionRefused {
  int32_t problem;
  std::string reason;
};

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_SESSION_H_
