// What zq-detect borrows from the library's internals beside the exported API:
// the rule that decides which frame configurations the engine analyses (to
// explain a refusal) and the engine's own level meter (for the per-frame
// trace and the timeline picture). Detections always come from zqAudio_*.
#ifndef ZQ_TOOLS_ZQ_DETECT_ENGINE_SUPPORT_H_
#define ZQ_TOOLS_ZQ_DETECT_ENGINE_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_config.h"
#include "zq_model_streams.h"

namespace zq_detect {

// Why the model described by model cannot be used, as the whole error
// message, or "" when it can. A container that cannot be read at all (every
// optional stream failed for that one reason) is told as such: a wrong
// --model-folder is the real problem, not the labels it lacks. A labels,
// model_info or thresholds stream that is present but broken refuses the
// model, as in every host of the events library, rather than running on
// guessed names or thresholds.
std::string modelRefusal(const zq_events::ModelDescription &model);

// A readable list of the supported configurations, one rate per line.
std::string supportedConfigurationsText();

// The rates the engine analyses with some frame length, ascending.
std::vector<int> supportedRates();

// The engine's loudness meter: frame RMS and the noise floor (median RMS of
// the last complete block of 1500 frames), computed exactly as the engine does.
class LevelTrace {
 public:
  explicit LevelTrace(int frame_size);
  ~LevelTrace();
  // Measures one frame of frame_size samples; afterwards rms() and
  // noiseFloor() describe it.
  void update(const int16_t *p_samples);
  float rms() const;
  float noiseFloor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_ENGINE_SUPPORT_H_
