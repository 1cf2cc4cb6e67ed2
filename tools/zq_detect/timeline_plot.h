// Draws a recording's timeline with cairo: frame loudness in dBFS, the noise
// floor, the trigger and loud levels, the reported events with their labels,
// and below it what the network heard in every analysed window (top class
// and probability) against each class's threshold.
#ifndef ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
#define ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frame_record.h"

namespace zq_detect {

// One event or analysis frame as the picture needs it (small: a long input
// can have one per frame).
struct PlotEvent {
  int64_t frame = 0;
  EventKind event = EventKind::kNone;
  int8_t classIndex = 0;
  int8_t level = 0;            // 1..3 on analysis frames
  bool failed = false;         // the analysis failed
  bool scoresPresent = false;  // what the network heard is known
  int8_t topClass = 0;
  float confidence = 0.0f;
  float topProbability = 0.0f;
};

// What the picture shows: the last maxFrames frames of the input (a live
// stream or a long file is drawn as its latest stretch, so memory stays
// bounded), the events inside them, and the quiet frames added after the
// end when they completed an analysis.
struct TimelineData {
  std::string title;
  double frameSeconds = 0.04;
  size_t maxFrames = 90000;       // one hour of 40 ms frames
  int64_t firstFrame = 0;         // frame index of rms[0]; earlier frames fell out of the window
  std::deque<float> rms;          // one value per frame
  std::deque<float> noiseFloor;   // one value per frame
  int64_t paddedFrames = 0;       // quiet frames after the end that completed the last analysis
  float triggerMargin = 750.0f;
  float loudMargin = 7500.0f;
  std::deque<PlotEvent> events;   // event and analysis frames inside the window, oldest first
  std::array<float, 7> thresholds{};  // class index i + 1 at i
  std::array<std::string, 8> labels;  // index 0 background, 1..7 the classes

  // Appends the next frame's level, dropping the oldest frame (and the
  // events that only it held) once maxFrames are kept.
  void addFrame(float frame_rms, float floor);
  // Keeps an event or analysis frame (record.frameIndex at or after the
  // window's first frame).
  void addEvent(const FrameRecord &record);
};

// Writes a PNG or SVG picture (chosen by the path's extension, ".png" or
// ".svg"). The picture goes to a new file beside path that then replaces it,
// so a failed write never leaves a half picture or destroys the old one; a
// symbolic link at path is written through (its target is replaced). Throws
// std::runtime_error when the extension is neither or the file cannot be
// written.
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

// Checks, before any work and without creating anything, that a picture can
// be written to path: its folder exists and is writable, and path is not a
// folder, a device, a FIFO, a dangling symbolic link, or one of the inputs
// (under any name). Returns "" or the reason.
std::string checkPlotPath(const std::string &path, const std::vector<std::string> &inputs);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_TIMELINE_PLOT_H_
