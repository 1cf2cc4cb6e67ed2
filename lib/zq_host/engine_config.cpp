#include "engine_config.h"

#include <boost/dll/runtime_symbol_info.hpp>

#include <zq_audio_analytics.h>

#include "zq_core/zq_file_system.h"
#include "zq_events.h"

namespace zq_detect {

std::string engineModelFolder(const std::optional<std::string> &folder) {
  if (folder) return *folder;
  // The engine looks beside its own library file, wherever the host is.
  boost::dll::fs::path library = boost::dll::symbol_location(zqAudio_GetVersionInfo);
  return joinPath(parentPath(library.string()), "..", "share");
}

bool isSupportedConfiguration(int sample_rate, int frame_ms) {
  return zqEvents_IsSupportedConfiguration(sample_rate, frame_ms) != 0;
}

}  // namespace zq_detect
