// How zq-detect speaks on standard error: notes (silenced by --quiet),
// warnings and errors, each prefixed with the tool's name.
#ifndef ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_
#define ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_

#include <cstdio>
#include <string>

namespace zq_detect {

inline void note(bool quiet, const std::string &text) {
  if (!quiet) std::fprintf(stderr, "zq-detect: %s\n", text.c_str());
}

inline void warning(const std::string &text) { std::fprintf(stderr, "zq-detect: warning: %s\n", text.c_str()); }

inline void error(const std::string &text) { std::fprintf(stderr, "zq-detect: error: %s\n", text.c_str()); }

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_TOOL_MESSAGES_H_
