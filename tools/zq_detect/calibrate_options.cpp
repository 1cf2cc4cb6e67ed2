/*
 * Declares calibrate's options on a CommandLine and parses argv into CalibrateOptions.
 * parseCalibrateOptions and calibrateUsageText both build their CommandLine through
 * declareOptions, so the help text and the accepted options come from the same declarations. The
 * handlers capture the CalibrateOptions by reference and write into it as each option is met, so
 * that object must outlive the parse call.
 */
#include "calibrate_options.h"

#include "command_line.h"
#include "number_text.h"
#include "threshold_sweep.h"

namespace zq_detect {
namespace {

// Both CommandLine objects below take the same value, so help and parse errors are laid out alike.
constexpr size_t kHelpColumn = 27;

// The text is built at run time because it quotes the library's default threshold and the hours
// needed for the default budget.
std::string head() {
  return "usage: zq-detect calibrate [options] DIR\n"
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
         "Classes without recordings keep the model's recommended thresholds (else " +
         decimalText(librarySetting("threshold").defaultValue) +
         ").\n"
         "Background: at least 3/N hours for a budget of N false incidents per hour\n"
         "(" +
         decimalText(backgroundHoursNeeded(kDefaultMaxFalsePerHour)) + " hours at the default " +
         decimalText(kDefaultMaxFalsePerHour) +
         "): with none seen in H hours the rate can still be\n"
         "3/H per hour. With less, calibrate warns that the budget was not shown.\n"
         "Of the thresholds that find as many recordings, the lowest from 0.5 up is taken.\n"
         "A class whose recordings are found only beyond the budget is switched off with a\n"
         "warning naming the budget that would keep it.\n"
         "\n"
         "options:\n";
}

void declareOptions(CommandLine &c, CalibrateOptions &o) {
  c.value(
      "--background", "PATH", "a background recording, or a folder of them (repeatable)",
      [&o](const std::string &v) {
        // An empty value is refused; each non-empty one is appended, so the option can be
        // repeated.
        if (v.empty()) return std::string("--background needs a file or folder");
        o.background.push_back(v);
        return std::string();
      },
      "--background needs a file or folder");
  // Accepted values run from 0, where any false incident breaks the budget, up to
  // kMaxMaxFalsePerHour.
  c.value("--max-false-per-hour", "N",
          "budget of false classified incidents per hour of background, for each class (default " +
              decimalText(kDefaultMaxFalsePerHour) + "): a false alarm of one class spends only that class's budget",
          decimalNumber("--max-false-per-hour", 0.0, kMaxMaxFalsePerHour, &o.maxFalsePerHour),
          "--max-false-per-hour needs a number of incidents per hour, at least 0");
  // The bounds, value name and help come from the library's own merge_gap setting, so the range
  // checked here matches the library's.
  const zqEventsSetting &gap = librarySetting("merge_gap");
  c.value(
      "--merge-gap", settingValueName(gap), settingHelp(gap),
      decimalNumber("--merge-gap", gap.minimum, gap.maximum, &o.mergeGap),
      "--merge-gap needs a number of seconds between " + decimalText(gap.minimum) + " and " + decimalText(gap.maximum));
  c.value("--model-folder", "DIR", "folder holding zq_audio.bin (default: ../share beside the library)",
          textInto(&o.modelFolder), "--model-folder needs a folder");
  // Listed on one line with --frame-ms.
  c.value("--rate", "HZ", "", wholeNumber("--rate", &o.rate), "--rate needs a positive whole number");
  c.value("--frame-ms", "MS", "the engine configuration (default: the model's)", wholeNumber("--frame-ms", &o.frameMs),
          "--frame-ms needs a positive whole number");
  c.flag("--quiet", "no progress notes", [&o] { o.quiet = true; });
  // -q does the same as --quiet but is not listed in the help.
  c.hiddenFlag("-q", [&o] { o.quiet = true; });
  c.flag("-h,--help", "this text", [&o] { o.help = true; });
}

}  // namespace

std::string parseCalibrateOptions(int argc, char **argv, CalibrateOptions *p_options) {
  CalibrateOptions &o = *p_options;
  CommandLine command_line(head(), "", kHelpColumn);
  declareOptions(command_line, o);
  std::vector<std::string> operands;
  // No standard input here: "-" is an unknown option.
  const std::string problem = command_line.parse(argc, argv, false, &operands);
  if (!problem.empty()) return problem;
  // The first operand becomes the folder, and any further operand is refused by name.
  for (const std::string &operand : operands) {
    if (!o.folder.empty()) return "calibrate takes one folder of labelled recordings, not also '" + operand + "'";
    o.folder = operand;
  }
  // --help alone is accepted without a folder, since runCalibrate answers it before the folder is
  // used.
  if (!o.help && o.folder.empty()) return "calibrate needs the folder of labelled recordings (DIR/<label>/*)";
  return std::string();
}

std::string calibrateUsageText() {
  // Nothing is parsed here, so the handlers bound to unused never run; the object exists only for
  // declareOptions to bind to.
  CalibrateOptions unused;
  CommandLine command_line(head(), "", kHelpColumn);
  declareOptions(command_line, unused);
  return command_line.help();
}

}  // namespace zq_detect
