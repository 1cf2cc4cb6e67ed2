// One line of zq-detect's output: what the engine reported for one frame.
#ifndef ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_
#define ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_

#include <cstdint>
#include <string>

namespace zq_detect {

enum class EventKind { kNone = 0, kLoud = 1, kClassified = 2 };

struct FrameRecord {
  std::string file;         // the input as named on the command line ("-" for stdin)
  int64_t frameIndex = 0;   // 0-based frame number in the stream
  double timeSeconds = 0;   // start of the frame
  EventKind event = EventKind::kNone;
  int classIndex = 0;       // 1..7 for classified events, else 0
  std::string label;        // the class's label, empty when unknown or none
  float confidence = 0.0f;  // probability of the reported class
  int level = 0;            // 1..3 on analysis frames, else 0
  // Level meter values for the per-frame trace (--all-frames).
  float rms = 0.0f;
  float noiseFloor = 0.0f;
};

const char *eventKindName(EventKind kind);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_FRAME_RECORD_H_
