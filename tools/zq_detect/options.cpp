#include "options.h"

#include "number_text.h"
#include "zq_settings.h"

namespace zq_detect {

const char *usageText() {
  return "usage: zq-detect [options] FILE... | -\n"
         "       zq-detect calibrate [options] DIR   (thresholds from your recordings; calibrate --help)\n"
         "\n"
         "Detects loud and classified sounds in audio files (WAV, FLAC, OGG and what\n"
         "else libsndfile reads; mixed down to mono, resampled when needed) or in raw\n"
         "signed 16-bit little-endian mono PCM on standard input ('-'). Prints one record\n"
         "per incident: start, end, duration, kind (loud or classified), class and label,\n"
         "peak confidence, peak level in dBFS and the number of analyses. A sound that the\n"
         "model classifies is one classified incident (its loud frames included); loud\n"
         "frames that no analysis classified form loud incidents. A classified incident\n"
         "starts where its first analysed second starts.\n"
         "\n"
         "options:\n"
         "  --model-folder DIR    folder holding zq_audio.bin (default: ../share beside the library)\n"
         "  --rate HZ             engine rate: 16000, 32000 or 48000 (default: the rate the model\n"
         "                        was trained for, 16000 for the bundled one); files at another\n"
         "                        rate are resampled, stdin is read at this rate\n"
         "  --frame-ms MS         frame length in milliseconds (default: the model's, 40)\n"
         "  --thresholds LIST     per-class probability thresholds in [0, 1]: one value for all\n"
         "                        seven classes, seven comma-separated values for classes 1..7,\n"
         "                        or label=value / index=value pairs, e.g. 'siren=0.9, 4=0.95'.\n"
         "                        Default: the model's recommended thresholds when it carries\n"
         "                        them, else the engine's 0.99\n"
         "  --merge-gap SECONDS   intervals of one kind and class at most this far apart form\n"
         "                        one incident (default 1.0)\n"
         "  --open-events         also print an incident when it begins (state \"opened\"); the\n"
         "                        record with state \"ended\" follows when it is complete\n"
         "  --frames              per-frame records (every event frame) instead of incidents\n"
         "  --all-frames          one record per frame with the noise floor (implies --frames)\n"
         "  --scores              the eight probabilities of every analysis, classified or not\n"
         "                        (analysis records; with --frames on the analysis frames)\n"
         "  --summary             the per-input summary as a final record on standard output\n"
         "                        (otherwise it goes to standard error)\n"
         "  --format FMT          jsonl (default), csv or text\n"
         "  --plot PATH           timeline picture (.png or .svg) of the latest hour at most. With\n"
         "                        several inputs PATH is a folder (one NAME.png per input) or a\n"
         "                        pattern holding {name}. It shows the trigger level: sounds less\n"
         "                        than 750 RMS above the noise floor never reach the network\n"
         "  --quiet               no progress, notes or summary on standard error\n"
         "  --version             print the library version\n"
         "  -h, --help            this text\n"
         "\n"
         "Levels are in dBFS (0 dBFS: full scale 32768; digital silence is -150 dBFS).\n"
         "The last countdown of a file, cut short by its end, is completed with quiet\n"
         "frames; its analysis is marked end_of_input.\n"
         "\n"
         "exit status: 0 all inputs processed, 1 an input or the model could not be\n"
         "processed (the others still are), 2 usage error.\n";
}

bool parseOptions(int argc, char **argv, Options *p_options, std::string *p_error) {
  Options &o = *p_options;
  bool only_inputs = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
      o.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_inputs = true;
      continue;
    }
    std::string value;
    bool has_inline = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    auto need_value = [&](std::string *p_value) {
      if (has_inline) {
        *p_value = value;
        return true;
      }
      if (i + 1 >= argc) {
        *p_error = arg + " needs a value";
        return false;
      }
      *p_value = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--frames") {
      o.frames = true;
    } else if (arg == "--all-frames") {
      o.frames = o.allFrames = true;
    } else if (arg == "--open-events") {
      o.openEvents = true;
    } else if (arg == "--summary") {
      o.summary = true;
    } else if (arg == "--scores") {
      o.scores = true;
    } else if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
    } else if (arg == "--model-folder") {
      if (!need_value(&v)) return false;
      o.modelFolder = v;
    } else if (arg == "--rate" || arg == "--frame-ms") {
      long long number = 0;
      if (!need_value(&v)) return false;
      const std::string problem = parseWholeNumber(v, 1, 1000000, &number);
      if (!problem.empty()) {
        *p_error = arg + (arg == "--rate" ? " (a sample rate in Hz): '" : " (a frame length in ms): '") + v + "' is " +
                   problem;
        return false;
      }
      (arg == "--rate" ? o.rate : o.frameMs) = static_cast<int>(number);
    } else if (arg == "--merge-gap") {
      if (!need_value(&v)) return false;
      const zqEventsSetting &gap = zq_events::mergeGapSetting();
      const std::string problem = parseDecimal(v, gap.minimum, gap.maximum, &o.mergeGap);
      if (!problem.empty()) {
        *p_error = "--merge-gap (seconds between " + decimalText(gap.minimum) + " and " + decimalText(gap.maximum) +
                   "): '" + v + "' is " + problem;
        return false;
      }
    } else if (arg == "--thresholds") {
      if (!need_value(&v)) return false;
      o.thresholds = v;
    } else if (arg == "--format") {
      if (!need_value(&v)) return false;
      if (!parseOutputFormat(v, &o.format)) {
        *p_error = "--format must be jsonl, csv or text, not '" + v + "'";
        return false;
      }
    } else if (arg == "--plot") {
      if (!need_value(&v)) return false;
      if (v.empty()) {
        *p_error = "--plot needs a file, folder or pattern";
        return false;
      }
      o.plotPath = v;
    } else {
      *p_error = "unknown option " + arg;
      return false;
    }
  }
  if (!o.help && !o.version && o.inputs.empty()) {
    *p_error = "no input given (a file, or - for standard input)";
    return false;
  }
  size_t stdin_count = 0;
  for (const std::string &input : o.inputs) stdin_count += input == "-";
  if (stdin_count > 1) {
    *p_error = "standard input ('-') can be read only once";
    return false;
  }
  return true;
}

}  // namespace zq_detect
