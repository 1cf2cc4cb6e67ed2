// AudioAnalyticsEngine: the object behind every zqAudio_* handle. It keeps
// the last 25 frames, tracks each frame's loudness against an adaptive noise
// floor, runs the trigger/countdown state machine and, when a countdown
// ends, classifies the buffered second with the log-mel front end and the
// network. All public operations lock the engine's own mutex.
#ifndef ZQ_AUDIO_ANALYTICS_ENGINE_H_
#define ZQ_AUDIO_ANALYTICS_ENGINE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zq_audio_analytics.h"
#include "zq_core/zq_tensor.h"
#include "zq_frame_ring_buffer.h"
#include "zq_level_meter.h"
#include "zq_pffft_wrapper.h"

namespace zq {

class INetBackend;

// Outcome of one window analysis: class index 1 to 7, or 0 and confidence
// 0.0 when no class beat its threshold.
struct WindowAnalysis {
  int32_t classIndex = 0;
  float confidence = 0.0f;
};

// Probabilities of count scores (single precision, sum started at 0,
// subtracting the largest score first). Nothing happens for count 0.
// p_probabilities has room for count values; allocates nothing.
void softmax(const float *p_scores, int64_t count, float *p_probabilities);

// The class to report: the lowest index i in 1 .. min(count, 8) - 1 whose
// probability is strictly greater than thresholds[i - 1] (NaN on either side
// never passes). Leaves *p_class_index and *p_confidence alone when none
// does. Scores beyond index 7 take part in the softmax only.
void pickClass(const float *p_probabilities, int64_t count, const float *p_thresholds,
               int32_t *p_class_index, float *p_confidence);

class AudioAnalyticsEngine {
 public:
  static constexpr float kDefaultThreshold = 0.99f;

  AudioAnalyticsEngine();
  virtual ~AudioAnalyticsEngine();
  AudioAnalyticsEngine(const AudioAnalyticsEngine &) = delete;
  AudioAnalyticsEngine &operator=(const AudioAnalyticsEngine &) = delete;

  // Validates the record (std::runtime_error "Invalid initial parameters",
  // or "Unsupported frame configuration" for a frame that cannot be
  // analysed) before taking the mutex or allocating, then sizes the front
  // end and sets up the analysis (model container, network, tensors).
  // Called once; any exception leaves an engine that must be destroyed.
  void init(const zqAudioInitParams &params);

  // One frame of frameSize() samples at p_samples (not null); writes the
  // frame's outcome to *p_result. frame_index is not used. An exception
  // leaves the engine usable (an analysis in progress is lost); the result
  // then holds what was written before it.
  void processFrame(int32_t frame_index, const int16_t *p_samples, zqAudioResult *p_result);

  // Copy the seven thresholds out of / into the engine, under the mutex.
  void getParams(zqAudioParams *p_params);
  void setParams(const zqAudioParams &params);

  // State for inspection by the owning thread; not synchronised.
  int32_t frameSize() const { return m_frameSize; }
  int32_t countdown() const { return m_countdown; }
  float frameRms() const { return m_frameRms; }
  float noiseFloor() const { return m_noiseFloor; }
  const std::vector<Tensor> &inputTensors() const { return m_inputTensors; }
  const std::vector<Tensor> &outputTensors() const { return m_outputTensors; }

  // The folder of the library file that holds this code, with "../share"
  // appended. Throws std::runtime_error
  // "boost::dll::this_line_location() failed" when the system cannot tell.
  static std::string defaultModelFolder();

  // The path of the model container inside folder.
  static std::string modelPath(const std::string &folder);

 protected:
  // Builds the extractor, the backend, loads the network from the container
  // in p_model_folder (null: defaultModelFolder()) and creates one tensor
  // per network input and output. Refuses networks the analysis cannot use.
  // Runs under the mutex.
  virtual void setUpAnalysis(const char *p_model_folder);

  // Analyses the window held in windowSamples(): 96 log-mel blocks into the
  // first input tensor, the network, the softmax and the thresholds. Runs
  // under the mutex with the countdown already reset. Throws
  // std::runtime_error "The network's scores are not finite" when a score
  // is NaN or infinite: such an analysis fails and reports no class.
  virtual WindowAnalysis analyseWindow();

  // The 25 frames of the latest analysis, oldest first.
  const std::vector<int16_t> &windowSamples() const { return m_windowSamples; }
  int32_t sampleRate() const { return m_sampleRate; }

 private:
  // Sets m_frameRms for the frame and returns the noise floor to use from
  // now on (a new estimate every 1500 frames).
  float updateLevel(const int16_t *p_samples);
  // Runs the network on the input tensors and picks the class.
  void classify(int32_t *p_class_index, float *p_confidence);

  int32_t m_frameSize = 0;
  int32_t m_sampleRate = 0;
  int32_t m_frameLengthMs = 0;
  int32_t m_countdown = -1;
  float m_frameRms = 0.0f;
  float m_noiseFloor = 0.0f;
  std::vector<float> m_calibrationRms;
  float m_triggerMargin = kTriggerMargin;
  float m_loudMargin = kLoudMargin;
  int32_t m_calibrationBlocks = kNoiseFloorBlockFrames / kFrameRingSize;
  float m_thresholds[ZQ_AUDIO_CLASS_COUNT];
  std::shared_ptr<INetBackend> m_backend;
  FrameRingBuffer m_frameRing;
  std::unique_ptr<PffftWrapper> m_pffftWrapper;
  std::vector<int16_t> m_windowSamples;
  std::vector<Tensor> m_inputTensors;
  std::vector<Tensor> m_outputTensors;
  std::mutex m_mutex;
};

}  // namespace zq

#endif  // ZQ_AUDIO_ANALYTICS_ENGINE_H_
