// zq-detect's detection run: checks the options against the model before any
// work, then runs one engine per input and prints its incidents (or frames),
// analyses, summary and timeline picture.
#ifndef ZQ_TOOLS_ZQ_DETECT_DETECT_RUN_H_
#define ZQ_TOOLS_ZQ_DETECT_DETECT_RUN_H_

#include "tool_messages.h"  // the exit statuses

namespace zq_detect {

// Runs zq-detect with its command line; returns the exit status.
int runDetect(int argc, char **argv);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_DETECT_RUN_H_
