// Keeps the clips folder within its retention: clips older than the age
// limit go, then the oldest until the rest fit the size limit. Works from
// the files themselves, so clips of any earlier run count too.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RETENTION_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RETENTION_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "history_config.h"

namespace zq_watch {

struct SweepResult {
  std::vector<std::string> removed;  // clips removed, oldest first
  uint64_t keptBytes = 0;
  size_t keptClips = 0;
};

// Sweeps <clips_folder>/<camera>/<date>/: removes clips whose modification
// time is more than retention.maxAgeDays before now, then the oldest clips
// until the others total at most retention.maxBytes, then date and camera
// folders left empty. With partials_too, also the temporary files of
// writers that did not finish (only safe while nothing writes clips).
// Files it cannot read or remove are left as they are.
SweepResult sweepClips(const std::string &clips_folder, const RetentionSettings &retention, std::time_t now,
                       bool partials_too);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RETENTION_H_
