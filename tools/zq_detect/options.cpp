/*
 * Declares zq-detect's options once, in declareOptions, and uses that single declaration both for
 * the help text and for parsing, so the two cannot drift apart. Each option's handler writes
 * straight into an Options. usageText gives the handlers a throwaway target. parseOptions runs the
 * declared handlers, then checks what no single option can: that an input is given unless help or
 * version was asked for, and that standard input is named at most once.
 */
#include "options.h"

#include <vector>

#include "command_line.h"
#include "engine_support.h"
#include "number_text.h"

namespace zq_detect {

namespace {

constexpr size_t kHelpColumn = 24;

// Printed before the generated option list; kTail follows it.
const char kHead[] =
    "usage: zq-detect [options] FILE... | -\n"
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
    "options:\n";

const char kTail[] =
    "\n"
    "Levels are in dBFS (0 dBFS: full scale 32768; digital silence is -150 dBFS).\n"
    "The last countdown of a file, cut short by its end, is completed with quiet\n"
    "frames; its analysis is marked end_of_input.\n"
    "\n"
    "exit status: 0 all inputs processed, 1 an input or the model could not be\n"
    "processed (the others still are), 2 usage error.\n";

// Declares every option of zq-detect on command_line, each writing into o.
void declareOptions(CommandLine &command_line, Options &o) {
  CommandLine &c = command_line;
  c.value("--model-folder", "DIR", "folder holding zq_audio.bin (default: ../share beside the library)",
          textInto(&o.modelFolder));
  // Filled from the library's supported rates, so the help never lists a rate the engine lacks.
  std::string rates;  // "16000, 32000 or 48000"
  const std::vector<int> supported = supportedRates();
  for (size_t i = 0; i < supported.size(); ++i) {
    // First item gets no separator, the last " or ", others ", ": {16000, 32000, 48000} gives
    // "16000, 32000 or 48000", a single rate just "16000".
    rates += (i == 0 ? "" : i + 1 == supported.size() ? " or " : ", ") + std::to_string(supported[i]);
  }
  c.value("--rate", "HZ",
          "engine rate: " + rates +
              " (default: the rate the model was trained for, 16000 for the bundled one); files at another rate are "
              "resampled, stdin is read at this rate",
          wholeNumber("--rate (a sample rate in Hz)", &o.rate));
  c.value("--frame-ms", "MS", "frame length in milliseconds (default: the model's, 40)",
          wholeNumber("--frame-ms (a frame length in ms)", &o.frameMs));
  // The range and default in the help come from the library's own setting, so they stay in step
  // with the engine.
  const zqEventsSetting &threshold = librarySetting("threshold");
  c.value("--thresholds", "LIST",
          "per-class probability thresholds in [" + decimalText(threshold.minimum) + ", " +
              decimalText(threshold.maximum) +
              "]: one value for all seven classes, seven comma-separated values for classes 1..7, or label=value / "
              "index=value pairs, e.g. 'siren=0.9, 4=0.95'. Default: the model's recommended thresholds when it "
              "carries them, else the engine's " +
              decimalText(threshold.defaultValue),
          textInto(&o.thresholds));  // read once the model's labels are known
  const zqEventsSetting &gap = librarySetting("merge_gap");
  // The bounds given to decimalNumber come from the same setting as the help text, so what is
  // checked matches what is advertised.
  c.value("--merge-gap", settingValueName(gap), settingHelp(gap),
          decimalNumber(
              "--merge-gap (seconds between " + decimalText(gap.minimum) + " and " + decimalText(gap.maximum) + ")",
              gap.minimum, gap.maximum, &o.mergeGap));
  c.flag("--open-events",
         "also print an incident when it begins (state \"opened\"); the record with state \"ended\" follows when "
         "it is complete",
         [&o] { o.openEvents = true; });
  c.flag("--frames", "per-frame records (every event frame) instead of incidents", [&o] { o.frames = true; });
  // Sets both fields, so --all-frames alone also switches to per-frame records.
  c.flag("--all-frames", "one record per frame with the noise floor (implies --frames)",
         [&o] { o.frames = o.allFrames = true; });
  c.flag("--scores",
         "the eight probabilities of every analysis, classified or not (analysis records; with --frames on the "
         "analysis frames)",
         [&o] { o.scores = true; });
  c.flag("--summary",
         "the per-input summary as a final record on standard output (otherwise it goes to standard error)",
         [&o] { o.summary = true; });
  c.value("--format", "FMT", "jsonl (default), csv or text", [&o](const std::string &v) {
    // Handlers return an empty string on success and the error message otherwise.
    return parseOutputFormat(v, &o.format) ? std::string() : "--format must be jsonl, csv or text, not '" + v + "'";
  });
  c.value("--plot", "PATH",
          "timeline picture (.png or .svg) of the latest hour at most. With several inputs PATH is a folder (one "
          "NAME.png per input) or a pattern holding {name}. It shows the trigger level: sounds less than 750 RMS "
          "above the noise floor never reach the network",
          [&o](const std::string &v) {
            // Rejected at parse time so a set plotPath is never empty.
            if (v.empty()) return std::string("--plot needs a file, folder or pattern");
            o.plotPath = v;
            return std::string();
          });
  c.flag("--quiet", "no progress, notes or summary on standard error", [&o] { o.quiet = true; });
  // Same effect as --quiet, but not listed in the help.
  c.hiddenFlag("-q", [&o] { o.quiet = true; });
  c.flag("--version", "print the library version", [&o] { o.version = true; });
  c.flag("-h,--help", "this text", [&o] { o.help = true; });
}

}  // namespace

std::string usageText() {
  // The handlers need somewhere to write; only the declarations matter for the help text.
  Options unused;
  CommandLine command_line(kHead, kTail, kHelpColumn);
  declareOptions(command_line, unused);
  return command_line.help();
}

bool parseOptions(int argc, char **argv, Options *p_options, std::string *p_error) {
  Options &o = *p_options;
  CommandLine command_line(kHead, kTail, kHelpColumn);
  declareOptions(command_line, o);
  *p_error = command_line.parse(argc, argv, true, &o.inputs);
  if (!p_error->empty()) return false;
  // --help and --version are meaningful without any input.
  if (!o.help && !o.version && o.inputs.empty()) {
    *p_error = "no input given (a file, or - for standard input)";
    return false;
  }
  size_t stdin_count = 0;
  // Each exact "-" adds 1 (the comparison converts to 0 or 1); "a.wav - -" counts 2 and fails.
  for (const std::string &input : o.inputs) stdin_count += input == "-";
  if (stdin_count > 1) {
    *p_error = "standard input ('-') can be read only once";
    return false;
  }
  return true;
}

}  // namespace zq_detect
