// zq-detect: a command-line host of the zq_audio_analytics C API. Reads audio
// files or a live PCM stream, runs one engine per input and prints one record
// per incident (or per frame), optionally drawing a timeline picture.
// "zq-detect calibrate" sweeps per-class thresholds over labelled recordings;
// "zq-detect watch" runs zq-watch, the many-camera service.
#include <cstring>
#include <exception>

#include "calibrate.h"
#include "detect_run.h"
#include "tool_messages.h"
#include "watch_dispatch.h"

int main(int argc, char **argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "calibrate") == 0) return zq_detect::runCalibrate(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "watch") == 0) return zq_detect::runWatch(argc - 1, argv + 1);
    return zq_detect::runDetect(argc, argv);
  } catch (const std::exception &e) {
    zq_detect::error(e.what());
    return zq_detect::kExitFailure;
  }
}
