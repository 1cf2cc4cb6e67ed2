// Turns the engine's per-frame results into incidents: one record per sound,
// with start, end, duration, kind, class, peak confidence, peak level and
// the number of analyses (rules in zq_events.h).
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_MERGER_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_MERGER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "zq_class_labels.h"
#include "zq_events.h"

namespace zq_events {

// Frame indices stop here (ZQ_EVENTS_MAX_FRAME_INDEX): frame times stay exact
// in a double and index + window arithmetic cannot overflow.
constexpr int64_t kMaxFrameIndex = ZQ_EVENTS_MAX_FRAME_INDEX;

struct MergerConfig {
  int sampleRate = 16000;    // Hz, > 0
  int frameSamples = 640;    // samples per frame, > 0
  double mergeGap = ZQ_EVENTS_DEFAULT_MERGE_GAP;  // seconds, >= 0
  bool reportOpened = false; // also report an incident when it begins
  ClassLabels labels = defaultLabels();
};

class IncidentMerger {
 public:
  // Throws std::invalid_argument for a rate or frame size below 1, a
  // negative or NaN merge gap, or a label longer than kMaxLabelBytes.
  explicit IncidentMerger(const MergerConfig &config);

  // The engine's result for frame frame_index of the stream, with the
  // frame's RMS in sample units; padding marks a quiet frame added after the
  // input ended. Indices lie in [0, kMaxFrameIndex] and must follow each
  // other (the first may be any of them); otherwise throws
  // std::invalid_argument and changes nothing. Appends to
  // *p_out the incidents this frame completed (or began, when reporting
  // openings), oldest start first.
  void push(int64_t frame_index, const zqAudioResult &result, float rms, bool padding,
            std::vector<zqEventsIncident> *p_out);

  // Moves the stream on to frame_index (> the next index, at most
  // kMaxFrameIndex + 1) as if the frames
  // in between had been pushed quiet: neither loud nor analysed, not
  // padding. Incidents completed on the way are appended to *p_out. Those
  // frames do not take part in a later window's peak level. For replaying
  // analyses alone, e.g. when sweeping thresholds. Throws
  // std::invalid_argument when frame_index is not ahead of the stream.
  void skipTo(int64_t frame_index, std::vector<zqEventsIncident> *p_out);

  // Ends the stream: resolves waiting loud frames, completes every open
  // incident (appended to *p_out, oldest start first) and gets ready for a
  // new stream from any frame index.
  void flush(std::vector<zqEventsIncident> *p_out);

  double frameSeconds() const { return m_frameSeconds; }

 private:
  // A frame since the last analysis, waiting to learn whether its window
  // was classified.
  struct Waiting {
    int64_t frame;
    float rms;
    bool loud;
  };
  struct Open {
    zqEventsIncident record;
    float peakRms;
  };
  // What one analysis or one unresolved loud frame adds to an incident.
  struct Piece {
    int32_t kind;
    int32_t classIndex;
    int64_t startFrame;
    int64_t endFrame;
    float confidence;
    float peakRms;
    int32_t analyses;
    int32_t loudFrames;
    int32_t flags;
  };

  void add(const Piece &piece, std::vector<zqEventsIncident> *p_out);
  void resolveLoneLoudFrames(int64_t before_frame, std::vector<zqEventsIncident> *p_out);
  void close(int key, std::vector<zqEventsIncident> *p_out);
  // Completes every open incident that nothing after last_frame can reach
  // within the merge gap (appended to *p_out, unsorted).
  void closeUnreachable(int64_t last_frame, std::vector<zqEventsIncident> *p_out);
  zqEventsIncident finished(const Open &open, int32_t state) const;
  bool withinGap(int64_t end_frame, int64_t start_frame) const;

  MergerConfig m_config;
  double m_frameSeconds;
  std::deque<Waiting> m_waiting;
  std::map<int, Open> m_open;  // key: class index, 0 for loud
  int64_t m_nextFrame = -1;    // -1 before a stream's first frame
  int64_t m_firstFrame = 0;
  int64_t m_realEnd = 0;       // one past the last frame that was not padding
  int64_t m_nextId = 1;
};

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_MERGER_H_
