// Checks that the training feature tool cuts windows where the engine's
// frame loop would analyse them (trigger above the noise floor, 25-frame
// countdown starting with the triggering frame, no trigger during a
// countdown, floor re-estimated every 1500 frames) and that a window's
// matrix is the extractor's blocks at the engine's hop.
#include "zq_window_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zq_core/zq_exception.h"
#include "zq_pffft_wrapper.h"

namespace zq {
namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 640;  // 40 ms

// A clip of frame_count frames; each burst sets whole frames to a square
// wave of the given amplitude (its RMS equals the amplitude).
struct Burst {
  int64_t firstFrame;
  int64_t frames;
  int16_t amplitude;
};

std::vector<int16_t> clip(int64_t frame_count, const std::vector<Burst> &bursts,
                          int16_t background = 0) {
  std::vector<int16_t> samples(static_cast<size_t>(frame_count * kFrame));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * background);
  }
  for (const Burst &b : bursts) {
    for (int64_t i = b.firstFrame * kFrame; i < (b.firstFrame + b.frames) * kFrame; ++i) {
      samples[static_cast<size_t>(i)] = static_cast<int16_t>((i % 2 ? 1 : -1) * b.amplitude);
    }
  }
  return samples;
}

struct TriggerCase {
  const char *name;
  int64_t frames;
  std::vector<Burst> bursts;
  int16_t background;
  float initialFloor;
  std::vector<int64_t> expectedStartFrames;
};

class TriggeredWindows : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggeredWindows, StartWhereTheEngineAnalyses) {
  const TriggerCase &c = GetParam();
  WindowFeatureExtractor extractor(kRate, 40);
  const std::vector<int16_t> samples = clip(c.frames, c.bursts, c.background);
  const std::vector<FeatureWindow> windows =
      extractor.triggeredWindows(samples.data(), static_cast<int64_t>(samples.size()),
                                 c.initialFloor);
  std::vector<int64_t> starts;
  for (const FeatureWindow &w : windows) {
    starts.push_back(w.startSample / kFrame);
    EXPECT_EQ(w.startSample % kFrame, 0);
    EXPECT_EQ(w.values.size(), static_cast<size_t>(WindowFeatureExtractor::valuesPerWindow()));
  }
  EXPECT_EQ(starts, c.expectedStartFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriggeredWindows,
    ::testing::Values(
        TriggerCase{"Silence", 100, {}, 0, 0.0f, {}},
        // RMS 751 > 750 + 0 triggers; RMS 750 does not (strict comparison).
        TriggerCase{"JustAboveTrigger", 60, {{10, 1, 751}}, 0, 0.0f, {10}},
        TriggerCase{"ExactlyAtTrigger", 60, {{10, 1, 750}}, 0, 0.0f, {}},
        // The window needs the triggering frame and 24 more.
        TriggerCase{"TooCloseToTheEnd", 34, {{10, 1, 5000}}, 0, 0.0f, {}},
        TriggerCase{"EndsOnTheLastFrame", 35, {{10, 1, 5000}}, 0, 0.0f, {10}},
        // A second burst inside the countdown starts nothing; one after the
        // analysis starts a new window.
        TriggerCase{"NoTriggerDuringCountdown", 80, {{10, 1, 5000}, {20, 1, 5000}}, 0, 0.0f, {10}},
        TriggerCase{"NextTriggerAfterAnalysis", 80, {{10, 1, 5000}, {35, 1, 5000}}, 0, 0.0f,
                    {10, 35}},
        // A sustained sound re-triggers right after each analysis.
        TriggerCase{"SustainedSound", 80, {{5, 75, 3000}}, 0, 0.0f, {5, 30, 55}},
        // The initial floor raises the trigger level.
        TriggerCase{"FloorAboveBurst", 60, {{10, 1, 3000}}, 0, 2500.0f, {}},
        TriggerCase{"FloorBelowBurst", 60, {{10, 1, 3000}}, 0, 2000.0f, {10}},
        // Background of RMS 1000 triggers against a floor of 0 until the
        // first estimate at frame 1500 lifts the floor to 1000; from then on
        // only the burst at 1600 (RMS 2000 > 1750) triggers.
        TriggerCase{"FloorAdaptsAfter1500Frames", 1700, {{1600, 1, 2000}}, 1000, 0.0f,
                    [] {
                      std::vector<int64_t> starts;
                      for (int64_t f = 0; f + 25 <= 1500; f += 25) starts.push_back(f);
                      starts.push_back(1600);
                      return starts;
                    }()}),
    [](const ::testing::TestParamInfo<TriggerCase> &info) { return std::string(info.param.name); });

TEST(WindowFeatures, WindowIsTheExtractorsBlocksAtTheEngineHop) {
  WindowFeatureExtractor extractor(kRate, 40);
  ASSERT_EQ(extractor.windowLength(), 16000);
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(8000.0 * std::sin(0.002 * double(i) * double(i % 977)));
  }
  std::vector<float> window(WindowFeatureExtractor::valuesPerWindow());
  extractor.computeWindow(samples.data(), window.data());
  PffftWrapper reference(48, kRate, kFrame);
  std::vector<float> row(48);
  for (int32_t b : {0, 1, 47, 95}) {
    reference.computeLogMel(samples.data() + b * 161, row.data());
    for (int32_t j = 0; j < 48; ++j) EXPECT_EQ(window[b * 48 + j], row[j]) << b << "," << j;
  }
}

TEST(WindowFeatures, RejectsConfigurationsTheEngineCannotAnalyse) {
  // 8000 Hz with 40 ms frames cuts 97 blocks; 44100 Hz is not a supported rate.
  // 32000 Hz with 50 ms frames (1600 samples, K = 20) is analysable.
  EXPECT_THROW(WindowFeatureExtractor(8000, 40), Exception);
  EXPECT_THROW(WindowFeatureExtractor(44100, 40), Exception);
  EXPECT_NO_THROW(WindowFeatureExtractor(32000, 50));
}

}  // namespace
}  // namespace zq
