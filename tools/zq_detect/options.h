// Command-line options of zq-detect and their parser.
#ifndef ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_
#define ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "event_writer.h"
#include "zq_events.h"

namespace zq_detect {

struct Options {
  std::vector<std::string> inputs;  // file paths, "-" for stdin
  std::optional<std::string> modelFolder;
  std::optional<int> rate;          // engine rate; default: the model's training rate
  std::optional<int> frameMs;       // frame length; default: the model's training frame length
  std::optional<std::string> thresholds;  // as written; parsed once the model's labels are known
  OutputFormat format = OutputFormat::kJsonLines;
  bool frames = false;              // per-frame records instead of incidents
  bool allFrames = false;           // every frame, with the noise floor (implies frames)
  double mergeGap = ZQ_EVENTS_DEFAULT_MERGE_GAP;  // seconds between intervals that still form one incident
  bool openEvents = false;          // also report an incident when it begins
  bool summary = false;             // the per-input summary as a final record on stdout
  bool scores = false;              // the eight probabilities of every analysis
  bool quiet = false;
  std::optional<std::string> plotPath;  // file, or with several inputs a folder or a {name} pattern
  bool help = false;
  bool version = false;
};

// Parses argv (CLI11, through CommandLine). On a usage error returns false
// and sets *p_error to a one-line explanation.
bool parseOptions(int argc, char **argv, Options *p_options, std::string *p_error);

// The --help text.
std::string usageText();

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_OPTIONS_H_
