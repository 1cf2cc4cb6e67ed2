/*
 * Runs a second analytics engine beside the one behind the C API and reads out the probabilities
 * of every output. The constructor initialises the engine and copies in the thresholds. Each call
 * to process feeds one frame, applies softmax to the network's first output and picks the top
 * class. Frames must reach both engines in the same order to keep them in step.
 */
#include "score_probe.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "zq_audio_analytics_engine.h"

namespace zq_detect {

ScoreProbe::ScoreProbe(const zqAudioInitParams &init, const float *p_thresholds,
                       const zq_events::ClassLabels &labels)
    : m_engine(new zq::AudioAnalyticsEngine), m_labels(labels) {
  m_engine->init(init);
  zqAudioParams params;
  // Copies exactly as many bytes as params.thresholds holds, so p_thresholds must point at least
  // that many floats.
  std::memcpy(params.thresholds, p_thresholds, sizeof params.thresholds);
  m_engine->setParams(params);
}

ScoreProbe::~ScoreProbe() = default;

bool ScoreProbe::process(const int16_t *p_samples, zqAudioResult *p_result, AnalysisScores *p_scores) {
  try {
    m_engine->processFrame(0, p_samples, p_result);
  } catch (const std::exception &) {
    // Only an analysis can fail (as zqAudio_Process then reports); the
    // engine stays usable for the next frame.
    *p_scores = AnalysisScores{};
    // A failed analysis still counts as an analysed frame: the caller gets true with zeroed scores
    // marked present and failed.
    p_scores->present = true;
    p_scores->failed = true;
    return true;
  }
  // A level of zero or below means this frame ran no analysis, and *p_scores is left untouched.
  if (p_result->level <= 0) return false;
  // The output tensors hold the scores of the analysis that just ran.
  const zq::Tensor &scores = m_engine->outputTensors().at(0);
  const int64_t count = scores.layout().elementCount;
  if (scores.layout().dataType != zq::FLOAT_32 || count <= 0) {
    throw std::runtime_error("the network's first output holds no float32 scores");
  }
  std::vector<float> probabilities(static_cast<size_t>(count));
  zq::softmax(static_cast<const float *>(scores.data(0, 0, 0, 0)), count, probabilities.data());
  *p_scores = AnalysisScores{};
  p_scores->present = true;
  // At most the fixed size of p_scores->probabilities is kept: extra outputs are dropped, and a
  // shorter output leaves the remaining entries zero.
  const size_t kept = std::min<size_t>(probabilities.size(), p_scores->probabilities.size());
  std::copy(probabilities.begin(), probabilities.begin() + static_cast<std::ptrdiff_t>(kept),
            p_scores->probabilities.begin());
  for (size_t i = 0; i < kept; ++i) {
    // The i == 0 case seeds the maximum, and the strict > keeps the lowest index on a tie.
    if (i == 0 || p_scores->probabilities[i] > p_scores->topProbability) {
      p_scores->topClass = static_cast<int>(i);
      p_scores->topProbability = p_scores->probabilities[i];
    }
  }
  p_scores->topLabel = m_labels[static_cast<size_t>(p_scores->topClass)];
  return true;
}

}  // namespace zq_detect
