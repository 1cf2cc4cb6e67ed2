// Command-line options of zq-detect and their parser.
#ifndef ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_
#define ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "event_writer.h"

namespace zq_detect {

// A threshold given on the command line: by class index (1..7) or by label,
// resolved against the model's labels once they are known.
struct ThresholdSetting {
  int classIndex = 0;    // 1..7, or 0 when given by label
  std::string label;     // set when given as label=value
  float value = 0.0f;
};

struct Options {
  std::vector<std::string> inputs;  // file paths, "-" for stdin
  std::optional<std::string> modelFolder;
  std::optional<int> rate;          // engine rate; default: the file's when supported, else 16000
  int frameMs = 40;
  std::vector<ThresholdSetting> thresholds;
  OutputFormat format = OutputFormat::kJsonLines;
  bool allFrames = false;
  bool quiet = false;
  std::optional<std::string> plotPath;
  bool help = false;
  bool version = false;
};

// Parses argv. On a usage error returns false and sets *p_error to a
// one-line explanation.
bool parseOptions(int argc, char **argv, Options *p_options, std::string *p_error);

// The --help text.
const char *usageText();

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_
