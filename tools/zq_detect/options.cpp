#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "timeline_plot.h"

namespace zq_detect {

const char *usageText() {
  return "usage: zq-detect [options] FILE... | -\n"
         "\n"
         "Detects loud and classified sounds in audio files (WAV, FLAC, OGG and what\n"
         "else libsndfile reads; mixed down to mono, resampled when needed) or in raw\n"
         "signed 16-bit little-endian mono PCM on standard input ('-'), one record per event.\n"
         "\n"
         "options:\n"
         "  --model-folder DIR    folder holding zq_audio.bin (default: ../share beside the library)\n"
         "  --rate HZ             engine rate: 16000, 32000 or 48000 (default 16000, the rate the\n"
         "                        bundled model was trained for); files at another rate are\n"
         "                        resampled, stdin is read at this rate\n"
         "  --frame-ms MS         frame length in milliseconds (default 40)\n"
         "  --thresholds LIST     seven comma-separated values for classes 1..7, or\n"
         "                        label=value / index=value pairs, e.g. siren=0.9,4=0.95\n"
         "  --format FMT          jsonl (default), csv or text\n"
         "  --all-frames          one record per frame, with its RMS and noise floor\n"
         "  --plot FILE           timeline picture (.png or .svg); with several inputs the\n"
         "                        input's name is added before the extension\n"
         "  --quiet               no progress or notes on standard error\n"
         "  --version             print the library version\n"
         "  -h, --help            this text\n"
         "\n"
         "exit status: 0 all inputs processed, 1 an input or the model could not be\n"
         "processed (the others still are), 2 usage error.\n";
}

namespace {

bool parseInt(const std::string &text, int *p_value) {
  if (text.empty()) return false;
  char *p_end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &p_end, 10);
  if (errno != 0 || *p_end != '\0' || value < -2147483647L || value > 2147483647L) return false;
  *p_value = static_cast<int>(value);
  return true;
}

bool parseFloat(const std::string &text, float *p_value) {
  if (text.empty()) return false;
  char *p_end = nullptr;
  errno = 0;
  float value = std::strtof(text.c_str(), &p_end);
  if (errno != 0 || *p_end != '\0' || std::isnan(value)) return false;
  *p_value = value;
  return true;
}

std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

bool parseThresholds(const std::string &text, std::vector<ThresholdSetting> *p_out, std::string *p_error) {
  std::vector<std::string> parts = splitList(text);
  bool pairs = text.find('=') != std::string::npos;
  if (!pairs) {
    if (parts.size() != 7) {
      *p_error = "--thresholds needs seven values (classes 1..7) or label=value pairs";
      return false;
    }
    for (int i = 0; i < 7; ++i) {
      ThresholdSetting s;
      s.classIndex = i + 1;
      if (!parseFloat(parts[static_cast<size_t>(i)], &s.value)) {
        *p_error = "--thresholds: not a number: '" + parts[static_cast<size_t>(i)] + "'";
        return false;
      }
      p_out->push_back(s);
    }
    return true;
  }
  for (const std::string &part : parts) {
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) {
      *p_error = "--thresholds: expected label=value, got '" + part + "'";
      return false;
    }
    ThresholdSetting s;
    std::string name = part.substr(0, eq);
    if (!parseFloat(part.substr(eq + 1), &s.value)) {
      *p_error = "--thresholds: not a number in '" + part + "'";
      return false;
    }
    int index = 0;
    if (parseInt(name, &index)) {
      if (index < 1 || index > 7) {
        *p_error = "--thresholds: class index must be 1..7 in '" + part + "'";
        return false;
      }
      s.classIndex = index;
    } else {
      s.label = name;
    }
    p_out->push_back(s);
  }
  return true;
}

}  // namespace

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
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--all-frames") {
      o.allFrames = true;
    } else if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
    } else if (arg == "--model-folder") {
      std::string v;
      if (!need_value(&v)) return false;
      o.modelFolder = v;
    } else if (arg == "--rate") {
      std::string v;
      int rate = 0;
      if (!need_value(&v)) return false;
      if (!parseInt(v, &rate) || rate <= 0) {
        *p_error = "--rate: not a sample rate: '" + v + "'";
        return false;
      }
      o.rate = rate;
    } else if (arg == "--frame-ms") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!parseInt(v, &o.frameMs) || o.frameMs <= 0) {
        *p_error = "--frame-ms: not a frame length: '" + v + "'";
        return false;
      }
    } else if (arg == "--thresholds") {
      std::string v;
      if (!need_value(&v) || !parseThresholds(v, &o.thresholds, p_error)) return false;
    } else if (arg == "--format") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!parseOutputFormat(v, &o.format)) {
        *p_error = "--format must be jsonl, csv or text, not '" + v + "'";
        return false;
      }
    } else if (arg == "--plot") {
      std::string v;
      if (!need_value(&v)) return false;
      if (!isSupportedPlotPath(v)) {
        *p_error = "--plot: the file must end in .png or .svg: '" + v + "'";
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
