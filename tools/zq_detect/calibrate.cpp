/*
 * Implements the calibrate command. It finds which recordings belong to which class, runs each
 * through an events session while keeping every analysis's class probabilities, and hands those to
 * the threshold sweep. runCalibrate checks the options, model and engine configuration, and lists
 * DIR's class folders and the --background paths before any audio is read. It then calls hear once
 * per recording, sweepThresholds once, and printTable and warnAboutClasses on standard error, and
 * finally writes the thresholds to standard output. hear builds a new ScoreProbe and session for
 * every recording, so recordings share no engine state. percent and number format the numbers in
 * the table and warnings.
 */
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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_source.h"
#include "calibrate_options.h"
#include "detect_run.h"
#include "engine_support.h"
#include "output_text.h"
#include "score_probe.h"
#include "threshold_sweep.h"
#include "tool_messages.h"
#include "zq_model_streams.h"

namespace zq_detect {
namespace {

// Each byte is lowered with std::tolower so folder names match labels in any case: "Alarm" and
// "ALARM" both become "alarm".
std::string lowered(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

namespace fs = boost::filesystem;

// The entries of a folder (sorted, hidden ones left out) with what each is
// (following symbolic links). An entry whose kind cannot be told (a
// symbolic-link loop, a dangling link, a vanished file) is left out with a
// warning naming it and the reason. Returns "" or why the folder itself
// cannot be listed.
struct FolderEntry {
  std::string path;
  // This default is always replaced by the status that was read, since entries whose status fails
  // are not stored.
  fs::file_type type = fs::status_error;
};

std::string listFolder(const std::string &folder, std::vector<FolderEntry> *p_entries) {
  boost::system::error_code error;
  fs::directory_iterator it(fs::path(folder), error);
  std::vector<FolderEntry> entries;
  // increment(error) ends the loop on a failure, and the check after the loop then discards the
  // entries gathered so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.empty() || name[0] == '.') continue;
    boost::system::error_code status_error;
    // fs::status follows symbolic links, so a link to a folder is listed as a folder.
    const fs::file_status status = fs::status(path, status_error);
    if (status_error) {
      warning(path.string() + " is left out: " + status_error.message());
      continue;
    }
    entries.push_back(FolderEntry{path.string(), status.type()});
  }
  if (error) return "cannot list " + folder + ": " + error.message();
  // Sorting by full path gives the same order on every run, whatever order the file system lists
  // entries in.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry &a, const FolderEntry &b) { return a.path < b.path; });
  *p_entries = entries;
  return std::string();
}

// The regular files of a folder (sorted, hidden ones and subfolders left
// out), or the path itself when it is a file. Returns "" or why the path
// cannot be read.
std::string recordingsAt(const std::string &path, std::vector<std::string> *p_files) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(fs::path(path), error);
  if (error) return "cannot read " + path + ": " + error.message();
  if (fs::is_regular_file(status)) {
    p_files->push_back(path);
    return std::string();
  }
  // A socket or device file, for example, stops here.
  if (!fs::is_directory(status)) return path + " is neither a file nor a folder";
  std::vector<FolderEntry> entries;
  const std::string problem = listFolder(path, &entries);
  if (!problem.empty()) return problem;
  for (const FolderEntry &entry : entries) {
    // Subfolders and other kinds of entry are dropped, so nested folders are not walked.
    if (entry.type == fs::regular_file) p_files->push_back(entry.path);
  }
  return std::string();
}

// Runs one recording through the events library's session (whose end of
// input adds the quiet frames that complete a countdown cut by its end) and
// keeps every analysis's probabilities, which the score probe, in step with
// the session's engine, reads.
HeardRecording hear(const std::string &path, int class_index, const zqAudioInitParams &init,
                    const zq_events::ClassLabels &labels) {
  const float disabled[7] = {1, 1, 1, 1, 1, 1, 1};  // the analyses happen whatever the thresholds
  ScoreProbe probe(init, disabled, labels);
  std::unique_ptr<SampleSource> source = openAudioFile(path, init.sampleRate);
  HeardRecording recording;
  recording.path = path;
  recording.classIndex = class_index;
  // The callback is a captureless lambda, so it reaches the probe and recording only through
  // config.user. An exception is caught inside it and rethrown once the session call has returned.
  struct Hearing {
    ScoreProbe *probe;
    HeardRecording *recording;
    std::exception_ptr thrown;  // what the probe threw: rethrown after the session's call
  } hearing{&probe, &recording, nullptr};
  zqEventsSessionConfig config;
  std::memset(&config, 0, sizeof config);
  config.sampleRate = init.sampleRate;
  config.frameMs = init.frameLengthMs;
  config.modelFolder = init.modelFolder;
  zqEventsLabels names;
  std::memset(&names, 0, sizeof names);
  // The memset plus copying at most ZQ_EVENTS_LABEL_SIZE - 1 bytes keeps each name
  // null-terminated; a longer label is cut short.
  for (size_t i = 0; i < labels.size(); ++i) std::strncpy(names.names[i], labels[i].c_str(), ZQ_EVENTS_LABEL_SIZE - 1);
  config.labels = &names;
  config.thresholds = disabled;
  config.mergeGap = -1.0;
  config.onFrame = [](void *p_user, const zqEventsFrame *p_frame) {
    Hearing &h = *static_cast<Hearing *>(p_user);
    // After the first exception, the frames that follow are ignored, so the first fault is the one
    // reported.
    if (h.thrown) return;
    try {
      zqAudioResult result;
      AnalysisScores scores;
      const bool analysed = h.probe->process(p_frame->samples, &result, &scores);
      // Failed analyses are only counted, so the sweep never sees their scores. Frames for which
      // no analysis ran store nothing.
      if (analysed && scores.failed) {
        ++h.recording->failedAnalyses;
      } else if (analysed) {
        h.recording->analyses.push_back(HeardAnalysis{p_frame->index, scores.probabilities});
      }
    } catch (...) {
      h.thrown = std::current_exception();
    }
  };
  config.user = &hearing;
  char reason[512] = {0};
  std::unique_ptr<zqEventsSession, decltype(&zqEvents_SessionRelease)> session(
      zqEvents_SessionCreate(&config, nullptr, reason, sizeof reason), zqEvents_SessionRelease);
  if (!session) throw std::runtime_error(reason);
  const int frame_size = zqEvents_SessionFrameSamples(session.get());
  std::vector<int16_t> frame(static_cast<size_t>(frame_size));
  zqEventsIncident out[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  int64_t samples = 0;
  while (size_t got = source->read(frame.data(), frame.size())) {
    samples += static_cast<int64_t>(got);
    // A short last read is padded with zeros, because the session always takes frame_size samples.
    // samples counts only the real ones, so seconds is not inflated: 1000 samples at 16000 Hz in
    // 512-sample frames give a second frame of 488 samples plus 24 zeros, and 0.0625 s.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), int16_t{0});
    zqEvents_SessionPush(session.get(), frame.data(), frame_size, out, ZQ_EVENTS_OUTPUT_CAPACITY, &count);
    if (hearing.thrown) std::rethrow_exception(hearing.thrown);
  }
  // The frame count is taken before the end of input, so the quiet frames added then are not
  // counted. Their analyses are still stored by the callback.
  recording.frames = zqEvents_SessionNextIndex(session.get());
  recording.seconds = static_cast<double>(samples) / init.sampleRate;
  // End of input is repeated while it returns OK with incidents, and stops at the first call that
  // returns none or fails. The incidents are discarded; only the probe's probabilities are used.
  while (zqEvents_SessionEndInput(session.get(), out, ZQ_EVENTS_OUTPUT_CAPACITY, &count) == ZQ_EVENTS_OK &&
         count > 0) {
  }
  if (hearing.thrown) std::rethrow_exception(hearing.thrown);
  return recording;
}

// percent(3, 4) gives "3/4 (75%)", and a whole of 0 gives "0/0 (0%)" instead of dividing by zero.
std::string percent(int part, int whole) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d (%.0f%%)", part, whole, whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

// p_format must take exactly one double.
std::string number(const char *p_format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, p_format, value);
  return text;
}

void printTable(const SweepResult &result, const std::vector<HeardRecording> &recordings, const SweepConfig &config,
                const zq_events::ClassLabels &labels) {
  const SweepScore &s = result.score;
  std::fprintf(stderr, "%-16s %10s %10s  %-26s %10s\n", "class", "recordings", "threshold", "recall", "false/h");
  // Classes run from 1 to 7. Class 0, the background, has no threshold, so class c's threshold
  // sits at thresholds[c - 1].
  for (int c = 1; c <= 7; ++c) {
    const size_t k = static_cast<size_t>(c);
    std::string recall;
    switch (result.classes[k].outcome) {
      case ClassOutcome::kNoRecordings:
        recall = "(no recordings: model's)";
        break;
      case ClassOutcome::kSwitchedOff:
        recall = percent(s.detected[k], s.clips[k]) + " OFF";
        break;
      case ClassOutcome::kNeverHeard:
        recall = percent(s.detected[k], s.clips[k]) + " never heard";
        break;
      default:
        recall = percent(s.detected[k], s.clips[k]);
    }
    std::fprintf(stderr, "%-16s %10d %10.3f  %-26s %10.2f%s\n", printableText(labels[k]).c_str(), s.clips[k],
                 static_cast<double>(result.thresholds[k - 1]), recall.c_str(), s.falsePerHour(c),
                 result.classes[k].overBudget ? "  over budget" : "");
  }
  std::fprintf(stderr, "%-16s %10s %10s  %-26s %10.2f   (budget %.2f per class, %.3f h of background)\n", "all", "",
               "", (std::to_string(static_cast<int>(std::lround(100 * s.meanRecall()))) + "% mean").c_str(),
               s.totalFalsePerHour(), config.maxFalsePerHour, s.backgroundHours);
  // How recall and false incidents move with each calibrated class's threshold.
  bool header = false;
  // A what-if line is printed only for classes with recordings. Each trial changes that one
  // class's threshold and rescores all recordings with scoreThresholds. Setting class 2 to 0.7,
  // for example, keeps the other six classes as the sweep chose them.
  for (int c = 1; c <= 7; ++c) {
    if (s.clips[static_cast<size_t>(c)] == 0) continue;
    if (!header) {
      std::fprintf(stderr, "\nrecall / false incidents per hour at other thresholds (the other classes as chosen):\n");
      header = true;
    }
    std::string line = printableText(labels[static_cast<size_t>(c)]) + ":";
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

// The warnings a person must not miss: a class with recordings switched off
// (with the budget that would keep it), recordings never heard as their
// class, a class without recordings over the budget at the model's threshold.
void warnAboutClasses(const SweepResult &result, const SweepConfig &config, const zq_events::ClassLabels &labels) {
  const SweepScore &s = result.score;
  // Each class gets at most one warning. A class without recordings is warned about only when it
  // is over budget.
  for (int c = 1; c <= 7; ++c) {
    const size_t k = static_cast<size_t>(c);
    const ClassReport &report = result.classes[k];
    const std::string label = printableText(labels[k]);
    const std::string threshold = number("%.3g", static_cast<double>(result.thresholds[k - 1]));
    if (report.outcome == ClassOutcome::kSwitchedOff) {
      warning(label + " is SWITCHED OFF (threshold 1): every threshold that finds any of its " +
              std::to_string(s.clips[k]) + " recordings gives more than " +
              number("%.2f", config.maxFalsePerHour) + " false " + label +
              " incidents per hour of background. --max-false-per-hour " + number("%.2f", report.keepBudget) +
              " would keep it at " + number("%.3g", static_cast<double>(report.keepThreshold)) + ", finding " +
              percent(report.keepDetected, s.clips[k]));
    } else if (report.outcome == ClassOutcome::kNeverHeard) {
      warning("no analysis of the " + std::to_string(s.clips[k]) + " recordings of " + label +
              " heard it at any threshold (too quiet to start an analysis? --plot shows the trigger level); it keeps " +
              threshold);
    } else if (report.outcome == ClassOutcome::kNoRecordings && report.overBudget) {
      warning(label + " has no recordings and keeps the model's threshold " + threshold + ", which gives " +
              number("%.2f", s.falsePerHour(c)) + " false incidents per hour of your background (budget " +
              number("%.2f", config.maxFalsePerHour) + "); add recordings of it to calibrate it, or raise it");
    }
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
  // --help is answered right after parsing, before the model or any folder is read, and the usage
  // goes to standard output.
  if (o.help) return withStandardOutput([] {
      writeOutput(stdout, calibrateUsageText());
      return kExitOk;
    });
  const std::string model_folder = engineModelFolder(o.modelFolder);
  const zq_events::ModelDescription model = zq_events::describeModel(zq_events::containerPathIn(model_folder));
  // A refused model stops the run before any folder is touched.
  const std::string refusal = modelRefusal(model);
  if (!refusal.empty()) {
    error(refusal);
    return kExitFailure;
  }
  const zq_events::ClassLabels &labels = model.labels.value;
  // Without --rate or --frame-ms, the model's own configuration is used.
  const int rate = o.rate.value_or(model.info.value.sampleRate);
  const int frame_ms = o.frameMs.value_or(model.info.value.frameMs);
  if (!isSupportedConfiguration(rate, frame_ms)) {
    error(std::to_string(rate) + " Hz with " + std::to_string(frame_ms) +
          " ms frames is not a configuration the engine analyses. Supported:\n" + supportedConfigurationsText());
    return kExitUsage;
  }

  // Which recordings are which. Nothing runs until every folder named could
  // be listed: a class left out unnoticed would keep a threshold nobody
  // calibrated.
  boost::system::error_code fs_error;
  const fs::file_status top = fs::status(fs::path(o.folder), fs_error);
  if (fs_error) {
    error("cannot read " + o.folder + ": " + fs_error.message());
    return kExitFailure;
  }
  if (!fs::is_directory(top)) {
    error(o.folder + " is not a folder of labelled recordings (DIR/<label>/*)");
    return kExitUsage;
  }
  std::vector<FolderEntry> entries;
  std::string listing = listFolder(o.folder, &entries);
  if (!listing.empty()) {
    error(listing);
    return kExitFailure;
  }
  std::vector<std::pair<std::string, int>> sources;  // path, class index (0: background)
  for (const FolderEntry &entry : entries) {
    // Only subfolders name classes, so regular files directly in DIR are ignored.
    if (entry.type != fs::directory_file) continue;
    const std::string folder = entry.path;
    const std::string name = lowered(fs::path(folder).filename().string());
    int class_index = -1;
    // The loop does not break, so when two labels lower to the same text, the later index wins. A
    // folder matching labels[0] gets index 0, and its files count as background alongside
    // --background.
    for (size_t i = 0; i < labels.size(); ++i) {
      if (lowered(labels[i]) == name) class_index = static_cast<int>(i);
    }
    if (class_index < 0) {
      error("the folder " + folder + " is not named by a class of the model; valid names: " +
            zq_events::classListText(labels) + ", and background");
      return kExitUsage;
    }
    std::vector<std::string> files;
    listing = recordingsAt(folder, &files);
    if (!listing.empty()) {
      // A class folder that cannot be listed stops the run, but an empty one only leaves that
      // class without recordings.
      error(listing + " (the recordings of " + labels[static_cast<size_t>(class_index)] + " cannot be left out)");
      return kExitFailure;
    }
    for (const std::string &file : files) sources.push_back({file, class_index});
  }
  for (const std::string &path : o.background) {
    std::vector<std::string> files;
    listing = recordingsAt(path, &files);
    if (!listing.empty()) {
      error("--background: " + listing);
      return kExitFailure;
    }
    // A --background path with no files is a usage error, unlike an empty class folder.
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
  // A recording that throws is left out and the status becomes failure, but the others still run,
  // so thresholds are still produced. Failed analyses also set failure, yet the recording is kept.
  for (const auto &source : sources) {
    try {
      recordings.push_back(hear(source.first, source.second, init, labels));
      const size_t analyses = recordings.back().analyses.size();
      note(o.quiet, printableText(source.first) + ": " + std::to_string(analyses) +
                        (analyses == 1 ? " analysis" : " analyses"));
      if (recordings.back().failedAnalyses > 0) {
        error(printableText(source.first) + ": " + std::to_string(recordings.back().failedAnalyses) +
              " analyses failed (the network's scores are not finite); the thresholds rest on the others");
        status = kExitFailure;
      }
    } catch (const std::exception &e) {
      error(printableText(source.first) + ": " + e.what() + " (left out)");
      status = kExitFailure;
    }
  }

  SweepConfig config;
  config.sampleRate = rate;
  // 16000 Hz with 32 ms frames gives 16 * 32 = 512 samples.
  config.frameSamples = (rate / 1000) * frame_ms;
  config.mergeGap = o.mergeGap;
  config.maxFalsePerHour = o.maxFalsePerHour;
  config.start = model.thresholds.value;
  // Only background recordings that were read and have a positive length count, because false
  // incidents are measured per hour of background.
  const bool has_background = std::any_of(recordings.begin(), recordings.end(),
                                          [](const HeardRecording &r) { return r.classIndex == 0 && r.seconds > 0; });
  if (!has_background) {
    error("no background audio could be read");
    return kExitFailure;
  }
  const SweepResult result = sweepThresholds(recordings, config);
  printTable(result, recordings, config, labels);
  warnAboutClasses(result, config, labels);
  const double needed = backgroundHoursNeeded(o.maxFalsePerHour);
  const double hours = result.score.backgroundHours;
  if (hours < needed) {
    // The budget shown is 3/H rounded up to hundredths: with 0.7 h, 300 / 0.7 = 428.57, which
    // rounds up to 429 and gives 4.29 per hour.
    const double shown = std::ceil(300.0 / hours) / 100.0;  // the budget this background can show, rounded up
    warning("only " + number("%.3g", hours) + " h of background: with no false incident in it the rate could " +
            "still be " + number("%.2f", shown) + " per hour, so it cannot show that a class stays within " +
            number("%.2f", o.maxFalsePerHour) + " per hour, and these thresholds may be far too low. That budget " +
            "needs at least " + number("%.3g", needed) + " h of background (3 / budget): add background " +
            "recordings, or raise --max-false-per-hour to " + number("%.2f", shown) + " or more");
  }
  // The thresholds are written even when status is failure, so $(...) still captures them while
  // the exit status reports the fault.
  return withStandardOutput([&] {
    writeOutput(stdout, zq_events::thresholdsText(result.thresholds, labels) + "\n");
    return status;
  });
}

}  // namespace zq_detect
