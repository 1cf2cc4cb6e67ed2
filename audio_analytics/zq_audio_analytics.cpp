// The six exported C functions: argument checks, the engine behind each
// handle, and the boundary where every exception becomes a return code.
#include "zq_audio_analytics.h"

#include <memory>
#include <new>

#include "zq_audio_analytics_engine.h"

namespace {

// Handles are engine pointers under another type; nothing checks that one came from zqAudio_Init.
zq::AudioAnalyticsEngine *engineOf(zqAudioEngine *p_engine) {
  return reinterpret_cast<zq::AudioAnalyticsEngine *>(p_engine);
}

}  // namespace

extern "C" {

ZQ_AUDIO_API zqAudioEngine *zqAudio_Init(const zqAudioInitParams *p_params) {
  if (p_params == nullptr) {
    return nullptr;
  }
  try {
    // The unique_ptr frees the engine if init throws; release hands ownership to the host until
    // zqAudio_Release.
    std::unique_ptr<zq::AudioAnalyticsEngine> engine(new zq::AudioAnalyticsEngine());
    engine->init(*p_params);
    return reinterpret_cast<zqAudioEngine *>(engine.release());
  } catch (...) {
    return nullptr;
  }
}

ZQ_AUDIO_API int32_t zqAudio_Process(zqAudioEngine *p_engine, int32_t frameIndex,
                                     const zqAudioFrame *p_frame, zqAudioResult *p_result) {
  // p_frame[0] is checked because the single channel it points to is the only one read.
  if (p_engine == nullptr || p_frame == nullptr || p_frame[0] == nullptr || p_result == nullptr) {
    return ZQ_AUDIO_INVALID_ARGUMENT;
  }
  try {
    engineOf(p_engine)->processFrame(frameIndex, p_frame[0], p_result);
    return ZQ_AUDIO_SUCCESS;
  } catch (...) {
    // Any exception, an analysis failure included, becomes a return code; the engine's lock is
    // released by its guard, so the next call can proceed.
    return ZQ_AUDIO_FAILURE;
  }
}

ZQ_AUDIO_API int32_t zqAudio_Release(zqAudioEngine *p_engine) {
  if (p_engine == nullptr) {
    return ZQ_AUDIO_INVALID_ARGUMENT;
  }
  delete engineOf(p_engine);
  return ZQ_AUDIO_SUCCESS;
}

ZQ_AUDIO_API int32_t zqAudio_GetParams(zqAudioEngine *p_engine, zqAudioParams *p_params) {
  if (p_engine == nullptr || p_params == nullptr) {
    return ZQ_AUDIO_INVALID_ARGUMENT;
  }
  try {
    engineOf(p_engine)->getParams(p_params);
    return ZQ_AUDIO_SUCCESS;
  } catch (...) {
    return ZQ_AUDIO_FAILURE;
  }
}

ZQ_AUDIO_API int32_t zqAudio_SetParams(zqAudioEngine *p_engine, const zqAudioParams *p_params) {
  if (p_engine == nullptr || p_params == nullptr) {
    return ZQ_AUDIO_INVALID_ARGUMENT;
  }
  try {
    engineOf(p_engine)->setParams(*p_params);
    return ZQ_AUDIO_SUCCESS;
  } catch (...) {
    return ZQ_AUDIO_FAILURE;
  }
}

// A string literal has static storage, so the pointer stays valid for the life of the program.
ZQ_AUDIO_API const char *zqAudio_GetVersionInfo(void) { return "20221005"; }

}  // extern "C"
