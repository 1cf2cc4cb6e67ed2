/*
 * Derives how one second of frames is cut into overlapping analysis blocks and decides which rate
 * and frame-length pairs are accepted, requiring a PFFFT-transformable frame size, at most 25
 * frames per second and exactly 96 blocks.
 */
#include "zq_analysis_window.h"

#include "zq_audio_analytics.h"
#include "zq_pffft_wrapper.h"

namespace zq {

AnalysisWindow analysisWindow(int32_t sample_rate, int32_t frame_size) {
  AnalysisWindow window;
  window.framesPerSecond = sample_rate / frame_size;
  window.windowLength = frame_size * window.framesPerSecond;
  // For 16000 Hz and 640 samples: 15360 / 96 + 16000 / 9600 = 160 + 1 = 161.
  window.hop = (sample_rate - frame_size) / kFeatureBlocks + sample_rate / 9600;
  if (window.windowLength < frame_size || window.hop <= 0) {
    return window;
  }
  int32_t blocks = 0;
  int64_t offset = 0;
  do {
    ++blocks;
    offset += window.hop;
  } while (offset + frame_size <= window.windowLength && blocks <= kFeatureBlocks);
  window.blockCount = blocks;
  return window;
}

int32_t frameSizeFor(int32_t sample_rate, int32_t frame_length_ms) {
  if (frame_length_ms <= 0 || frame_length_ms > 1000) {
    return 0;
  }
  return (sample_rate / 1000) * frame_length_ms;
}

bool isSupportedFrameConfiguration(int32_t sample_rate, int32_t frame_length_ms) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) {
    return false;
  }
  const int32_t frame_size = frameSizeFor(sample_rate, frame_length_ms);
  if (frame_size == 0 || !PffftWrapper::isSupportedFftSize(frame_size)) {
    return false;
  }
  const AnalysisWindow window = analysisWindow(sample_rate, frame_size);
  return window.framesPerSecond <= kFrameRingSize && window.blockCount == kFeatureBlocks;
}

}  // namespace zq
