// zq-detect: a command-line host of the zq_audio_analytics C API. Reads audio
// files or a live PCM stream, runs one engine per input and prints one record
// per incident (or per frame), optionally drawing a timeline picture.
#include <exception>

#include "detect_run.h"
#include "tool_messages.h"

int main(int argc, char **argv) {
  try {
    return zq_detect::runDetect(argc, argv);
  } catch (const std::exception &e) {
    zq_detect::error(e.what());
    return zq_detect::kExitFailure;
  }
}
