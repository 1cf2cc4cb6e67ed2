// zq-detect calibrate: runs the engine over labelled recordings
// (DIR/<label>/*) and background recordings, then sweeps per-class
// thresholds for the highest recall whose false classified incidents per
// hour of background stay within a budget.
#ifndef ZQ_TOOLS_ZQ_DETECT_CALIBRATE_H_
#define ZQ_TOOLS_ZQ_DETECT_CALIBRATE_H_

namespace zq_detect {

// argv[0] is "calibrate"; returns the exit status.
int runCalibrate(int argc, char **argv);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_CALIBRATE_H_
