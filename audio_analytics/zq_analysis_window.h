// How one second of buffered frames is cut into the overlapping blocks of an
// analysis, and which frame configurations can be analysed at all.
#ifndef ZQ_AUDIO_ANALYSIS_WINDOW_H_
#define ZQ_AUDIO_ANALYSIS_WINDOW_H_

#include <cstdint>

namespace zq {

// Window arithmetic for frames of frame_size samples at sample_rate Hz, in
// 32-bit integers with truncating division.
struct AnalysisWindow {
  int32_t framesPerSecond = 0;  // K = rate / frame size
  int32_t windowLength = 0;     // W = frame size * K samples
  int32_t hop = 0;              // H = (rate - frame size) / 96 + rate / 9600
  int32_t blockCount = 0;       // blocks of frame_size samples, H apart, inside W
};

// Computes the window for sample_rate > 0 and 0 < frame_size <= sample_rate.
// blockCount is 0 when there is no window (K = 0) or no progress (H <= 0);
// it stops counting past kFeatureBlocks + 1, so it never loops long.
AnalysisWindow analysisWindow(int32_t sample_rate, int32_t frame_size);

// Frame size (sample_rate / 1000) * frame_length_ms, or 0 when the frame is
// not positive or longer than one second.
int32_t frameSizeFor(int32_t sample_rate, int32_t frame_length_ms);

// True when a frame configuration analyses correctly: a supported sample
// rate (8000, 16000, 32000, 48000), a frame of at most one second whose size
// PFFFT can transform, a window of K <= 25 frames (it must fit the frames
// held) and exactly 96 blocks in it.
bool isSupportedFrameConfiguration(int32_t sample_rate, int32_t frame_length_ms);

}  // namespace zq

#endif  // ZQ_AUDIO_ANALYSIS_WINDOW_H_
