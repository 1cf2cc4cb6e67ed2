#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "number_text.h"

namespace zq_detect {
namespace {

// Text in lines of at most width characters (a longer word stands alone),
// the first starting after first_used characters already on its line, the
// others indented by indent. '\n' in text starts a new line.
std::string wrapped(const std::string &text, size_t first_used, size_t indent, size_t width) {
  std::string out;
  size_t used = first_used;
  bool line_empty = true;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string paragraph = text.substr(start, end - start);
    size_t word_start = paragraph.find_first_not_of(' ');
    while (word_start != std::string::npos) {
      const size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
      const std::string word = paragraph.substr(word_start, word_end - word_start);
      if (!line_empty && used + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        used = indent;
        line_empty = true;
      }
      if (!line_empty) {
        out += ' ';
        ++used;
      }
      out += word;
      used += word.size();
      line_empty = false;
      word_start = paragraph.find_first_not_of(' ', word_end);
    }
    if (end >= text.size()) break;
    out += "\n" + std::string(indent, ' ');
    used = indent;
    line_empty = true;
    start = end + 1;
  }
  return out;
}

}  // namespace

struct CommandLine::Impl {
  struct Entry {
    CLI::Option *option;
    std::string shown;  // as --help names it: "-h, --help", "--rate HZ"
    std::string help;   // "" on a visible entry: listed with the next
    bool hidden;
    bool takesValue;
    std::string missing;  // the refusal when the value is missing
  };

  Impl(std::string head_text, std::string tail_text, size_t help_column)
      : head(std::move(head_text)), tail(std::move(tail_text)), column(help_column) {
    // Help is one of our flags, told in our words; nothing is read from
    // files or the environment; what CLI11 does not know is ours to report
    // (unknown options, operands).
    app.set_help_flag();
    app.allow_extras();
    app.allow_windows_style_options(false);
  }

  Entry &add(CLI::Option *p_option, std::string value_name, std::string help_text, bool hidden_entry, bool takes_value,
             std::string missing_text) {
    std::string shown;
    for (const std::string &name : p_option->get_snames()) shown += (shown.empty() ? "-" : ", -") + name;
    for (const std::string &name : p_option->get_lnames()) shown += (shown.empty() ? "--" : ", --") + name;
    if (!value_name.empty()) shown += " " + value_name;
    entries.push_back(Entry{p_option, shown, std::move(help_text), hidden_entry, takes_value, std::move(missing_text)});
    return entries.back();
  }

  // The value option called arg exactly ("--rate", "-x"), or null.
  const Entry *valueOption(const std::string &arg) const {
    for (const Entry &e : entries) {
      if (!e.takesValue) continue;
      for (const std::string &name : e.option->get_lnames()) {
        if (arg == "--" + name) return &e;
      }
      for (const std::string &name : e.option->get_snames()) {
        if (arg == "-" + name) return &e;
      }
    }
    return nullptr;
  }

  // Our words for CLI11's refusal of an option's count of values: a value
  // missing at the end of the command line, or a value given to a flag.
  std::string mismatch(const CLI::ArgumentMismatch &e) const {
    const std::string what = e.what();
    for (const Entry &entry : entries) {
      if (entry.takesValue && what.rfind(entry.option->get_name() + ": ", 0) == 0) return entry.missing;
      if (entry.takesValue) continue;
      std::vector<std::string> spellings;
      for (const std::string &name : entry.option->get_lnames()) spellings.push_back("--" + name);
      for (const std::string &name : entry.option->get_snames()) spellings.push_back("-" + name);
      for (const std::string &spelling : spellings) {
        // CLI11 names the flag without its dashes here.
        if (what == spelling.substr(spelling.find_first_not_of('-')) + " was given a disallowed flag override") {
          return spelling + " takes no value";
        }
      }
    }
    return what;
  }

  CLI::App app;
  std::string head;
  std::string tail;
  size_t column;
  std::vector<Entry> entries;
};

CommandLine::CommandLine(std::string head, std::string tail, size_t column)
    : m_impl(std::make_unique<Impl>(std::move(head), std::move(tail), column)) {}

CommandLine::~CommandLine() = default;

void CommandLine::flag(const std::string &names, const std::string &help, std::function<void()> set) {
  CLI::Option *p_option = m_impl->app.add_flag_callback(names, std::move(set));
  p_option->disable_flag_override();
  m_impl->add(p_option, "", help, false, false, "");
}

void CommandLine::hiddenFlag(const std::string &names, std::function<void()> set) {
  CLI::Option *p_option = m_impl->app.add_flag_callback(names, std::move(set));
  p_option->disable_flag_override();
  p_option->group("");
  m_impl->add(p_option, "", "", true, false, "");
}

void CommandLine::value(const std::string &names, const std::string &value_name, const std::string &help,
                        std::function<std::string(const std::string &)> take, const std::string &missing) {
  CLI::callback_t callback = [take](const CLI::results_t &results) {
    for (const std::string &result : results) {
      const std::string problem = take(result);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
    return true;
  };
  CLI::Option *p_option = m_impl->app.add_option(names, callback, help);
  // Each occurrence is taken as it is read: refusals come in command-line
  // order, and a later occurrence overrides an earlier one.
  p_option->trigger_on_parse();
  p_option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  p_option->type_name(value_name);
  Impl::Entry &entry = m_impl->add(p_option, value_name, help, false, true, missing);
  if (entry.missing.empty()) entry.missing = p_option->get_name() + " needs a value";
}

std::string CommandLine::parse(int argc, char **argv, bool dash_is_operand, std::vector<std::string> *p_operands) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // CLI11 reads "--name=" as "--name" alone and would take the next argument
  // as the value: the value given is the empty one. The walk skips what
  // CLI11 will take as a value, so only options are rewritten.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (m_impl->valueOption(args[i]) != nullptr) {
      ++i;
      continue;
    }
    const size_t equals = args[i].find('=');
    if (args[i].rfind("--", 0) == 0 && equals + 1 == args[i].size() &&
        m_impl->valueOption(args[i].substr(0, equals)) != nullptr) {
      args[i].pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes its arguments from the back
  try {
    m_impl->app.parse(args);
  } catch (const CLI::ArgumentMismatch &e) {
    return m_impl->mismatch(e);
  } catch (const CLI::Error &e) {
    return e.what();  // our own refusal of a value (a ValidationError), or CLI11's words
  }
  bool only_operands = false;
  for (const std::string &arg : m_impl->app.remaining()) {
    if (!only_operands && arg == "--") {
      only_operands = true;
    } else if (only_operands || arg.empty() || arg[0] != '-' || (arg == "-" && dash_is_operand)) {
      p_operands->push_back(arg);
    } else {
      return "unknown option " + arg.substr(0, arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos);
    }
  }
  return std::string();
}

std::string CommandLine::help() const {
  std::string text = m_impl->head;
  std::string names;
  for (const Impl::Entry &entry : m_impl->entries) {
    if (entry.hidden) continue;
    names += (names.empty() ? "" : ", ") + entry.shown;
    if (entry.help.empty()) continue;
    std::string line = "  " + names;
    names.clear();
    if (line.size() + 1 > m_impl->column) {
      line += "\n";
      line += std::string(m_impl->column, ' ');
    } else {
      line.resize(m_impl->column, ' ');
    }
    const size_t used = line.size() - (line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
    text += line + wrapped(entry.help, used, m_impl->column, kHelpWidth) + "\n";
  }
  return text + m_impl->tail;
}

ValueTaker textInto(std::optional<std::string> *p_target) {
  return [p_target](const std::string &v) {
    *p_target = v;
    return std::string();
  };
}

ValueTaker wholeNumber(const std::string &what, std::optional<int> *p_target) {
  return [what, p_target](const std::string &v) {
    long long number = 0;
    const std::string problem = parseWholeNumber(v, 1, 1000000, &number);
    if (!problem.empty()) return what + ": '" + v + "' is " + problem;
    *p_target = static_cast<int>(number);
    return std::string();
  };
}

ValueTaker decimalNumber(const std::string &what, double low, double high, double *p_target) {
  return [what, low, high, p_target](const std::string &v) {
    const std::string problem = parseDecimal(v, low, high, p_target);
    return problem.empty() ? problem : what + ": '" + v + "' is " + problem;
  };
}

const zqEventsSetting &librarySetting(const char *name) {
  const zqEventsSetting *p_setting = zqEvents_FindSetting(name);
  if (p_setting == nullptr) throw std::logic_error(std::string("the events library has no setting ") + name);
  return *p_setting;
}

std::string settingValueName(const zqEventsSetting &setting) {
  return setting.unit != nullptr && std::string(setting.unit) == "s" ? "SECONDS" : "VALUE";
}

std::string settingHelp(const zqEventsSetting &setting) {
  const std::string unit = setting.unit != nullptr && setting.unit[0] != '\0' ? std::string(" ") + setting.unit : "";
  return std::string(setting.help) + " (default " + decimalText(setting.defaultValue) + unit + ")";
}

}  // namespace zq_detect
