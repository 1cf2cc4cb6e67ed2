// The records zq-detect prints: per frame (--frames), per incident (the
// default), per analysis (--scores) and per input (the summary).
#ifndef ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_
#define ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "zq_events.h"

namespace zq_detect {

enum class EventKind { kNone = 0, kLoud = 1, kClassified = 2 };

// What the network heard in one analysed window.
struct AnalysisScores {
  bool present = false;
  bool failed = false;  // the analysis failed (e.g. NaN scores): no probabilities
  std::array<float, 8> probabilities{};  // index 0 background, 1..7 the classes
  int topClass = 0;                      // index of the largest probability
  std::string topLabel;
  float topProbability = 0.0f;
};

struct FrameRecord {
  std::string file;         // the input as named on the command line ("-" for stdin)
  int64_t frameIndex = 0;   // 0-based frame number in the stream
  double timeSeconds = 0;   // start of the frame
  EventKind event = EventKind::kNone;
  int classIndex = 0;       // 1..7 for classified events, else 0
  std::string label;        // the class's label, empty when none
  float confidence = 0.0f;  // probability of the reported class
  int level = 0;            // 1..3 on analysis frames, else 0
  float rms = 0.0f;         // frame RMS in sample units
  float noiseFloor = 0.0f;  // noise floor in sample units
  bool padding = false;     // a quiet frame added after the input ended
  bool failed = false;      // the engine could not process the frame (its analysis failed)
  AnalysisScores scores;    // on analysis frames with --scores or --plot
};

// One analysis with what the network heard (--scores).
struct AnalysisRecord {
  std::string file;
  int64_t frameIndex = 0;   // the analysis frame
  double start = 0;         // the analysed window
  double end = 0;
  int classIndex = 0;       // reported class, 0 when none passed its threshold
  std::string label;
  float confidence = 0.0f;
  bool endOfInput = false;  // the window was completed with quiet frames
  bool failed = false;      // the analysis failed: no class, no probabilities
  AnalysisScores scores;
};

struct InputSummary {
  std::string file;
  double durationSeconds = 0;
  int64_t frames = 0;
  int64_t analyses = 0;
  bool endOfInputAnalysis = false;  // the last analysis was completed with quiet frames
  int64_t failedFrames = 0;         // frames the engine could not process (failed analyses)
  int64_t loudIncidents = 0;
  int64_t classifiedIncidents = 0;
  std::map<std::string, int64_t> byLabel;  // classified incidents per label
};

const char *eventKindName(EventKind kind);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_
