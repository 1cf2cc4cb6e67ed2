// Where a host finds the engine's model and which frame configurations the
// engine accepts, answered by the engine's libraries themselves.
#ifndef ZQ_LIB_ZQ_HOST_ENGINE_CONFIG_H_
#define ZQ_LIB_ZQ_HOST_ENGINE_CONFIG_H_

#include <optional>
#include <string>

namespace zq_detect {

// The folder zqAudio_Init loads the model from: folder when given, else the
// engine's default, "../share" beside the library file that holds it.
std::string engineModelFolder(const std::optional<std::string> &folder);

// True when zqAudio_Init accepts this rate and frame length.
bool isSupportedConfiguration(int sample_rate, int frame_ms);

}  // namespace zq_detect

#endif  // ZQ_LIB_ZQ_HOST_ENGINE_CONFIG_H_
