#include "calibrate.h"

#include <zq_audio_analytics.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "detect_run.h"
#include "engine_support.h"
#include "score_probe.h"
#include "threshold_sweep.h"
#include "tool_messages.h"
#include "zq_model_streams.h"

namespace zq_detect {
namespace {

const char kUsage[] =
    "usage: zq-detect calibrate [options] DIR\n"
    "\n"
    "Finds per-class thresholds from your own recordings. DIR holds one folder per\n"
    "class, named by the model's labels (any case): DIR/alarm/*.wav, DIR/siren/*.flac,\n"
    "... each file a recording of that sound. Recordings without any of the classes\n"
    "(the usual sounds of the place: traffic, talk, music, silence) go in\n"
    "DIR/background/ or are named with --background. Every recording runs through\n"
    "the real engine; the thresholds are swept and the ones with the highest recall\n"
    "(a labelled recording counts as found when one of its analyses reports its class)\n"
    "whose false classified incidents per hour of background stay within the budget\n"
    "are printed on standard output as a --thresholds argument:\n"
    "\n"
    "    zq-detect --thresholds \"$(zq-detect calibrate DIR)\" ...\n"
    "\n"
    "The table of recall and false incidents per class goes to standard error.\n"
    "Classes without recordings keep the model's recommended thresholds (else 0.99).\n"
    "\n"
    "options:\n"
    "  --background PATH        a background recording, or a folder of them (repeatable)\n"
    "  --max-false-per-hour N   budget of false classified incidents per hour of\n"
    "                           background, all classes together (default 1)\n"
    "  --merge-gap SECONDS      how zq-detect merges reports into incidents (default 1.0)\n"
    "  --model-folder DIR       folder holding zq_audio.bin (default: ../share beside the library)\n"
    "  --rate HZ, --frame-ms MS the engine configuration (default: the model's)\n"
    "  --quiet                  no progress notes\n"
    "  -h, --help               this text\n";

struct CalibrateOptions {
  std::string folder;
  std::vector<std::string> background;
  double maxFalsePerHour = 1.0;
  double mergeGap = 1.0;
  std::optional<std::string> modelFolder;
  std::optional<int> rate;
  std::optional<int> frameMs;
  bool quiet = false;
  bool help = false;
};

bool parseNumber(const std::string &text, double low, double high, double *p_value) {
  if (text.empty()) return false;
  char *p_end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &p_end);
  if (errno != 0 || *p_end != '\0' || !std::isfinite(value) || value < low || value > high) return false;
  *p_value = value;
  return true;
}

// argv[0] is "calibrate". Returns "" or the usage problem.
std::string parseCalibrateOptions(int argc, char **argv, CalibrateOptions *p_options) {
  CalibrateOptions &o = *p_options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string *p_value) {
      if (i + 1 >= argc) return false;
      *p_value = argv[++i];
      return true;
    };
    std::string v;
    double number = 0;
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
    } else if (arg == "--background") {
      if (!value(&v) || v.empty()) return "--background needs a file or folder";
      o.background.push_back(v);
    } else if (arg == "--max-false-per-hour") {
      if (!value(&v) || !parseNumber(v, 0.0, 1e6, &o.maxFalsePerHour)) {
        return "--max-false-per-hour needs a number of incidents per hour, at least 0";
      }
    } else if (arg == "--merge-gap") {
      if (!value(&v) || !parseNumber(v, 0.0, 3600.0, &o.mergeGap)) {
        return "--merge-gap needs a number of seconds between 0 and 3600";
      }
    } else if (arg == "--model-folder") {
      if (!value(&v)) return "--model-folder needs a folder";
      o.modelFolder = v;
    } else if (arg == "--rate" || arg == "--frame-ms") {
      if (!value(&v) || !parseNumber(v, 1.0, 1e6, &number) || number != std::floor(number)) {
        return arg + " needs a positive whole number";
      }
      (arg == "--rate" ? o.rate : o.frameMs) = static_cast<int>(number);
    } else if (!arg.empty() && arg[0] == '-') {
      return "unknown option " + arg;
    } else if (o.folder.empty()) {
      o.folder = arg;
    } else {
      return "calibrate takes one folder of labelled recordings, not also '" + arg + "'";
    }
  }
  if (!o.help && o.folder.empty()) return "calibrate needs the folder of labelled recordings (DIR/<label>/*)";
  return std::string();
}

std::string lowered(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The regular, non-hidden files of a folder (sorted), or the path itself when
// it is a file.
std::vector<std::string> recordingsAt(const std::string &path) {
  namespace fs = boost::filesystem;
  std::vector<std::string> files;
  boost::system::error_code error;
  if (fs::is_regular_file(fs::path(path), error)) return {path};
  if (!fs::is_directory(fs::path(path), error)) return files;
  for (const auto &entry : fs::directory_iterator(fs::path(path), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.' && fs::is_regular_file(entry.status())) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs one recording through the engine (with the quiet frames that complete
// a countdown cut by its end) and keeps every analysis's probabilities.
HeardRecording hear(const std::string &path, int class_index, const zqAudioInitParams &init,
                    const zq_events::ClassLabels &labels) {
  const float disabled[7] = {1, 1, 1, 1, 1, 1, 1};  // the analyses happen whatever the thresholds
  ScoreProbe probe(init, disabled, labels);
  std::unique_ptr<SampleSource> source = openAudioFile(path, init.sampleRate);
  const int frame_size = (init.sampleRate / 1000) * init.frameLengthMs;
  std::vector<int16_t> frame(static_cast<size_t>(frame_size));
  HeardRecording recording;
  recording.path = path;
  recording.classIndex = class_index;
  int64_t samples = 0;
  int64_t index = 0;
  auto process = [&]() {
    zqAudioResult result;
    AnalysisScores scores;
    const bool analysed = probe.process(frame.data(), &result, &scores);
    if (analysed) recording.analyses.push_back(HeardAnalysis{index, scores.probabilities});
    ++index;
    return analysed;
  };
  while (size_t got = source->read(frame.data(), frame.size())) {
    samples += static_cast<int64_t>(got);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), int16_t{0});
    process();
  }
  recording.frames = index;
  recording.seconds = static_cast<double>(samples) / init.sampleRate;
  std::fill(frame.begin(), frame.end(), int16_t{0});
  for (int k = 0; k < 24 && !process(); ++k) {
  }
  return recording;
}

std::string percent(int part, int whole) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d (%.0f%%)", part, whole, whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

void printTable(const SweepResult &result, const std::vector<HeardRecording> &recordings, const SweepConfig &config,
                const zq_events::ClassLabels &labels) {
  const SweepScore &s = result.score;
  std::fprintf(stderr, "%-16s %10s %10s  %-16s %10s\n", "class", "recordings", "threshold", "recall", "false/h");
  for (int c = 1; c <= 7; ++c) {
    const size_t k = static_cast<size_t>(c);
    std::fprintf(stderr, "%-16s %10d %10.3f  %-16s %10.2f\n", labels[k].c_str(), s.clips[k],
                 static_cast<double>(result.thresholds[k - 1]),
                 s.clips[k] > 0 ? percent(s.detected[k], s.clips[k]).c_str() : "(not calibrated)", s.falsePerHour(c));
  }
  std::fprintf(stderr, "%-16s %10s %10s  %-16s %10.2f   (budget %.2f, %.3f h of background)\n", "all", "", "",
               (std::to_string(static_cast<int>(std::lround(100 * s.meanRecall()))) + "% mean").c_str(),
               s.totalFalsePerHour(), config.maxFalsePerHour, s.backgroundHours);
  // How recall and false incidents move with each calibrated class's threshold.
  bool header = false;
  for (int c = 1; c <= 7; ++c) {
    if (s.clips[static_cast<size_t>(c)] == 0) continue;
    if (!header) {
      std::fprintf(stderr, "\nrecall / false incidents per hour at other thresholds (the other classes as chosen):\n");
      header = true;
    }
    std::string line = labels[static_cast<size_t>(c)] + ":";
    for (float value : {0.3f, 0.5f, 0.7f, 0.9f, 0.95f, 0.99f}) {
      zq_events::Thresholds trial = result.thresholds;
      trial[static_cast<size_t>(c - 1)] = value;
      const SweepScore t = scoreThresholds(recordings, trial, config);
      char cell[96];
      std::snprintf(cell, sizeof cell, "  %.2f: %3.0f%% %.2f/h", static_cast<double>(value), 100 * t.recall(c),
                    t.falsePerHour(c));
      line += cell;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

int runCalibrate(int argc, char **argv) {
  CalibrateOptions o;
  const std::string problem = parseCalibrateOptions(argc, argv, &o);
  if (!problem.empty()) {
    error(problem);
    std::fprintf(stderr, "try 'zq-detect calibrate --help'\n");
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  const std::string model_folder = engineModelFolder(o.modelFolder);
  const zq_events::ModelDescription model = zq_events::describeModel(zq_events::containerPathIn(model_folder));
  const zq_events::ClassLabels &labels = model.labels.value;
  const int rate = o.rate.value_or(model.info.value.sampleRate);
  const int frame_ms = o.frameMs.value_or(model.info.value.frameMs);
  if (!isSupportedConfiguration(rate, frame_ms)) {
    error(std::to_string(rate) + " Hz with " + std::to_string(frame_ms) +
          " ms frames is not a configuration the engine analyses. Supported:\n" + supportedConfigurationsText());
    return kExitUsage;
  }

  // Which recordings are which.
  namespace fs = boost::filesystem;
  boost::system::error_code fs_error;
  if (!fs::is_directory(fs::path(o.folder), fs_error)) {
    error(o.folder + " is not a folder of labelled recordings (DIR/<label>/*)");
    return kExitUsage;
  }
  std::vector<std::pair<std::string, int>> sources;  // path, class index (0: background)
  std::vector<std::string> folders;
  for (const auto &entry : fs::directory_iterator(fs::path(o.folder), fs_error)) {
    if (fs::is_directory(entry.status())) folders.push_back(entry.path().string());
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string &folder : folders) {
    const std::string name = lowered(fs::path(folder).filename().string());
    if (!name.empty() && name[0] == '.') continue;
    int class_index = -1;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (lowered(labels[i]) == name) class_index = static_cast<int>(i);
    }
    if (class_index < 0) {
      error("the folder " + folder + " is not named by a class of the model; valid names: " +
            zq_events::classListText(labels) + ", and background");
      return kExitUsage;
    }
    for (const std::string &file : recordingsAt(folder)) sources.push_back({file, class_index});
  }
  for (const std::string &path : o.background) {
    const std::vector<std::string> files = recordingsAt(path);
    if (files.empty()) {
      error("--background: no recordings at " + path);
      return kExitUsage;
    }
    for (const std::string &file : files) sources.push_back({file, 0});
  }
  const bool any_labelled = std::any_of(sources.begin(), sources.end(), [](const auto &s) { return s.second > 0; });
  const bool any_background = std::any_of(sources.begin(), sources.end(), [](const auto &s) { return s.second == 0; });
  if (!any_labelled) {
    error("no labelled recordings in " + o.folder + " (expected DIR/<label>/*, labels: " +
          zq_events::classListText(labels) + ")");
    return kExitUsage;
  }
  if (!any_background) {
    error("calibrate needs background recordings to count false incidents: " + o.folder +
          "/background/ or --background PATH");
    return kExitUsage;
  }

  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = rate;
  init.channels = 1;
  init.frameLengthMs = frame_ms;
  init.modelFolder = model_folder.c_str();
  std::vector<HeardRecording> recordings;
  int status = kExitOk;
  for (const auto &source : sources) {
    try {
      recordings.push_back(hear(source.first, source.second, init, labels));
      note(o.quiet, source.first + ": " + std::to_string(recordings.back().analyses.size()) + " analyses");
    } catch (const std::exception &e) {
      error(source.first + ": " + e.what() + " (left out)");
      status = kExitFailure;
    }
  }

  SweepConfig config;
  config.sampleRate = rate;
  config.frameSamples = (rate / 1000) * frame_ms;
  config.mergeGap = o.mergeGap;
  config.maxFalsePerHour = o.maxFalsePerHour;
  config.start = model.thresholds.value;
  const bool has_background = std::any_of(recordings.begin(), recordings.end(),
                                          [](const HeardRecording &r) { return r.classIndex == 0 && r.seconds > 0; });
  if (!has_background) {
    error("no background audio could be read");
    return kExitFailure;
  }
  const SweepResult result = sweepThresholds(recordings, config);
  printTable(result, recordings, config, labels);
  if (!result.budgetMet) {
    warning("the classes without recordings already exceed the budget of false incidents; their thresholds "
            "were kept, the others disabled");
  }
  std::printf("%s\n", zq_events::thresholdsText(result.thresholds, labels).c_str());
  return status;
}

}  // namespace zq_detect
