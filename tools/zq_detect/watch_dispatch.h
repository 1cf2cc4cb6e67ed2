// "zq-detect watch ...": hands the command line to zq-watch, the many-camera
// service installed beside zq-detect.
#ifndef ZQ_TOOLS_ZQ_DETECT_WATCH_DISPATCH_H_
#define ZQ_TOOLS_ZQ_DETECT_WATCH_DISPATCH_H_

namespace zq_detect {

// Replaces this process with zq-watch from zq-detect's own folder, passing
// argv[1..] (argv[0] is "watch"). Returns only when zq-watch cannot be
// started, with the exit status after printing why.
int runWatch(int argc, char **argv);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_WATCH_DISPATCH_H_
