// How zq-detect speaks on standard error (notes silenced by --quiet,
// warnings and errors, each prefixed with the tool's name), how it ends
// (exit statuses) and how it guards what it prints on standard output.
#ifndef ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_
#define ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_

#include <cstdio>
#include <functional>
#include <string>

#include "output_text.h"

namespace zq_detect {

inline void note(bool quiet, const std::string &text) {
  if (!quiet) std::fprintf(stderr, "zq-detect: %s\n", text.c_str());
}

inline void warning(const std::string &text) { std::fprintf(stderr, "zq-detect: warning: %s\n", text.c_str()); }

inline void error(const std::string &text) { std::fprintf(stderr, "zq-detect: error: %s\n", text.c_str()); }

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Runs print, which writes to standard output (through writeOutput) and
// returns the exit status, then checks that standard output took all of it.
// A refused write (a full disk, a closed pipe) is an error and exit status
// 1: the records are lost, so nothing more is worth doing.
inline int withStandardOutput(const std::function<int()> &print) {
  try {
    const int status = print();
    finishOutput(stdout);
    return status;
  } catch (const OutputError &e) {
    error(e.what());
    return kExitFailure;
  }
}

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_
