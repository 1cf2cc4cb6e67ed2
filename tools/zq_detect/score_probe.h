// What the network heard in every analysis. The C API reports only the class
// that passed its threshold; this second engine, built from the engine
// library's own code with the same configuration and thresholds, runs in
// step with the one behind the C API and exposes the probabilities of all
// eight outputs. Detections still come from zqAudio_*.
#ifndef ZQ_TOOLS_ZQ_DETECT_SCORE_PROBE_H_
#define ZQ_TOOLS_ZQ_DETECT_SCORE_PROBE_H_

#include <zq_audio_analytics.h>

#include <memory>

#include "frame_record.h"
#include "zq_class_labels.h"

namespace zq {
class AudioAnalyticsEngine;
}

namespace zq_detect {

class ScoreProbe {
 public:
  // Loads the model as zqAudio_Init does (p_init->modelFolder is read during
  // the call only) and sets the thresholds (7 values). Throws
  // std::runtime_error when the engine cannot be set up.
  ScoreProbe(const zqAudioInitParams &init, const float *p_thresholds, const zq_events::ClassLabels &labels);
  ~ScoreProbe();

  // Processes one frame (the engine's frame size in samples). Returns true
  // when the frame ran an analysis; *p_scores then holds the probabilities
  // and *p_result the engine's result for the frame. An analysis that failed
  // (the network's scores not finite, for one) gives scores marked failed,
  // as zqAudio_Process reports ZQ_AUDIO_FAILURE for it. Throws
  // std::runtime_error when the network's first output holds no float32
  // scores.
  bool process(const int16_t *p_samples, zqAudioResult *p_result, AnalysisScores *p_scores);

 private:
  std::unique_ptr<zq::AudioAnalyticsEngine> m_engine;
  zq_events::ClassLabels m_labels;
};

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_SCORE_PROBE_H_
