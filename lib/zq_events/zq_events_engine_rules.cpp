// The engine's own rules that hosts of libzq_events.so need and the engine's
// six functions do not offer: which configurations it analyses, and the frame
// RMS its level meter measures. Both come from the engine's code itself.
#include "zq_analysis_window.h"
#include "zq_events.h"
#include "zq_level_meter.h"

ZQ_EVENTS_API float zqEvents_FrameRms(const int16_t *p_samples, int32_t count) {
  if (p_samples == nullptr || count < 1) return 0.0f;
  return zq::frameRms(p_samples, count);
}

ZQ_EVENTS_API int32_t zqEvents_IsSupportedConfiguration(int32_t sample_rate, int32_t frame_ms) {
  return zq::isSupportedFrameConfiguration(sample_rate, frame_ms) ? 1 : 0;
}
