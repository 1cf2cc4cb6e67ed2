// zqEvents_TriggerTracker* says which frames can start the engine's
// countdown: from its flags alone the countdown rule predicts every frame
// on which the engine (the bundled model) runs an analysis.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zq_events.h"

namespace {

// Lets unique_ptr release the engine through the library's own release call.
struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
// Lets unique_ptr release the tracker through the library's own release call.
struct TrackerDeleter {
  void operator()(zqEventsTriggerTracker *p_tracker) const { zqEvents_TriggerTrackerRelease(p_tracker); }
};

constexpr int kFrame = 640;  // 16 kHz, 40 ms

// Noise whose amplitude changes every few seconds and short bursts, over
// several noise-floor blocks, so that the floor moves and frames fall on
// both sides of the trigger level.
std::vector<int16_t> stream(int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> s(static_cast<size_t>(frames) * kFrame);
  int amplitude = 300;
  for (int f = 0; f < frames; ++f) {
    // The amplitude changes every 90 frames, 3.6 s at 40 ms a frame, which moves the noise floor
    // between blocks.
    if (f % 90 == 0) amplitude = std::uniform_int_distribution<int>(50, 3000)(rng);
    // Roughly one frame in 61 is a loud burst of up to ±12000.
    const bool burst = std::uniform_int_distribution<int>(0, 60)(rng) == 0;
    std::uniform_int_distribution<int> noise(-(burst ? 12000 : amplitude), burst ? 12000 : amplitude);
    for (int i = 0; i < kFrame; ++i) s[static_cast<size_t>(f) * kFrame + static_cast<size_t>(i)] = static_cast<int16_t>(noise(rng));
  }
  return s;
}

TEST(ZqEventsTriggerTracker, ItsFlagsPredictEveryAnalysisOfTheEngine) {
  // Covers more than four noise-floor blocks plus an uneven remainder, so the floor is
  // re-estimated several times.
  const int frames = 4 * ZQ_EVENTS_NOISE_FLOOR_FRAMES + 321;
  const std::vector<int16_t> samples = stream(frames, 11);
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = 16000;
  init.channels = 1;
  init.frameLengthMs = 40;
  std::unique_ptr<zqAudioEngine, EngineDeleter> engine(zqAudio_Init(&init));
  ASSERT_TRUE(engine);
  zqAudioParams params;
  // With every threshold at zero, any analysis reports a class, which makes result.level > 0 a
  // marker for an analysis.
  for (float &t : params.thresholds) t = 0.0f;  // every analysis reports a class, so it shows
  ASSERT_EQ(zqAudio_SetParams(engine.get(), &params), ZQ_AUDIO_SUCCESS);
  std::unique_ptr<zqEventsTriggerTracker, TrackerDeleter> tracker(zqEvents_TriggerTrackerCreate(kFrame));
  ASSERT_TRUE(tracker);

  // Pushed in uneven pieces: the tracker's state carries across calls.
  std::vector<uint8_t> capable(static_cast<size_t>(frames));
  std::vector<float> rms(static_cast<size_t>(frames));
  // Piece sizes run 1, 4, 13, 40, 121, 364, 96, ..., so pushes cross block and frame boundaries at
  // uneven points.
  for (int at = 0, piece = 1; at < frames; at += piece, piece = piece * 3 % 997 + 1) {
    const int count = std::min(piece, frames - at);
    ASSERT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), samples.data() + static_cast<size_t>(at) * kFrame, count,
                                          capable.data() + at, rms.data() + at),
              ZQ_EVENTS_OK);
  }
  int countdown = -1, predicted = 0, triggered = 0, quiet = 0;
  for (int f = 0; f < frames; ++f) {
    // The rms written by Push must equal zqEvents_FrameRms of the same frame exactly, not just
    // approximately.
    EXPECT_EQ(rms[static_cast<size_t>(f)], zqEvents_FrameRms(samples.data() + static_cast<size_t>(f) * kFrame, kFrame));
    // The countdown starts only when none is running, so capable frames during a countdown are
    // ignored. From a capable frame f, the analysis falls on frame f + kFrameRingSize - 1.
    if (countdown < 0 && capable[static_cast<size_t>(f)]) countdown = kFrameRingSize;
    bool analysis = false;
    // Reaching zero marks an analysis and resets to -1, so a capable frame on the next frame can
    // start a new countdown.
    if (countdown > 0 && --countdown == 0) {
      analysis = true;
      countdown = -1;
    }
    const zqAudioFrame channels[1] = {samples.data() + static_cast<size_t>(f) * kFrame};
    zqAudioResult result;
    ASSERT_EQ(zqAudio_Process(engine.get(), 0, channels, &result), ZQ_AUDIO_SUCCESS);
    ASSERT_EQ(result.level > 0, analysis) << "frame " << f;
    predicted += analysis ? 1 : 0;
    (capable[static_cast<size_t>(f)] ? triggered : quiet) += 1;
  }
  // Lower bounds make sure the test exercised enough analyses and frames on both sides of the
  // trigger level, rather than passing on a stream where nothing happens.
  EXPECT_GT(predicted, 20);
  EXPECT_GT(quiet, frames / 4) << "frames on both sides of the trigger level";
  EXPECT_GT(triggered, 100);
}

TEST(ZqEventsTriggerTracker, RefusesWhatItCannotMeasure) {
  // A frame length of zero or less cannot be measured, so creation gives null.
  EXPECT_EQ(zqEvents_TriggerTrackerCreate(0), nullptr);
  EXPECT_EQ(zqEvents_TriggerTrackerCreate(-640), nullptr);
  std::unique_ptr<zqEventsTriggerTracker, TrackerDeleter> tracker(zqEvents_TriggerTrackerCreate(kFrame));
  ASSERT_TRUE(tracker);
  std::vector<int16_t> samples(kFrame, 1000);
  // Seeded with 7 so the test can show that refused calls leave the output untouched.
  uint8_t capable = 7;
  EXPECT_EQ(zqEvents_TriggerTrackerPush(nullptr, samples.data(), 1, &capable, nullptr), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), nullptr, 1, &capable, nullptr), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), samples.data(), 1, nullptr, nullptr),
            ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), samples.data(), -1, &capable, nullptr),
            ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(capable, 7);
  // A push of zero frames succeeds even with null buffers, since there is nothing to read or
  // write.
  EXPECT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), nullptr, 0, nullptr, nullptr), ZQ_EVENTS_OK);
  EXPECT_EQ(zqEvents_TriggerTrackerPush(tracker.get(), samples.data(), 1, &capable, nullptr), ZQ_EVENTS_OK);
  EXPECT_EQ(capable, 1) << "1000 is above the trigger level 750 over the first block's floor of 0";
  // Releasing null must be accepted without harm.
  zqEvents_TriggerTrackerRelease(nullptr);
}

}  // namespace
