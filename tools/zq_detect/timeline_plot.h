// Draws a recording's timeline with cairo: frame loudness, the noise floor,
// the trigger and loud levels, and the reported events with their labels.
#ifndef ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
#define ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_

#include <string>
#include <vector>

#include "frame_record.h"

namespace zq_detect {

struct TimelineData {
  std::string title;
  double frameSeconds = 0.04;
  std::vector<float> rms;         // one value per frame
  std::vector<float> noiseFloor;  // one value per frame
  float triggerMargin = 750.0f;
  float loudMargin = 7500.0f;
  std::vector<FrameRecord> events;  // event and analysis frames only
};

// Writes a PNG or SVG picture (chosen by the path's extension, ".png" or
// ".svg"). Throws std::runtime_error when the extension is neither or the
// file cannot be written.
void writeTimelinePlot(const TimelineData &data, const std::string &path);

// True when the path ends in ".png" or ".svg" (case-insensitive).
bool isSupportedPlotPath(const std::string &path);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
