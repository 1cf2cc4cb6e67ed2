// The command lines of zq-detect and calibrate: read by CLI11, told in the
// tool's own words. Each option is declared once, with what it does to the
// tool's options and its help; the same declarations parse, refuse (one line
// naming the option and what it needs) and lay out --help.
#ifndef ZQ_TOOLS_ZQ_DETECT_COMMAND_LINE_H_
#define ZQ_TOOLS_ZQ_DETECT_COMMAND_LINE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zq_events.h"

namespace zq_detect {

class CommandLine {
 public:
  // head: the text --help shows before the options (usage, what the command
  // does), ending with a newline; tail: the text after them. Descriptions in
  // --help start at column and are wrapped to fit kHelpWidth.
  CommandLine(std::string head, std::string tail, size_t column);
  ~CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  // A flag: set runs each time it is given. names as CLI11 spells them
  // ("-h,--help"). A flag given a value ("--quiet=yes") is refused. help ""
  // lists the option on one line with the next option that has help.
  void flag(const std::string &names, const std::string &help, std::function<void()> set);

  // A spelling of a flag that --help leaves out (-q beside --quiet).
  void hiddenFlag(const std::string &names, std::function<void()> set);

  // An option with one value, "--name VALUE" or "--name=VALUE". The word
  // after the option is its value whatever it looks like ("--model-folder
  // --quiet" names a folder "--quiet"); "--name=" gives the empty value.
  // take is called for every occurrence in command-line order (so a later
  // one wins) and returns "" or the whole refusal. missing is the refusal
  // when the command line ends before the value ("" for "NAME needs a value").
  void value(const std::string &names, const std::string &value_name, const std::string &help,
             std::function<std::string(const std::string &)> take, const std::string &missing = "");

  // Reads argv[1] to argv[argc - 1]. Returns "" or the one-line problem.
  // *p_operands receives, in order, the arguments that are not options: any
  // not starting with '-', "-" itself when dash_is_operand (standard input),
  // and everything after "--". Any other argument starting with '-' is
  // "unknown option NAME" (a value given with '=' left out of the name).
  std::string parse(int argc, char **argv, bool dash_is_operand, std::vector<std::string> *p_operands);

  // The --help text.
  std::string help() const;

  static constexpr size_t kHelpWidth = 80;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// What CommandLine::value calls with each value.
using ValueTaker = std::function<std::string(const std::string &)>;

// Takes the value as it stands into *p_target.
ValueTaker textInto(std::optional<std::string> *p_target);

// Takers of numbers (number_text.h's rules), refusing a value as
// "<what>: '<value>' is <reason>". wholeNumber takes 1 to 1000000, room for
// any rate or frame length: which pairs the engine analyses is told once the
// model is known.
ValueTaker wholeNumber(const std::string &what, std::optional<int> *p_target);
ValueTaker decimalNumber(const std::string &what, double low, double high, double *p_target);

// The entry name of the events library's settings table ("merge_gap",
// "threshold"). Throws std::logic_error for a name the table lacks.
const zqEventsSetting &librarySetting(const char *name);

// What --help calls the value of an option that sets setting, by its unit
// ("s": SECONDS; none: VALUE).
std::string settingValueName(const zqEventsSetting &setting);

// The help of an option that sets a setting: the table's help with its
// default (as decimalText writes it) and unit, "... form one incident
// (default 1 s)".
std::string settingHelp(const zqEventsSetting &setting);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_COMMAND_LINE_H_
