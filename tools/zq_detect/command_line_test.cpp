// zq-detect's and calibrate's command lines as CLI11 reads them: the edge
// cases where a parser library and the tool's own rules can part (repeated
// options, "--opt=value", values that look like options, "-", "--",
// unknown options, missing values, numbers out of range or not finite), and
// the --help texts laid out from the options and the library's settings.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "calibrate_options.h"
#include "number_text.h"
#include "options.h"

namespace zq_detect {
namespace {

// argv for args, with argv[0] = name.
class Argv {
 public:
  Argv(const char *name, std::vector<std::string> args) : m_args(std::move(args)) {
    m_args.insert(m_args.begin(), name);
    for (std::string &a : m_args) m_pointers.push_back(&a[0]);
  }
  int argc() const { return static_cast<int>(m_pointers.size()); }
  char **argv() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_args;
  std::vector<char *> m_pointers;
};

std::string joined(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &a : args) text += (text.empty() ? "'" : " '") + a + "'";
  return text;
}

// What a command line set, in a form a table can hold.
std::string described(const Options &o) {
  std::ostringstream text;
  text << "inputs=" << joined(o.inputs) << " model=" << (o.modelFolder ? "'" + *o.modelFolder + "'" : "none")
       << " rate=" << (o.rate ? std::to_string(*o.rate) : "none")
       << " thresholds=" << (o.thresholds ? "'" + *o.thresholds + "'" : "none") << " gap=" << o.mergeGap
       << " plot=" << (o.plotPath ? "'" + *o.plotPath + "'" : "none") << " quiet=" << o.quiet << " frames=" << o.frames
       << " help=" << o.help;
  return text.str();
}

struct Accepted {
  std::vector<std::string> args;
  std::string options;  // described(parsed options)
};

class DetectCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(DetectCommandLine, Accepts) {
  Argv argv("zq-detect", GetParam().args);
  Options o;
  std::string error;
  ASSERT_TRUE(parseOptions(argv.argc(), argv.argv(), &o, &error)) << joined(GetParam().args) << ": " << error;
  EXPECT_EQ(described(o), GetParam().options) << joined(GetParam().args);
}

const char kNothingSet[] = "model=none rate=none thresholds=none gap=1 plot=none quiet=0 frames=0 help=0";

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DetectCommandLine,
    ::testing::Values(
        // Repeated: the last one counts, flags stay set.
        Accepted{{"--rate", "16000", "--rate", "32000", "a"},
                 "inputs='a' model=none rate=32000 thresholds=none gap=1 plot=none quiet=0 frames=0 help=0"},
        Accepted{{"--frames", "--frames", "--quiet", "-q", "a"},
                 "inputs='a' model=none rate=none thresholds=none gap=1 plot=none quiet=1 frames=1 help=0"},
        // --opt=value and --opt value alike; '=' inside a value is the value's.
        Accepted{{"--merge-gap=2.5", "--plot", "x=y.png", "a"},
                 "inputs='a' model=none rate=none thresholds=none gap=2.5 plot='x=y.png' quiet=0 frames=0 help=0"},
        Accepted{{"--thresholds=siren=0.5", "a"},
                 "inputs='a' model=none rate=none thresholds='siren=0.5' gap=1 plot=none quiet=0 frames=0 help=0"},
        // The word after an option is its value, whatever it looks like.
        Accepted{{"--model-folder", "--quiet", "a"},
                 "inputs='a' model='--quiet' rate=none thresholds=none gap=1 plot=none quiet=0 frames=0 help=0"},
        Accepted{{"--thresholds", "-1", "a"},
                 "inputs='a' model=none rate=none thresholds='-1' gap=1 plot=none quiet=0 frames=0 help=0"},
        Accepted{{"--model-folder", "--", "a"},
                 "inputs='a' model='--' rate=none thresholds=none gap=1 plot=none quiet=0 frames=0 help=0"},
        // "--opt=" is the empty value, not the next word.
        Accepted{{"--model-folder=", "a"},
                 "inputs='a' model='' rate=none thresholds=none gap=1 plot=none quiet=0 frames=0 help=0"},
        // Standard input, and inputs among options.
        Accepted{{"-"}, std::string("inputs='-' ") + kNothingSet},
        // A path is an input, whatever its first character (no Windows-style options).
        Accepted{{"/rate", "a"}, std::string("inputs='/rate' 'a' ") + kNothingSet},
        Accepted{{"a", "--quiet", "-", "b"},
                 "inputs='a' '-' 'b' model=none rate=none thresholds=none gap=1 plot=none quiet=1 frames=0 help=0"},
        // After "--" everything is an input, a second "--" too.
        Accepted{{"--", "--frames", "-x", "--"}, std::string("inputs='--frames' '-x' '--' ") + kNothingSet},
        // The limits of the library's merge-gap setting are accepted.
        Accepted{{"--merge-gap", "0", "a"},
                 "inputs='a' model=none rate=none thresholds=none gap=0 plot=none quiet=0 frames=0 help=0"},
        Accepted{{"--merge-gap", "3600", "a"},
                 "inputs='a' model=none rate=none thresholds=none gap=3600 plot=none quiet=0 frames=0 help=0"},
        // Help needs no input; short flags combine.
        Accepted{{"-qh"}, "inputs= model=none rate=none thresholds=none gap=1 plot=none quiet=1 frames=0 help=1"}));

struct Refused {
  std::vector<std::string> args;
  const char *message;  // the whole message
};

class DetectCommandLineRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DetectCommandLineRefuses, WithTheToolsOwnMessage) {
  Argv argv("zq-detect", GetParam().args);
  Options o;
  std::string error;
  EXPECT_FALSE(parseOptions(argv.argc(), argv.argv(), &o, &error)) << joined(GetParam().args);
  EXPECT_EQ(error, GetParam().message) << joined(GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DetectCommandLineRefuses,
    ::testing::Values(
        // A value missing at the end, in either place.
        Refused{{"a", "--format"}, "--format needs a value"}, Refused{{"--merge-gap"}, "--merge-gap needs a value"},
        // "--opt=" gives the empty value, which is refused as a value.
        Refused{{"--rate=", "16000", "a"}, "--rate (a sample rate in Hz): '' is not a number"},
        Refused{{"--plot=", "a.png", "a"}, "--plot needs a file, folder or pattern"},
        Refused{{"--format=", "a"}, "--format must be jsonl, csv or text, not ''"},
        // Every occurrence of a repeated option is checked, in order.
        Refused{{"--rate", "16000", "--rate", "fast", "a"}, "--rate (a sample rate in Hz): 'fast' is not a number"},
        Refused{{"--rate", "fast", "--rate", "16000", "a"}, "--rate (a sample rate in Hz): 'fast' is not a number"},
        Refused{{"--frame-ms", "40", "--frame-ms=1e3", "a"},
                "--frame-ms (a frame length in ms): '1e3' is not a whole number"},
        // Numbers beyond the library's limits, not finite, or beyond double.
        Refused{{"--merge-gap", "3600.001", "a"},
                "--merge-gap (seconds between 0 and 3600): '3600.001' is not between 0 and 3600"},
        Refused{{"--merge-gap", "-1", "a"}, "--merge-gap (seconds between 0 and 3600): '-1' is not between 0 and 3600"},
        Refused{{"--merge-gap=nan", "a"}, "--merge-gap (seconds between 0 and 3600): 'nan' is not a finite number"},
        Refused{{"--merge-gap", "inf", "a"}, "--merge-gap (seconds between 0 and 3600): 'inf' is not a finite number"},
        Refused{{"--merge-gap", "-Infinity", "a"},
                "--merge-gap (seconds between 0 and 3600): '-Infinity' is not a finite number"},
        Refused{
            {"--rate", "99999999999999999999", "a"},
            "--rate (a sample rate in Hz): '99999999999999999999' is out of range (give a whole number between 1 and "
            "1000000)"},
        // Unknown options, whatever their form; a value given with '=' is no
        // part of the name.
        Refused{{"--bogus", "a"}, "unknown option --bogus"}, Refused{{"--bogus=3", "a"}, "unknown option --bogus"},
        Refused{{"-x", "a"}, "unknown option -x"}, Refused{{"-5", "a"}, "unknown option -5"},
        Refused{{"--Rate", "16000", "a"}, "unknown option --Rate"},
        Refused{{"--merge", "1", "a"}, "unknown option --merge"},  // no abbreviations
        // A flag takes no value.
        Refused{{"--quiet=yes", "a"}, "--quiet takes no value"}, Refused{{"--help=1"}, "--help takes no value"},
        // Help does not hide a mistake beside it.
        Refused{{"--help", "--bogus"}, "unknown option --bogus"},
        // The value of --model-folder is taken, so no input is left.
        Refused{{"--model-folder", "a"}, "no input given (a file, or - for standard input)"},
        Refused{{"--", "-", "-"}, "standard input ('-') can be read only once"}));

class CalibrateCommandLine : public ::testing::TestWithParam<Accepted> {};

std::string described(const CalibrateOptions &o) {
  std::ostringstream text;
  text << "folder='" << o.folder << "' background=" << joined(o.background) << " budget=" << o.maxFalsePerHour
       << " gap=" << o.mergeGap << " rate=" << (o.rate ? std::to_string(*o.rate) : "none")
       << " frame=" << (o.frameMs ? std::to_string(*o.frameMs) : "none") << " quiet=" << o.quiet << " help=" << o.help;
  return text.str();
}

TEST_P(CalibrateCommandLine, Accepts) {
  Argv argv("calibrate", GetParam().args);
  CalibrateOptions o;
  const std::string problem = parseCalibrateOptions(argv.argc(), argv.argv(), &o);
  ASSERT_EQ(problem, "") << joined(GetParam().args);
  EXPECT_EQ(described(o), GetParam().options) << joined(GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CalibrateCommandLine,
    ::testing::Values(Accepted{{"DIR"}, "folder='DIR' background= budget=1 gap=1 rate=none frame=none quiet=0 help=0"},
                      // --background repeats; other options keep the last.
                      Accepted{{"--background", "b1", "DIR", "--background=b2", "--merge-gap", "2", "--merge-gap=3"},
                               "folder='DIR' background='b1' 'b2' budget=1 gap=3 rate=none frame=none quiet=0 help=0"},
                      Accepted{{"--max-false-per-hour", "0", "--rate=32000", "--frame-ms", "50", "-q", "DIR"},
                               "folder='DIR' background= budget=0 gap=1 rate=32000 frame=50 quiet=1 help=0"},
                      // The word after an option is its value; "--" ends the options.
                      Accepted{{"--background", "-b", "--", "-DIR"},
                               "folder='-DIR' background='-b' budget=1 gap=1 rate=none frame=none quiet=0 help=0"},
                      Accepted{{"--help"},
                               "folder='' background= budget=1 gap=1 rate=none frame=none quiet=0 help=1"}));

class CalibrateCommandLineRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(CalibrateCommandLineRefuses, WithTheToolsOwnMessage) {
  Argv argv("calibrate", GetParam().args);
  CalibrateOptions o;
  EXPECT_EQ(parseCalibrateOptions(argv.argc(), argv.argv(), &o), GetParam().message) << joined(GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CalibrateCommandLineRefuses,
    ::testing::Values(
        Refused{{}, "calibrate needs the folder of labelled recordings (DIR/<label>/*)"},
        Refused{{"DIR", "OTHER"}, "calibrate takes one folder of labelled recordings, not also 'OTHER'"},
        // Each option says what its missing value should be.
        Refused{{"DIR", "--background"}, "--background needs a file or folder"},
        Refused{{"--background=", "DIR"}, "--background needs a file or folder"},
        Refused{{"DIR", "--max-false-per-hour"},
                "--max-false-per-hour needs a number of incidents per hour, at least 0"},
        Refused{{"DIR", "--merge-gap"}, "--merge-gap needs a number of seconds between 0 and 3600"},
        Refused{{"DIR", "--model-folder"}, "--model-folder needs a folder"},
        Refused{{"DIR", "--rate"}, "--rate needs a positive whole number"},
        Refused{{"DIR", "--frame-ms"}, "--frame-ms needs a positive whole number"},
        // Numbers: the same rules as zq-detect's, the merge gap's limits the library's.
        Refused{{"--merge-gap=5000", "DIR"}, "--merge-gap: '5000' is not between 0 and 3600"},
        Refused{{"--merge-gap", "nan", "DIR"}, "--merge-gap: 'nan' is not a finite number"},
        Refused{{"--max-false-per-hour", "-0.5", "DIR"}, "--max-false-per-hour: '-0.5' is not between 0 and 1e+06"},
        Refused{{"--max-false-per-hour", "inf", "DIR"}, "--max-false-per-hour: 'inf' is not a finite number"},
        Refused{{"--max-false-per-hour", "1", "--max-false-per-hour", "x", "DIR"},
                "--max-false-per-hour: 'x' is not a number"},
        Refused{{"--rate", "16k", "DIR"}, "--rate: '16k' is not a number"},
        // No standard input here: "-" is no folder.
        Refused{{"-"}, "unknown option -"}, Refused{{"--bogus", "DIR"}, "unknown option --bogus"},
        Refused{{"--quiet=1", "DIR"}, "--quiet takes no value"}));

// The merge gap's limits are the library's, whatever they are: just inside
// them is accepted, just outside refused, by zq-detect and calibrate alike.
TEST(CommandLineSettings, MergeGapLimitsAreTheLibrarys) {
  const zqEventsSetting &gap = librarySetting("merge_gap");
  const double above = std::nextafter(gap.maximum, gap.maximum + 1);
  char text[64];
  for (const double value : {gap.minimum, gap.maximum, above}) {
    std::snprintf(text, sizeof text, "%.17g", value);
    const bool inside = value <= gap.maximum;
    Argv detect_argv("zq-detect", {"--merge-gap", text, "a"});
    Options o;
    std::string error;
    EXPECT_EQ(parseOptions(detect_argv.argc(), detect_argv.argv(), &o, &error), inside) << text << ": " << error;
    Argv calibrate_argv("calibrate", {"--merge-gap", text, "DIR"});
    CalibrateOptions c;
    EXPECT_EQ(parseCalibrateOptions(calibrate_argv.argc(), calibrate_argv.argv(), &c).empty(), inside) << text;
  }
  Options defaults;
  EXPECT_EQ(defaults.mergeGap, gap.defaultValue);
  EXPECT_EQ(CalibrateOptions().mergeGap, gap.defaultValue);
}

// Both help texts: every line of the options fits the width, the options that take a
// setting show the library's default and unit, and hidden spellings stay out.
TEST(CommandLineHelp, FitsAndShowsTheLibrarysSettings) {
  const zqEventsSetting &gap = librarySetting("merge_gap");
  const zqEventsSetting &threshold = librarySetting("threshold");
  for (const std::string &help : {usageText(), calibrateUsageText()}) {
    std::istringstream lines(help);
    std::string line;
    std::string flat;  // the text with its line breaks and runs of blanks folded
    bool in_options = false;
    while (std::getline(lines, line)) {
      if (line == "options:") in_options = true;
      if (line.empty()) in_options = false;
      if (in_options) {
        EXPECT_LE(line.size(), CommandLine::kHelpWidth) << line;
      }
      for (const char c : " " + line) {
        if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
      }
    }
    EXPECT_NE(flat.find("--merge-gap SECONDS"), std::string::npos) << help;
    EXPECT_NE(flat.find(std::string(gap.help) + " (default " + decimalText(gap.defaultValue) + " s)"),
              std::string::npos)
        << flat;
    EXPECT_NE(flat.find("-h, --help this text"), std::string::npos) << flat;
    EXPECT_EQ(flat.find(" -q"), std::string::npos) << flat;
  }
  EXPECT_NE(usageText().find("thresholds in [" + decimalText(threshold.minimum) + ", " +
                             decimalText(threshold.maximum) + "]"),
            std::string::npos);
  EXPECT_NE(calibrateUsageText().find("  --rate HZ, --frame-ms MS the engine configuration"), std::string::npos);
}

// The layout: descriptions start at the column, continue under it, and an
// option name too long for the column puts its description on the next line.
TEST(CommandLineHelp, LaysOutOptionsInTheirColumn) {
  CommandLine c("head\n", "tail\n", 12);
  c.flag("-a,--all", "short", [] {});
  c.value("--a-very-long-name", "VALUE",
          "words that go on past the width of the help, so that they are wrapped under the column where the "
          "descriptions start",
          [](const std::string &) { return std::string(); });
  c.hiddenFlag("-z", [] {});
  EXPECT_EQ(c.help(),
            "head\n"
            "  -a, --all short\n"
            "  --a-very-long-name VALUE\n"
            "            words that go on past the width of the help, so that they are\n"
            "            wrapped under the column where the descriptions start\n"
            "tail\n");
}

}  // namespace
}  // namespace zq_detect
