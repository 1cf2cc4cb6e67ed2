// zqEvents_SettleEngine: a countdown a stream left open is completed with
// quiet frames and its analysis dropped, so that digital silence after it
// analyses nothing; with no countdown open nothing is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zq_events.h"

namespace {

struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
using Engine = std::unique_ptr<zqAudioEngine, EngineDeleter>;

// The bundled model (../share beside the engine's library) at thresholds of
// 0: every analysis reports a class, so any analysis shows.
Engine makeEngine(int rate, int frame_ms) {
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = rate;
  init.channels = 1;
  init.frameLengthMs = frame_ms;
  Engine engine(zqAudio_Init(&init));
  if (engine) {
    zqAudioParams params;
    for (float &t : params.thresholds) t = 0.0f;
    EXPECT_EQ(zqAudio_SetParams(engine.get(), &params), ZQ_AUDIO_SUCCESS);
  }
  return engine;
}

// Frames of zeros, then frames of noise of the given amplitude.
std::vector<int16_t> signal(int frame_size, int quiet_frames, int noisy_frames, int amplitude) {
  std::vector<int16_t> s(static_cast<size_t>(frame_size) * static_cast<size_t>(quiet_frames + noisy_frames), 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-amplitude, amplitude);
  for (size_t i = static_cast<size_t>(frame_size) * static_cast<size_t>(quiet_frames); i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(noise(rng));
  }
  return s;
}

// Runs whole frames through the engine; returns how many carried an
// analysis.
int analyses(zqAudioEngine *p_engine, int frame_size, const std::vector<int16_t> &samples) {
  int count = 0;
  for (size_t at = 0; at + static_cast<size_t>(frame_size) <= samples.size(); at += static_cast<size_t>(frame_size)) {
    const zqAudioFrame channels[1] = {samples.data() + at};
    zqAudioResult result;
    EXPECT_EQ(zqAudio_Process(p_engine, 0, channels, &result), ZQ_AUDIO_SUCCESS);
    count += result.level > 0 ? 1 : 0;
  }
  return count;
}

TEST(ZqEventsSettleEngine, DropsTheCountdownAStreamLeftOpenAndNothingElse) {
  struct Case {
    const char *name;
    int rate, frameMs;
    std::vector<int16_t> (*before)(int frame_size);  // the stream that ends early
    bool settle;
    int fed;                  // quiet frames the settling gives
    int analysesAfter;        // in the digital silence after it
  };
  // A second of zeros, then loud noise from the frame that triggers.
  auto mid_countdown = [](int n) { return signal(n, 25, 8, 20000); };         // 8 of 25 frames counted
  auto last_frame_triggers = [](int n) { return signal(n, 25, 1, 20000); };  // 1 of 25 counted
  auto completed = [](int n) {
    std::vector<int16_t> s = signal(n, 25, 1, 20000);
    s.resize(s.size() + static_cast<size_t>(n) * 24, 0);  // its analysis ran on the last frame
    return s;
  };
  auto zeros = [](int n) { return signal(n, 25, 0, 0); };
  auto under_the_trigger = [](int n) { return signal(n, 0, 50, 500); };  // RMS about 290, floor 0
  auto nothing = [](int) { return std::vector<int16_t>(); };
  const Case cases[] = {
      // Without settling, the silence completes the old countdown: the fault.
      {"mid-countdown, not settled", 16000, 40, mid_countdown, false, 0, 1},
      {"mid-countdown", 16000, 40, mid_countdown, true, 17, 0},
      {"the last frame triggers", 16000, 40, last_frame_triggers, true, 24, 0},
      {"the countdown completed", 16000, 40, completed, true, 24, 0},
      {"digital silence only", 16000, 40, zeros, true, 24, 0},
      {"quiet noise under the trigger", 16000, 40, under_the_trigger, true, 24, 0},
      {"a fresh engine", 16000, 40, nothing, true, 24, 0},
      // The largest frames the engine takes at each rate: the quiet frames
      // are never shorter than the engine's frame.
      {"16000 Hz, 500 ms frames", 16000, 500, mid_countdown, true, 17, 0},
      {"32000 Hz, 200 ms frames", 32000, 200, mid_countdown, true, 17, 0},
      {"48000 Hz, 50 ms frames", 48000, 50, mid_countdown, true, 17, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = makeEngine(c.rate, c.frameMs);
    ASSERT_TRUE(engine) << "the bundled model does not load";
    const int n = c.rate / 1000 * c.frameMs;
    EXPECT_EQ(analyses(engine.get(), n, c.before(n)), c.name == std::string("the countdown completed") ? 1 : 0);
    if (c.settle) {
      int32_t fed = -1;
      ASSERT_EQ(zqEvents_SettleEngine(engine.get(), &fed), ZQ_EVENTS_OK);
      EXPECT_EQ(fed, c.fed);
    }
    // Fifty frames of digital silence: two countdowns' worth.
    EXPECT_EQ(analyses(engine.get(), n, signal(n, 50, 0, 0)), c.analysesAfter);
    // The engine still analyses what a new stream brings, exactly once.
    EXPECT_EQ(analyses(engine.get(), n, signal(n, 0, 2, 20000)) +
                  analyses(engine.get(), n, signal(n, 50, 0, 0)),
              1);
  }
}

TEST(ZqEventsSettleEngine, RefusesANullEngineAndTakesANullCount) {
  int32_t fed = -7;
  EXPECT_EQ(zqEvents_SettleEngine(nullptr, &fed), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(fed, -7);
  EXPECT_EQ(zqEvents_SettleEngine(nullptr, nullptr), ZQ_EVENTS_INVALID_ARGUMENT);
  Engine engine = makeEngine(16000, 40);
  ASSERT_TRUE(engine) << "the bundled model does not load";
  EXPECT_EQ(analyses(engine.get(), 640, signal(640, 25, 3, 20000)), 0);
  EXPECT_EQ(zqEvents_SettleEngine(engine.get(), nullptr), ZQ_EVENTS_OK);
  EXPECT_EQ(analyses(engine.get(), 640, signal(640, 50, 0, 0)), 0);
}

}  // namespace
