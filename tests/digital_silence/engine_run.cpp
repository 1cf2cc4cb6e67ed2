/*
 * Runs samples through the engine's C API. It reads the labels and recommended thresholds from the
 * model folder, opens a mono engine at kRate and kFrameMs, and can set every class threshold to
 * one value. The samples are then fed in frames of kFrameSamples, with the last partial frame
 * completed by zeros, followed by quiet frames until one carries an analysis or
 * ZQ_EVENTS_SETTLE_FRAMES have run. Each result with a level above 0 becomes an Analysis, and the
 * engine is released on every path after zqAudio_Init.
 */
#include "engine_run.h"

#include <zq_audio_analytics.h>

#include <algorithm>
#include <cstring>

#include "zq_events.h"

namespace zq_silence {


bool engineAnalyses(const std::vector<int16_t> &samples, float threshold, std::vector<Analysis> *p_out,
                    std::string *p_error, const char *model_folder) {
  char error[512] = "";
  zqEventsLabels labels;
  if (zqEvents_ReadLabels(model_folder, &labels, error, sizeof error) == ZQ_EVENTS_ERROR) {
    *p_error = error;
    return false;
  }
  zqAudioInitParams init;
  // Zeroing the whole struct leaves every field not set below at 0.
  std::memset(&init, 0, sizeof init);
  init.sampleRate = kRate;
  init.channels = 1;
  init.frameLengthMs = kFrameMs;
  init.modelFolder = model_folder;
  zqAudioEngine *engine = zqAudio_Init(&init);
  if (engine == nullptr) {
    *p_error = std::string("the model (") + (model_folder ? model_folder : "share") + "/zq_audio.bin) could not be loaded";
    return false;
  }
  zqAudioParams params;
  zqAudio_GetParams(engine, &params);
  // The thresholds zq-detect applies when the user gives none.
  if (zqEvents_ReadRecommendedThresholds(model_folder, params.thresholds, error, sizeof error) == ZQ_EVENTS_ERROR) {
    *p_error = error;
    zqAudio_Release(engine);
    return false;
  }
  // A negative threshold, such as the -1.0f of the engine test, keeps the recommended values.
  if (threshold >= 0.0f) std::fill(std::begin(params.thresholds), std::end(params.thresholds), threshold);
  zqAudio_SetParams(engine, &params);

  std::vector<int16_t> frame(kFrameSamples);
  // The channel points into frame's buffer, which is never resized, so refilling frame in place
  // changes what the engine reads.
  const zqAudioFrame channels[1] = {frame.data()};
  int64_t index = 0;
  bool ok = true;
  // Runs the frame held; true when it carried an analysis.
  auto run = [&](bool padding) {
    zqAudioResult r;
    if (zqAudio_Process(engine, static_cast<int32_t>(index), channels, &r) != ZQ_AUDIO_SUCCESS) {
      *p_error = "the engine failed on frame " + std::to_string(index);
      ok = false;
    }
    // A level above 0 marks an analysis; classIndex stays 0 and label stays empty unless a class
    // was reported.
    if (r.level > 0) {
      Analysis a;
      a.frame = index;
      if (r.isEvent && r.eventType == ZQ_AUDIO_EVENT_CLASSIFIED) {
        a.classIndex = r.classIndex;
        a.label = labels.names[r.classIndex];
        a.confidence = r.confidence;
      }
      a.padding = padding;
      p_out->push_back(a);
    }
    ++index;
    return r.level > 0;
  };
  // For 1000 samples, frames start at 0 and at 640; the second frame copies 360 samples and keeps
  // 280 zeros.
  for (size_t at = 0; at < samples.size(); at += frame.size()) {
    // Zeroing before the copy is what completes a short last frame with zeros.
    std::fill(frame.begin(), frame.end(), int16_t{0});
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + frame.size())),
              frame.begin());
    run(false);
  }
  // frame is zeroed once here and stays zeros for every padding frame, since run does not write to
  // it.
  std::fill(frame.begin(), frame.end(), int16_t{0});
  // Quiet frames after the input, as many as any host adds: enough to finish
  // any countdown.
  for (int k = 0; k < ZQ_EVENTS_SETTLE_FRAMES && !run(true); ++k) {
  }
  zqAudio_Release(engine);
  return ok;
}

double analysedSecondStart(int64_t frame) {
  // Steps back kFrameRingSize - 1 frames from the frame carrying the analysis, then converts
  // frames to seconds at 40 ms each.
  return static_cast<double>(frame - (kFrameRingSize - 1)) * kFrameMs / 1000.0;
}

}  // namespace zq_silence
