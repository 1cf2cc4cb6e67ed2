// Turns audio into the engine's network input: the 96 x 48 log-mel matrices
// of analysis windows, cut either where the engine's loudness trigger would
// cut them or at fixed offsets. Training and evaluation use this so that the
// model sees exactly the features the engine computes at run time.
#ifndef ZQ_TOOLS_ZQ_FEATURES_ZQ_WINDOW_FEATURES_H_
#define ZQ_TOOLS_ZQ_FEATURES_ZQ_WINDOW_FEATURES_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace zq {

class PffftWrapper;

// Feature matrix of one analysis window: blockCount rows of 48 values,
// row-major, plus where the window starts in the clip it came from.
struct FeatureWindow {
  int64_t startSample = 0;
  std::vector<float> values;
};

// Computes analysis windows for one frame configuration. Not thread-safe
// (the extractor reuses its work buffers); one object per thread.
class WindowFeatureExtractor {
 public:
  static constexpr int32_t kBands = 48;
  static constexpr int32_t kBlocks = 96;
  static constexpr int32_t kRingFrames = 25;

  // sample_rate and frame_length_ms must form a configuration the engine
  // analyses (see isSupportedFrameConfiguration); otherwise throws
  // zq::Exception with ZQ_STATUS_INVALID_ARGUMENT.
  WindowFeatureExtractor(int32_t sample_rate, int32_t frame_length_ms);
  ~WindowFeatureExtractor();
  WindowFeatureExtractor(const WindowFeatureExtractor &) = delete;
  WindowFeatureExtractor &operator=(const WindowFeatureExtractor &) = delete;

  int32_t frameSize() const { return m_frameSize; }
  // Samples of one analysis window (the engine's W).
  int32_t windowLength() const { return m_windowLength; }
  // Values of one feature matrix: kBlocks * kBands.
  static constexpr int32_t valuesPerWindow() { return kBlocks * kBands; }

  // Writes the matrix of the window at p_samples (windowLength() samples) to
  // p_out (valuesPerWindow() floats), cut into blocks as the engine cuts it.
  void computeWindow(const int16_t *p_samples, float *p_out);

  // Runs the engine's frame loop over a clip of count samples (whole frames
  // only; a trailing partial frame is ignored) starting from a noise floor
  // of initial_floor: every window the engine would analyse, in order. The
  // floor is re-estimated every 1500 frames as the engine does.
  std::vector<FeatureWindow> triggeredWindows(const int16_t *p_samples, int64_t count,
                                              float initial_floor);

 private:
  int32_t m_sampleRate;
  int32_t m_frameSize;
  int32_t m_windowLength;
  int32_t m_hop;
  std::unique_ptr<PffftWrapper> m_extractor;
};

}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_FEATURES_ZQ_WINDOW_FEATURES_H_
