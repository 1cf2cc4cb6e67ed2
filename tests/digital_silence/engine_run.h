// The reference for every host: a case's samples through the engine's C API
// with the bundled model, ended as every host ends its input (the last
// partial frame completed with zeros, then quiet frames until the countdown's
// analysis ran, 24 at most).
#ifndef ZQ_TESTS_DIGITAL_SILENCE_ENGINE_RUN_H_
#define ZQ_TESTS_DIGITAL_SILENCE_ENGINE_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zq_silence {

constexpr int kRate = 16000;
constexpr int kFrameMs = 40;
constexpr int kFrameSamples = kRate / 1000 * kFrameMs;

// One analysis of the engine.
struct Analysis {
  int64_t frame = 0;        // the frame that carried it (0-based, padding counted on)
  int classIndex = 0;       // 0: no class passed
  std::string label;        // the class's label from the container, "" for none
  float confidence = 0.0f;  // the reported class's probability, 0 for none
  bool padding = false;     // it ran on a quiet frame added after the input
};

// Every analysis of `samples` at the thresholds the model's container
// recommends, or at `threshold` for every class when it is >= 0 (0 makes
// every analysis report a class: the lowest index whose probability is above
// 0, a fingerprint of the exact samples analysed). The model is the one in
// `model_folder`, or the bundled default (share/ beside the library) when it
// is null. False with *p_error when the model or its streams cannot be read.
bool engineAnalyses(const std::vector<int16_t> &samples, float threshold, std::vector<Analysis> *p_out,
                    std::string *p_error, const char *model_folder = nullptr);

// Start of the second an analysis on `frame` covered, in seconds.
double analysedSecondStart(int64_t frame);

}  // namespace zq_silence

#endif  // ZQ_TESTS_DIGITAL_SILENCE_ENGINE_RUN_H_
