// Draws a recording's timeline with cairo: frame loudness in dBFS, the noise
// floor, the trigger and loud levels, the reported events with their labels,
// and below it what the network heard in every analysed window (top class
// and probability) against each class's threshold.
#ifndef ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
#define ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_

#include <array>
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
  std::vector<FrameRecord> events;  // event and analysis frames only (analyses with their scores)
  std::array<float, 7> thresholds{};  // class index i + 1 at i
  std::array<std::string, 8> labels;  // index 0 background, 1..7 the classes
};

// Writes a PNG or SVG picture (chosen by the path's extension, ".png" or
// ".svg"). Throws std::runtime_error when the extension is neither or the
// file cannot be written.
void writeTimelinePlot(const TimelineData &data, const std::string &path);

// True when the path ends in ".png" or ".svg" (case-insensitive).
bool isSupportedPlotPath(const std::string &path);

// The picture path of each input: plot_path itself for one input; with
// several, plot_path is a folder (existing, or ending in '/') that receives
// <input name>.png, or a pattern whose "{name}" becomes the input's name
// without folder and extension ("stdin" for "-"). Returns "" and fills
// *p_paths, else the reason (no .png/.svg ending, neither folder nor
// pattern, two inputs giving one picture).
std::string plotPathsFor(const std::string &plot_path, const std::vector<std::string> &inputs,
                         std::vector<std::string> *p_paths);

// Checks that path can be written now, before any work: opens it for
// appending (creating it) and removes it again if it did not exist. Returns
// "" or the system's reason.
std::string checkWritable(const std::string &path);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
