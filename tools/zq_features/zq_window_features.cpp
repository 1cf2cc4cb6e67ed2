/*
 * Cuts 16-bit audio into analysis windows and turns each one into a kBlocks x kBands log-mel
 * matrix. The constructor checks the frame configuration, takes the frame size, window length and
 * hop from the engine's helpers, and creates the PffftWrapper that computes one row per block.
 * triggeredWindows walks whole frames with three pieces of state: a noise floor re-estimated from
 * blocks of frame RMS values, a countdown started by a loud frame, and a count of frames in the
 * ring. When the countdown and the ring both allow it, the loop calls computeWindow on the frames
 * that end at the current one.
 */
#include "zq_window_features.h"

#include "zq_analysis_window.h"
#include "zq_core/zq_exception.h"
#include "zq_level_meter.h"
#include "zq_pffft_wrapper.h"

namespace zq {

namespace {

// The engine's block of frame RMS values behind one noise-floor estimate.
constexpr size_t kCalibrationFrames = static_cast<size_t>(kNoiseFloorBlockFrames);

}  // namespace

WindowFeatureExtractor::WindowFeatureExtractor(int32_t sample_rate, int32_t frame_length_ms)
    : m_sampleRate(sample_rate) {
  if (!isSupportedFrameConfiguration(sample_rate, frame_length_ms)) {
    ZQ_THROW(ZQ_STATUS_INVALID_ARGUMENT, "Frame configuration %d Hz, %d ms is not analysable",
             sample_rate, frame_length_ms);
  }
  m_frameSize = frameSizeFor(sample_rate, frame_length_ms);
  const AnalysisWindow window = analysisWindow(sample_rate, m_frameSize);
  m_windowLength = window.windowLength;
  m_hop = window.hop;
  m_extractor.reset(new PffftWrapper(kBands, sample_rate, m_frameSize));
}

WindowFeatureExtractor::~WindowFeatureExtractor() = default;

void WindowFeatureExtractor::computeWindow(const int16_t *p_samples, float *p_out) {
  int32_t offset = 0;
  for (int32_t block = 0; block < kBlocks; ++block) {
    // Row b is computed from the samples that start b * m_hop into the window. At 16000 Hz with 40
    // ms frames the test sees a hop of 161, so row 95 starts at sample 15295.
    m_extractor->computeLogMel(p_samples + offset, p_out + block * kBands);
    offset += m_hop;
  }
}

std::vector<FeatureWindow> WindowFeatureExtractor::triggeredWindows(const int16_t *p_samples,
                                                                    int64_t count,
                                                                    float initial_floor) {
  std::vector<FeatureWindow> windows;
  std::vector<float> calibration;
  calibration.reserve(kCalibrationFrames);
  float noise_floor = initial_floor;
  int32_t countdown = -1;
  // The ring holds the last kRingFrames frames; an analysis empties it, so
  // the next window needs kRingFrames fresh frames again.
  int64_t frames_in_ring = 0;
  // A trailing partial frame is dropped, and a clip shorter than one frame gives no windows.
  const int64_t frame_count = count / m_frameSize;
  for (int64_t frame = 0; frame < frame_count; ++frame) {
    const int16_t *p_frame = p_samples + frame * m_frameSize;
    // The level is taken before this frame can update the floor, so a frame that completes a
    // calibration block is still judged against the old floor.
    const float trigger_level = kTriggerMargin + noise_floor;
    frames_in_ring = frames_in_ring < kRingFrames ? frames_in_ring + 1 : kRingFrames;
    const float rms = frameRms(p_frame, m_frameSize);
    calibration.push_back(rms);
    // Every frame feeds the calibration, including frames inside a countdown. The median of each
    // full block replaces the floor.
    if (calibration.size() == kCalibrationFrames) {
      noise_floor = evenCountMedian(calibration.data(), calibration.size());
      calibration.clear();
    }
    if (countdown < 0) {
      // Only a level strictly above the trigger starts a countdown, and a NaN RMS never does.
      if (!(rms > trigger_level)) continue;
      countdown = kRingFrames;
    }
    // The triggering frame also decrements the countdown, so it counts as the first of
    // kRingFrames. After that the countdown rests at 0 until the ring is full, and it cannot
    // retrigger meanwhile.
    if (countdown > 0) --countdown;
    if (countdown > 0 || frames_in_ring < kRingFrames) continue;
    countdown = -1;
    frames_in_ring = 0;
    FeatureWindow window;
    // For example, a trigger at frame 10 reaches zero at frame 34, giving a start of (34 - 25 + 1)
    // * 640 = 6400 samples at 640-sample frames.
    window.startSample = (frame - kRingFrames + 1) * m_frameSize;
    window.values.resize(valuesPerWindow());
    computeWindow(p_samples + window.startSample, window.values.data());
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace zq
