/*
 * Runs detection for one stream; init must come before processFrame, and it validates the
 * configuration, sizes the 25-frame ring and the window buffer and loads the network. Each frame
 * updates its RMS and the noise floor, and a frame above the floor plus the trigger margin starts
 * a 25-frame countdown whose last frame copies the ring into the window. analyseWindow writes 96
 * log-mel blocks into the network's input tensor, classify runs the network and softmax, and
 * pickClass applies the thresholds. init, processFrame, getParams and setParams each hold m_mutex
 * while they touch the members.
 */
#include "zq_audio_analytics_engine.h"

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cmath>
#include <stdexcept>

#include "zq_analysis_window.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_core/zq_file_system.h"
#include "zq_level_meter.h"
#include "zq_network_check.h"

namespace zq {

namespace {

constexpr const char *kModelFileName = "zq_audio.bin";
constexpr const char *kDefaultModelSubfolder = "../share";
// Scores 0 to 7: index 0 is never reported, 1 to 7 have thresholds.
constexpr int64_t kThresholdTableSize = ZQ_AUDIO_CLASS_COUNT + 1;

}  // namespace

// Subtracts the largest score so every exponent is at most 0 and the sum is at least 1. Scores {0,
// 2}: largest 2, exponentials {0.135, 1}, sum 1.135, probabilities {0.119, 0.881}.
void softmax(const float *p_scores, int64_t count, float *p_probabilities) {
  if (count <= 0) {
    return;
  }
  float largest = p_scores[0];
  for (int64_t i = 1; i < count; ++i) {
    if (!(largest > p_scores[i])) {
      largest = p_scores[i];
    }
  }
  float sum = 0.0f;
  for (int64_t i = 0; i < count; ++i) {
    const float e = std::exp(p_scores[i] - largest);
    p_probabilities[i] = e;
    sum += e;
  }
  for (int64_t i = 0; i < count; ++i) {
    p_probabilities[i] = p_probabilities[i] / sum;
  }
}

void pickClass(const float *p_probabilities, int64_t count, const float *p_thresholds,
               int32_t *p_class_index, float *p_confidence) {
  // table[i] is the threshold of class i; entry 0 only aligns the indices, since the loop below
  // starts at 1.
  float table[kThresholdTableSize];
  table[0] = 0.0f;
  std::copy(p_thresholds, p_thresholds + ZQ_AUDIO_CLASS_COUNT, table + 1);
  // A network with fewer than 8 outputs is checked only over its own classes; outputs past index 7
  // are never examined.
  const int64_t examined = std::min(count, kThresholdTableSize);
  // The lowest class above its threshold wins; when none passes, both outputs stay as the caller
  // set them. Probabilities {0.001, 0.004, 0.995} with 0.99 thresholds pick class 2 at 0.995.
  for (int64_t i = 1; i < examined; ++i) {
    if (p_probabilities[i] > table[i]) {
      *p_class_index = static_cast<int32_t>(i);
      *p_confidence = p_probabilities[i];
      return;
    }
  }
}

AudioAnalyticsEngine::AudioAnalyticsEngine() {
  std::fill(m_thresholds, m_thresholds + ZQ_AUDIO_CLASS_COUNT, kDefaultThreshold);
}

AudioAnalyticsEngine::~AudioAnalyticsEngine() = default;

void AudioAnalyticsEngine::init(const zqAudioInitParams &params) {
  const bool known_rate = params.sampleRate == 8000 || params.sampleRate == 16000 ||
                          params.sampleRate == 32000 || params.sampleRate == 48000;
  if (!known_rate || params.channels != 1 || params.frameLengthMs <= 0) {
    throw std::runtime_error("Invalid initial parameters");
  }
  // A configuration whose window cannot be cut into exactly 96 transformable
  // blocks inside the 25 frames held would fail at its first analysis.
  if (!isSupportedFrameConfiguration(params.sampleRate, params.frameLengthMs)) {
    throw std::runtime_error("Unsupported frame configuration");
  }

  // The lock is taken only after validation; every member below is written under it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sampleRate = params.sampleRate;
  m_frameLengthMs = params.frameLengthMs;
  m_frameSize = frameSizeFor(m_sampleRate, m_frameLengthMs);
  m_frameRing.init(static_cast<uint32_t>(m_frameSize), kFrameRingSize);
  m_windowSamples.resize(static_cast<size_t>(kFrameRingSize) * static_cast<size_t>(m_frameSize));
  // The calibration block is collected without allocating per frame.
  m_calibrationRms.reserve(static_cast<size_t>(m_calibrationBlocks) * kFrameRingSize);
  // If loading or checking the network throws, zqAudio_Init frees the engine and returns null.
  setUpAnalysis(params.modelFolder);
}

void AudioAnalyticsEngine::processFrame(int32_t /*frame_index*/, const int16_t *p_samples,
                                        zqAudioResult *p_result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Every field is reset first, so each early return leaves a complete record.
  p_result->processed = 1;
  p_result->isEvent = 0;
  p_result->eventType = ZQ_AUDIO_EVENT_NONE;
  p_result->classIndex = 0;
  p_result->confidence = 0.0f;
  p_result->level = 0;

  // The trigger compares with the floor from before this frame, the loud
  // test with the floor this frame may have just renewed.
  const float trigger_level = m_triggerMargin + m_noiseFloor;
  m_frameRing.push(p_samples);
  m_noiseFloor = updateLevel(p_samples);

  if (m_countdown < 0) {
    if (!(m_frameRms > trigger_level)) {
      return;
    }
    // The trigger frame itself is the first of the 25 counted frames, since it is decremented just
    // below.
    m_countdown = kFrameRingSize;
  }
  if (m_countdown > 0) {
    if (m_frameRms > m_noiseFloor + m_loudMargin) {
      p_result->isEvent = 1;
      p_result->eventType = ZQ_AUDIO_EVENT_LOUD;
    }
    --m_countdown;
  }
  // The analysis runs on the frame that brings the countdown to 0, and only once the ring holds 25
  // frames.
  if (m_countdown > 0 || !m_frameRing.isFull()) {
    return;
  }

  m_frameRing.readAll(m_windowSamples.data());
  // Reset before the analysis, so an exception inside it drops that analysis and leaves the engine
  // idle for the next frame.
  m_countdown = -1;
  const WindowAnalysis analysis = analyseWindow();
  p_result->confidence = analysis.confidence;
  // Compared in double: a confidence of exactly 0.95f is 0.949999988 there and gets level 2.
  if (static_cast<double>(analysis.confidence) >= 0.95) {
    p_result->level = 3;
  } else if (analysis.confidence >= 0.75f) {
    p_result->level = 2;
  } else {
    p_result->level = 1;
  }
  // Class 0 means no threshold was beaten; the level is still set, marking an analysis frame.
  if (analysis.classIndex != 0) {
    p_result->isEvent = 1;
    p_result->eventType = ZQ_AUDIO_EVENT_CLASSIFIED;
    p_result->classIndex = analysis.classIndex;
  }
}

void AudioAnalyticsEngine::getParams(zqAudioParams *p_params) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::copy(m_thresholds, m_thresholds + ZQ_AUDIO_CLASS_COUNT, p_params->thresholds);
}

void AudioAnalyticsEngine::setParams(const zqAudioParams &params) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::copy(params.thresholds, params.thresholds + ZQ_AUDIO_CLASS_COUNT, m_thresholds);
}

// Records this frame's RMS and returns the floor to use: the unchanged one until the block of
// m_calibrationBlocks x 25 RMS values is complete, then the median of that block.
float AudioAnalyticsEngine::updateLevel(const int16_t *p_samples) {
  m_frameRms = zq::frameRms(p_samples, m_frameSize);
  m_calibrationRms.push_back(m_frameRms);
  const size_t block = static_cast<size_t>(m_calibrationBlocks) * kFrameRingSize;
  if (m_calibrationRms.size() < block) {
    return m_noiseFloor;
  }
  const float estimate = evenCountMedian(m_calibrationRms.data(), m_calibrationRms.size());
  // Cleared, not shrunk: the next block fills the same storage.
  m_calibrationRms.clear();
  return estimate;
}

std::string AudioAnalyticsEngine::defaultModelFolder() {
  boost::dll::fs::error_code error;
  // this_line_location gives the path of the module that contains this code, so the default folder
  // follows the library file rather than the executable.
  const boost::dll::fs::path library = boost::dll::this_line_location(error);
  if (error || library.empty()) {
    throw std::runtime_error("boost::dll::this_line_location() failed");
  }
  boost::dll::fs::path folder = library.parent_path();
  folder /= kDefaultModelSubfolder;
  return folder.string();
}

std::string AudioAnalyticsEngine::modelPath(const std::string &folder) {
  return joinPath(folder, kModelFileName);
}

void AudioAnalyticsEngine::setUpAnalysis(const char *p_model_folder) {
  PffftWrapper *p_wrapper =
      new (std::nothrow) PffftWrapper(kFeatureBands, m_sampleRate, m_frameSize);
  if (p_wrapper == nullptr) {
    throw std::runtime_error("Failed to allocate memory for pffftWrapper");
  }
  m_pffftWrapper.reset(p_wrapper);

  m_backend = std::shared_ptr<INetBackend>(createNetBackendTFlite(DEVICE_CPU, 0),
                                           [](INetBackend *p_backend) { delete p_backend; });

  // Null selects ../share beside the library; any other string, the empty one included, is used as
  // given.
  const std::string folder =
      p_model_folder != nullptr ? std::string(p_model_folder) : defaultModelFolder();
  m_backend->load(modelPath(folder), std::vector<std::string>(), std::vector<std::string>(),
                  std::string(), std::string());

  m_inputTensors.clear();
  m_outputTensors.clear();
  const size_t input_count = m_backend->inputNames().size();
  const size_t output_count = m_backend->outputNames().size();
  for (size_t i = 0; i < input_count; ++i) {
    m_inputTensors.emplace_back(m_backend->srcLayout(i), DeviceContext());
  }
  for (size_t i = 0; i < output_count; ++i) {
    m_outputTensors.emplace_back(m_backend->dstLayout(i), DeviceContext());
  }

  // Checked here, at init, so a network the analysis cannot feed or read fails zqAudio_Init rather
  // than the first analysis.
  checkAnalysableNetwork(*m_backend, m_inputTensors, m_outputTensors);
}

WindowAnalysis AudioAnalyticsEngine::analyseWindow() {
  const AnalysisWindow window = analysisWindow(m_sampleRate, m_frameSize);
  // init refuses every configuration for which this could fail.
  if (window.blockCount != kFeatureBlocks ||
      static_cast<size_t>(window.windowLength) > m_windowSamples.size()) {
    throw std::runtime_error("Unsupported analysis window");
  }
  // Features go straight into the first input tensor: block b fills the 48 floats from b x 48,
  // giving 96 x 48 values.
  float *p_features = static_cast<float *>(m_inputTensors[0].data(0, 0, 0, 0));
  const int16_t *p_window = m_windowSamples.data();
  int32_t offset = 0;
  for (int32_t b = 0; b < kFeatureBlocks; ++b) {
    if (m_pffftWrapper->fftSize() != m_frameSize) {
      throw std::runtime_error("length does not match PFFFT buffer size");
    }
    m_pffftWrapper->computeLogMel(p_window + offset,
                                  p_features + static_cast<size_t>(kFeatureBands) * b);
    // Blocks overlap: at 16000 Hz and 640-sample frames the hop is 161, so block 95 starts at
    // 15295 and ends at 15935, inside the 16000-sample window.
    offset += window.hop;
  }
  WindowAnalysis analysis;
  classify(&analysis.classIndex, &analysis.confidence);
  return analysis;
}

void AudioAnalyticsEngine::classify(int32_t *p_class_index, float *p_confidence) {
  m_backend->forward(m_inputTensors, m_outputTensors);
  const Tensor &scores = m_outputTensors[0];
  if (scores.layout().dataType != FLOAT_32) {
    throw std::runtime_error("The network's first output is not float32");
  }
  const int64_t count = scores.layout().elementCount;
  // An empty output reports no class, leaving the outputs as the caller set them.
  if (count <= 0) {
    return;
  }
  const float *p_scores = static_cast<const float *>(scores.data(0, 0, 0, 0));
  // A NaN or infinite score (a broken or badly quantised network) makes every
  // probability meaningless; reporting "no class" would pass it off as a
  // real answer, so the analysis fails instead.
  if (!std::all_of(p_scores, p_scores + count, [](float score) { return std::isfinite(score); })) {
    throw std::runtime_error("The network's scores are not finite");
  }
  // The one heap allocation an analysis makes beyond the network run itself.
  std::vector<float> probabilities(static_cast<size_t>(count), 0.0f);
  softmax(p_scores, count, probabilities.data());
  pickClass(probabilities.data(), count, m_thresholds, p_class_index, p_confidence);
}

}  // namespace zq
