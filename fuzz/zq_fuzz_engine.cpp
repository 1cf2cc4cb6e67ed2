// Fuzz target: zqAudio_Init on arbitrary container bytes, then a few frames.
// The input is written as the zq_audio.bin of a scratch folder and an engine
// is created for 16 kHz, 40 ms frames from that folder (containers whose
// model is beyond the limits of zq_fuzz_model_limits.h are skipped). When a
// handle comes back, 26 frames run (a loud one starts a countdown, the 25th
// analyses and so runs the network), the thresholds are read and written,
// and the engine is released. Any result code is acceptable; crashes, hangs, leaks and
// sanitizer reports are findings.
#include <cmath>
#include <string>
#include <vector>

#include "zq_audio_analytics.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"
#include "zq_fuzz_model_limits.h"
#include "zq_fuzz_scratch.h"
#include "zq_fuzz_target.h"

namespace {

std::vector<int16_t> noiseFrame(int amplitude, uint32_t seed) {
  std::vector<int16_t> frame(640);
  uint32_t state = seed;
  for (int16_t &s : frame) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(state >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return frame;
}

// False when the container holds a model beyond the fuzz limits.
bool containerWithinFuzzLimits(const std::string &path) {
  std::vector<char> model;
  try {
    zq::Container container;
    zq::loadContainer(path, container);
    zq::readStream(container, "tflite", model);
  } catch (const zq::Exception &) {
    return true;  // zqAudio_Init must refuse it
  }
  return zq::fuzz::modelWithinFuzzLimits(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size) {
  static const std::vector<int16_t> loud = noiseFrame(20000, 11);
  static const std::vector<int16_t> quiet = noiseFrame(200, 12);
  const std::string &folder = zq::fuzz::scratchFolder("zq_fuzz_engine");
  const std::string path = folder + "/zq_audio.bin";
  if (!zq::fuzz::writeScratchFile(path, p_data, size)) return 0;
  if (!containerWithinFuzzLimits(path)) return 0;

  zqAudioInitParams params{};
  params.sampleRate = 16000;
  params.channels = 1;
  params.frameLengthMs = 40;
  params.modelFolder = folder.c_str();
  zqAudioEngine *p_engine = zqAudio_Init(&params);
  if (p_engine == nullptr) return 0;
  zqAudioResult result{};
  for (int f = 0; f < 26; ++f) {
    const zqAudioFrame channels[1] = {f == 0 ? loud.data() : quiet.data()};
    zqAudio_Process(p_engine, f, channels, &result);
  }
  zqAudioParams thresholds{};
  zqAudio_GetParams(p_engine, &thresholds);
  thresholds.thresholds[0] = -1.0f;
  zqAudio_SetParams(p_engine, &thresholds);
  zqAudio_Process(p_engine, 26, nullptr, &result);
  zqAudio_Release(p_engine);
  return 0;
}
