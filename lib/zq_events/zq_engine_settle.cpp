// Ends the engine's countdown when a host ends a stream early: the analysis
// it would run belongs to the stream that ended, so it is run on quiet frames
// and dropped here rather than reported by the next stream's frames.
#include "zq_events.h"

namespace {

// Zeros for one frame of any configuration the engine analyses: frames are
// at most one second long at up to 48000 Hz. Whatever frame size the engine
// was made with, it never reads past this.
constexpr int32_t kLargestFrameSamples = 48000;
const int16_t kQuietFrame[kLargestFrameSamples] = {};

}  // namespace

extern "C" ZQ_EVENTS_API int32_t zqEvents_SettleEngine(zqAudioEngine *p_engine, int32_t *p_frames) {
  if (p_engine == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  const zqAudioFrame channels[1] = {kQuietFrame};
  int32_t fed = 0;
  // A quiet frame (RMS 0) is never above the noise floor: none of these
  // opens a countdown of its own.
  while (fed < ZQ_EVENTS_SETTLE_FRAMES) {
    zqAudioResult result;
    const int32_t code = zqAudio_Process(p_engine, 0, channels, &result);
    ++fed;
    // A failed frame drops the analysis in progress: nothing is left open.
    if (code != ZQ_AUDIO_SUCCESS || result.level > 0) break;
  }
  if (p_frames != nullptr) *p_frames = fed;
  return ZQ_EVENTS_OK;
}
