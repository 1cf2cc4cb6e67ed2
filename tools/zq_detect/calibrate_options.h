// Command-line options of zq-detect calibrate and their parser.
#ifndef ZQ_TOOLS_ZQ_DETECT_CALIBRATE_OPTIONS_H_
#define ZQ_TOOLS_ZQ_DETECT_CALIBRATE_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "zq_events.h"

namespace zq_detect {

// The budget of false classified incidents per hour of background for each
// class when --max-false-per-hour is not given, and the largest accepted.
constexpr double kDefaultMaxFalsePerHour = 1.0;
constexpr double kMaxMaxFalsePerHour = 1e6;

struct CalibrateOptions {
  std::string folder;                   // DIR/<label>/* of labelled recordings
  std::vector<std::string> background;  // files or folders of background recordings
  double maxFalsePerHour = kDefaultMaxFalsePerHour;
  double mergeGap = ZQ_EVENTS_DEFAULT_MERGE_GAP;
  std::optional<std::string> modelFolder;
  std::optional<int> rate;
  std::optional<int> frameMs;
  bool quiet = false;
  bool help = false;
};

// Parses argv, argv[0] being "calibrate". Returns "" or the one-line usage
// problem.
std::string parseCalibrateOptions(int argc, char **argv, CalibrateOptions *p_options);

// The calibrate --help text.
std::string calibrateUsageText();

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_CALIBRATE_OPTIONS_H_
