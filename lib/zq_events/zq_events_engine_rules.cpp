// The engine's own rules that hosts of libzq_events.so need and the engine's
// six functions do not offer: which configurations it analyses, the frame
// RMS its level meter measures and where its trigger can fire. All come from
// the engine's code itself.
#include "zq_analysis_window.h"
#include "zq_events.h"
#include "zq_level_meter.h"

#include <new>
#include <vector>

ZQ_EVENTS_API float zqEvents_FrameRms(const int16_t *p_samples, int32_t count) {
  if (p_samples == nullptr || count < 1) return 0.0f;
  return zq::frameRms(p_samples, count);
}

ZQ_EVENTS_API int32_t zqEvents_IsSupportedConfiguration(int32_t sample_rate, int32_t frame_ms) {
  return zq::isSupportedFrameConfiguration(sample_rate, frame_ms) ? 1 : 0;
}

static_assert(ZQ_EVENTS_NOISE_FLOOR_FRAMES == zq::kNoiseFloorBlockFrames, "the header's block is the engine's");

ZQ_EVENTS_API int32_t zqEvents_NoiseFloorFrames(void) { return zq::kNoiseFloorBlockFrames; }

ZQ_EVENTS_API int32_t zqEvents_WindowFrames(void) { return kFrameRingSize; }

struct zqEventsTriggerTracker {
  int32_t frameSamples = 0;
  float floor = 0.0f;           // the engine's noise floor before the next frame
  std::vector<float> block;     // RMS of the current block's frames so far
};

ZQ_EVENTS_API zqEventsTriggerTracker *zqEvents_TriggerTrackerCreate(int32_t frame_samples) {
  if (frame_samples < 1) return nullptr;
  zqEventsTriggerTracker *p_tracker = new (std::nothrow) zqEventsTriggerTracker();
  if (p_tracker == nullptr) return nullptr;
  p_tracker->frameSamples = frame_samples;
  try {
    p_tracker->block.reserve(static_cast<size_t>(zq::kNoiseFloorBlockFrames));
  } catch (const std::bad_alloc &) {
    delete p_tracker;
    return nullptr;
  }
  return p_tracker;
}

ZQ_EVENTS_API int32_t zqEvents_TriggerTrackerPush(zqEventsTriggerTracker *p_tracker, const int16_t *p_samples,
                                                  int32_t frames, uint8_t *p_capable, float *p_rms) {
  if (p_tracker == nullptr || frames < 0 || (frames > 0 && (p_samples == nullptr || p_capable == nullptr))) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  for (int32_t k = 0; k < frames; ++k) {
    const float rms =
        zq::frameRms(p_samples + static_cast<size_t>(k) * static_cast<size_t>(p_tracker->frameSamples),
                     p_tracker->frameSamples);
    // As the engine's processFrame: the trigger compares with the floor from
    // before this frame.
    p_capable[k] = rms > zq::kTriggerMargin + p_tracker->floor ? 1 : 0;
    if (p_rms != nullptr) p_rms[k] = rms;
    p_tracker->block.push_back(rms);  // within the capacity reserved: never allocates
    if (p_tracker->block.size() == static_cast<size_t>(zq::kNoiseFloorBlockFrames)) {
      p_tracker->floor = zq::evenCountMedian(p_tracker->block.data(), p_tracker->block.size());
      p_tracker->block.clear();
    }
  }
  return ZQ_EVENTS_OK;
}

ZQ_EVENTS_API void zqEvents_TriggerTrackerRelease(zqEventsTriggerTracker *p_tracker) { delete p_tracker; }
