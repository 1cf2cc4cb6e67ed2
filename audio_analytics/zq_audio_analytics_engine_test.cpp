// The per-frame state machine, the level meter inside it and the
// classification rules, with the analysis replaced by a scripted outcome so
// every row of the result table can be produced on purpose.
#include "zq_audio_analytics_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

constexpr int kFrameSize = 640;  // 16 kHz, 40 ms

// Engine without a network: the analysis returns `outcome` (or throws) and
// keeps a copy of the window it was given.
class ScriptedEngine : public zq::AudioAnalyticsEngine {
 public:
  explicit ScriptedEngine(zq::WindowAnalysis scripted = zq::WindowAnalysis()) : outcome(scripted) {
    zqAudioInitParams params = {16000, 1, 40, nullptr};
    init(params);
  }

  zq::WindowAnalysis outcome;
  bool throwOnAnalysis = false;
  int analyses = 0;
  std::vector<int16_t> lastWindow;

 protected:
  void setUpAnalysis(const char *) override {}
  zq::WindowAnalysis analyseWindow() override {
    ++analyses;
    lastWindow = windowSamples();
    if (throwOnAnalysis) throw std::runtime_error("scripted failure");
    return outcome;
  }
};

// A frame whose single-precision RMS is exactly rms (0 <= rms <= 2047): the
// squares 64, 64, 256, 256 times rms^2 add up to 640 rms^2 without rounding.
std::vector<int16_t> frameWithRms(int rms) {
  std::vector<int16_t> frame(kFrameSize, 0);
  frame[0] = frame[1] = static_cast<int16_t>(8 * rms);
  frame[2] = frame[3] = static_cast<int16_t>(16 * rms);
  return frame;
}

// RMS exactly 8192: every square is 2^26.
std::vector<int16_t> loudFrame() { return std::vector<int16_t>(kFrameSize, 8192); }

enum class Frame { kSilence, kRms750, kRms751, kRms2000, kLoud };

std::vector<int16_t> makeFrame(Frame kind) {
  switch (kind) {
    case Frame::kSilence:
      return frameWithRms(0);
    case Frame::kRms750:
      return frameWithRms(750);
    case Frame::kRms751:
      return frameWithRms(751);
    case Frame::kRms2000:
      return frameWithRms(2000);
    case Frame::kLoud:
      return loudFrame();
  }
  return {};
}

struct Expected {
  int isEvent;
  int eventType;
  int classIndex;
  float confidence;
  int level;
  int countdown;  // after the frame; kCounting: any value above 0
};

constexpr int kCounting = -2;

struct Step {
  Frame frame;
  int repeat;
  Expected expected;
};

struct MachineCase {
  const char *name;
  zq::WindowAnalysis outcome;
  std::vector<Step> steps;
};

void PrintTo(const MachineCase &c, std::ostream *os) { *os << c.name; }

const Expected kQuiet = {0, 0, 0, 0.0f, 0, -1};
Expected counting(int countdown, bool loud = false) {
  return {loud ? 1 : 0, loud ? 1 : 0, 0, 0.0f, 0, countdown};
}

// Runs the case with the given frame numbering and returns every result.
std::vector<zqAudioResult> run(const MachineCase &c, int (*frame_index)(int)) {
  ScriptedEngine engine(c.outcome);
  std::vector<zqAudioResult> results;
  int n = 0;
  for (const Step &step : c.steps) {
    const std::vector<int16_t> frame = makeFrame(step.frame);
    for (int r = 0; r < step.repeat; ++r, ++n) {
      zqAudioResult result;
      std::memset(&result, 0x5a, sizeof result);
      engine.processFrame(frame_index(n), frame.data(), &result);
      EXPECT_EQ(result.processed, 1);
      EXPECT_EQ(result.isEvent, step.expected.isEvent) << "frame " << n;
      EXPECT_EQ(result.eventType, step.expected.eventType) << "frame " << n;
      EXPECT_EQ(result.classIndex, step.expected.classIndex) << "frame " << n;
      EXPECT_EQ(result.confidence, step.expected.confidence) << "frame " << n;
      EXPECT_EQ(result.level, step.expected.level) << "frame " << n;
      if (step.expected.countdown == kCounting) {
        EXPECT_GT(engine.countdown(), 0) << "frame " << n;
      } else {
        EXPECT_EQ(engine.countdown(), step.expected.countdown) << "frame " << n;
      }
      results.push_back(result);
    }
  }
  return results;
}

class StateMachineTest : public ::testing::TestWithParam<MachineCase> {};

TEST_P(StateMachineTest, FollowsTheResultTable) {
  run(GetParam(), [](int n) { return n; });
}

// frameIndex is ignored: negative, repeated or extreme values change nothing.
TEST_P(StateMachineTest, FrameIndexIsIgnored) {
  const std::vector<zqAudioResult> plain = run(GetParam(), [](int) { return 0; });
  const std::vector<zqAudioResult> odd =
      run(GetParam(), [](int n) { return n % 3 == 0 ? INT_MIN : (n % 3 == 1 ? -1 : INT_MAX - n); });
  ASSERT_EQ(plain.size(), odd.size());
  EXPECT_EQ(0, std::memcmp(plain.data(), odd.data(), plain.size() * sizeof(zqAudioResult)));
}

const zq::WindowAnalysis kNoClass = {0, 0.0f};
const zq::WindowAnalysis kClass3 = {3, 0.97f};

INSTANTIATE_TEST_SUITE_P(
    Rows, StateMachineTest,
    ::testing::Values(
        MachineCase{"SilenceNeverTriggers", kClass3, {{Frame::kSilence, 200, kQuiet}}},
        // The trigger is strict: 750 + floor 0 does not start a countdown.
        MachineCase{"ExactlyAtTheMarginDoesNotTrigger", kClass3, {{Frame::kRms750, 60, kQuiet}}},
        MachineCase{"Rms751TriggersAndTheTriggerIsCounted",
                    kNoClass,
                    {{Frame::kSilence, 3, kQuiet},
                     {Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 1, counting(23)}}},
        // Loud idle frame: starts the countdown and is reported itself.
        MachineCase{"LoudIdleFrameIsReported", kNoClass, {{Frame::kLoud, 1, counting(24, true)}}},
        MachineCase{"AnalysisWithoutClassGivesLevelOne",
                    kNoClass,
                    {{Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 23, {0, 0, 0, 0.0f, 0, kCounting}},
                     {Frame::kSilence, 1, {0, 0, 0, 0.0f, 1, -1}},
                     {Frame::kSilence, 30, kQuiet}}},
        MachineCase{"AnalysisWithClass",
                    kClass3,
                    {{Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 23, {0, 0, 0, 0.0f, 0, kCounting}},
                     {Frame::kSilence, 1, {1, 2, 3, 0.97f, 3, -1}}}},
        MachineCase{"LoudFramesDuringTheCountdown",
                    kNoClass,
                    {{Frame::kRms2000, 1, counting(24)},
                     {Frame::kLoud, 2, {1, 1, 0, 0.0f, 0, kCounting}},
                     {Frame::kRms2000, 1, counting(21)},
                     {Frame::kLoud, 1, counting(20, true)},
                     {Frame::kSilence, 19, {0, 0, 0, 0.0f, 0, kCounting}},
                     // The frame that ends the countdown is tested for loudness too.
                     {Frame::kLoud, 1, {1, 1, 0, 0.0f, 1, -1}}}},
        MachineCase{"ClassOverridesLoudOnTheAnalysisFrame",
                    kClass3,
                    {{Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 23, {0, 0, 0, 0.0f, 0, kCounting}},
                     {Frame::kLoud, 1, {1, 2, 3, 0.97f, 3, -1}}}},
        MachineCase{"RetriggerRightAfterAnAnalysis",
                    kNoClass,
                    {{Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 23, {0, 0, 0, 0.0f, 0, kCounting}},
                     {Frame::kRms751, 1, {0, 0, 0, 0.0f, 1, -1}},
                     {Frame::kRms751, 1, counting(24)},
                     {Frame::kSilence, 23, {0, 0, 0, 0.0f, 0, kCounting}},
                     {Frame::kSilence, 1, {0, 0, 0, 0.0f, 1, -1}}}}),
    [](const ::testing::TestParamInfo<MachineCase> &info) { return info.param.name; });

// Runs frames through a fresh trigger so that the 25th frame carries an
// analysis with the scripted outcome; returns that frame's result.
zqAudioResult analysisResult(ScriptedEngine &engine) {
  zqAudioResult result;
  const std::vector<int16_t> trigger = frameWithRms(751);
  const std::vector<int16_t> silence = frameWithRms(0);
  engine.processFrame(0, trigger.data(), &result);
  for (int i = 0; i < 24; ++i) engine.processFrame(0, silence.data(), &result);
  return result;
}

struct LevelCase {
  float confidence;
  int level;
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << "confidence " << c.confidence; }

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, ConfidenceSetsTheLevel) {
  ScriptedEngine engine({1, GetParam().confidence});
  const zqAudioResult result = analysisResult(engine);
  EXPECT_EQ(result.level, GetParam().level);
  EXPECT_EQ(result.confidence, GetParam().confidence);
  EXPECT_EQ(result.classIndex, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LevelTest,
    ::testing::Values(LevelCase{1.0f, 3}, LevelCase{0.9500001f, 3},
                      // The float nearest 0.95 lies just below the double 0.95.
                      LevelCase{0.95f, 2}, LevelCase{0.75f, 2}, LevelCase{0.7499999f, 1},
                      LevelCase{0.3f, 1}));

TEST(StateMachineTest, AnalysedWindowStartsWithTheTriggeringFrame) {
  ScriptedEngine engine;
  zqAudioResult result;
  // Idle frames tagged in their last sample, too quiet to trigger.
  for (int i = 0; i < 40; ++i) {
    std::vector<int16_t> idle(kFrameSize, 0);
    idle[kFrameSize - 1] = static_cast<int16_t>(100 + i);
    engine.processFrame(i, idle.data(), &result);
  }
  for (int i = 0; i < 25; ++i) {
    std::vector<int16_t> frame = frameWithRms(i == 0 ? 751 : 0);
    frame[kFrameSize - 1] = static_cast<int16_t>(1000 + i);
    engine.processFrame(i, frame.data(), &result);
  }
  ASSERT_EQ(engine.analyses, 1);
  ASSERT_EQ(engine.lastWindow.size(), 25u * kFrameSize);
  for (int f = 0; f < 25; ++f) {
    EXPECT_EQ(engine.lastWindow[(f + 1) * kFrameSize - 1], 1000 + f) << "frame " << f;
  }
  EXPECT_EQ(engine.lastWindow[0], 8 * 751);
}

TEST(StateMachineTest, FailedAnalysisLeavesTheEngineIdleWithAnEmptyRing) {
  ScriptedEngine engine({2, 0.99f});
  engine.throwOnAnalysis = true;
  zqAudioResult result;
  const std::vector<int16_t> loud = loudFrame();
  const std::vector<int16_t> silence = frameWithRms(0);
  engine.processFrame(0, loud.data(), &result);
  for (int i = 0; i < 23; ++i) engine.processFrame(0, silence.data(), &result);
  EXPECT_THROW(engine.processFrame(0, loud.data(), &result), std::runtime_error);
  // The record keeps what was written before the failure: the loud report.
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.isEvent, 1);
  EXPECT_EQ(result.eventType, ZQ_AUDIO_EVENT_LOUD);
  EXPECT_EQ(result.level, 0);
  EXPECT_EQ(engine.countdown(), -1);
  // The failed window is gone: a new trigger needs 25 new frames.
  engine.throwOnAnalysis = false;
  engine.processFrame(0, loud.data(), &result);
  for (int i = 0; i < 23; ++i) {
    engine.processFrame(0, silence.data(), &result);
    EXPECT_EQ(result.level, 0);
  }
  engine.processFrame(0, silence.data(), &result);
  EXPECT_EQ(result.classIndex, 2);
  EXPECT_EQ(engine.analyses, 2);
}

// The noise floor: 0 for the first 1499 frames, then the median of each
// block of 1500 frame RMS values.
TEST(NoiseFloorTest, MedianOfEachBlockOf1500Frames) {
  ScriptedEngine engine;
  std::vector<int> order(1500);
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  zqAudioResult result;
  for (int i = 0; i < 1500; ++i) {
    const std::vector<int16_t> frame = frameWithRms(order[i]);
    engine.processFrame(i, frame.data(), &result);
    EXPECT_EQ(engine.frameRms(), static_cast<float>(order[i]));
    if (i < 1499) {
      ASSERT_EQ(engine.noiseFloor(), 0.0f) << "frame " << i + 1;
    }
  }
  EXPECT_EQ(engine.noiseFloor(), 750.5f);
  // Frame 1501 starts a new block and keeps the estimate.
  const std::vector<int16_t> frame = frameWithRms(3);
  for (int i = 0; i < 1499; ++i) {
    engine.processFrame(i, frame.data(), &result);
    ASSERT_EQ(engine.noiseFloor(), 750.5f) << "frame " << 1501 + i;
  }
  // Frame 3000 replaces it completely, with no smoothing.
  engine.processFrame(0, frame.data(), &result);
  EXPECT_EQ(engine.noiseFloor(), 3.0f);
}

TEST(NoiseFloorTest, IdenticalFramesGiveTheirOwnRms) {
  ScriptedEngine engine;
  const std::vector<int16_t> frame = frameWithRms(300);
  zqAudioResult result;
  for (int i = 0; i < 1500; ++i) engine.processFrame(i, frame.data(), &result);
  EXPECT_EQ(engine.noiseFloor(), 300.0f);
}

// On the estimate frame the trigger sees the old floor, the loud test the new.
struct EstimateFrameCase {
  const char *name;
  int lastFrameRms;  // 0 selects the 8192 loud frame
  int expectedEvent;
  int expectedCountdown;
};

void PrintTo(const EstimateFrameCase &c, std::ostream *os) { *os << c.name; }

class EstimateFrameTest : public ::testing::TestWithParam<EstimateFrameCase> {};

TEST_P(EstimateFrameTest, TriggerUsesOldFloorLoudUsesNewFloor) {
  const EstimateFrameCase &c = GetParam();
  ScriptedEngine engine;
  const std::vector<int16_t> background = frameWithRms(700);  // below the first trigger level 750
  zqAudioResult result;
  for (int i = 0; i < 1499; ++i) {
    engine.processFrame(i, background.data(), &result);
    ASSERT_EQ(engine.countdown(), -1);
  }
  const std::vector<int16_t> last =
      c.lastFrameRms == 0 ? loudFrame() : frameWithRms(c.lastFrameRms);
  engine.processFrame(1499, last.data(), &result);
  EXPECT_EQ(engine.noiseFloor(), 700.0f);
  EXPECT_EQ(result.isEvent, c.expectedEvent);
  EXPECT_EQ(engine.countdown(), c.expectedCountdown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimateFrameTest,
    ::testing::Values(
        // 800 > 750 + old floor 0 triggers; against the new floor (1450) it would not.
        EstimateFrameCase{"TriggerAgainstOldFloor", 800, 0, 24},
        // 8192 > 7500 + old floor would be loud; 8192 <= 7500 + 700 is not.
        EstimateFrameCase{"LoudAgainstNewFloor", 0, 0, 24},
        EstimateFrameCase{"QuietFrameStaysIdle", 700, 0, -1}),
    [](const ::testing::TestParamInfo<EstimateFrameCase> &info) { return info.param.name; });

TEST(ThresholdsTest, DefaultAndRoundTripOfAnyBitPattern) {
  ScriptedEngine engine;
  zqAudioParams params;
  engine.getParams(&params);
  for (float t : params.thresholds) EXPECT_EQ(t, 0.99f);
  zqAudioParams odd = {{-1.0f, 0.0f, 1.0f, 2.5f, std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::infinity(), 0.5f}};
  engine.setParams(odd);
  zqAudioParams back;
  engine.getParams(&back);
  EXPECT_EQ(0, std::memcmp(&odd, &back, sizeof odd));
}

// Softmax and the choice of class, on the examples of the classification
// rules.
TEST(ClassifyTest, SoftmaxOfAKnownScoreVector) {
  const float scores[8] = {0, 10, 0, 0, 0, 0, 0, 0};
  float p[8];
  zq::softmax(scores, 8, p);
  EXPECT_NEAR(p[1], std::exp(10.0) / (std::exp(10.0) + 7.0), 1e-6);
  EXPECT_NEAR(p[1], 0.99968f, 1e-5f);
  const float equal[8] = {3, 3, 3, 3, 3, 3, 3, 3};
  zq::softmax(equal, 8, p);
  for (float v : p) EXPECT_EQ(v, 0.125f);
  // Large scores do not overflow: the largest is subtracted first.
  const float large[3] = {1000.0f, 1000.0f, 0.0f};
  zq::softmax(large, 3, p);
  EXPECT_EQ(p[0], 0.5f);
  EXPECT_EQ(p[1], 0.5f);
  float untouched = 42.0f;
  zq::softmax(scores, 0, &untouched);
  EXPECT_EQ(untouched, 42.0f);
}

struct PickCase {
  const char *name;
  std::vector<float> probabilities;
  std::vector<float> thresholds;
  int classIndex;
  float confidence;
};

void PrintTo(const PickCase &c, std::ostream *os) { *os << c.name; }

class PickClassTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickClassTest, LowestIndexAboveItsThreshold) {
  const PickCase &c = GetParam();
  int32_t class_index = 0;
  float confidence = 0.0f;
  zq::pickClass(c.probabilities.data(), static_cast<int64_t>(c.probabilities.size()),
                c.thresholds.data(), &class_index, &confidence);
  EXPECT_EQ(class_index, c.classIndex);
  EXPECT_EQ(confidence, c.confidence);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<float> kDefault(7, 0.99f);

INSTANTIATE_TEST_SUITE_P(
    Cases, PickClassTest,
    ::testing::Values(
        PickCase{
            "OneClassAboveDefault", {0.0f, 0.9997f, 0, 0, 0, 0, 0, 0.0003f}, kDefault, 1, 0.9997f},
        PickCase{"TieBrokenByIndexNotProbability",
                 {0.05f, 0.0f, 0.3f, 0.0f, 0.0f, 0.6f, 0.05f, 0.0f},
                 std::vector<float>(7, 0.1f),
                 2,
                 0.3f},
        PickCase{"EqualToThresholdIsNotReported",
                 {0.0f, 0.0f, 0.5f, 0, 0, 0, 0, 0.5f},
                 {0.99f, 0.5f, 0.99f, 0.99f, 0.99f, 0.99f, 0.5f},
                 0,
                 0.0f},
        PickCase{"JustAboveThreshold",
                 {0.0f, 0.0f, 0.5f, 0, 0, 0, 0, 0.5f},
                 {0.99f, 0.49999997f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                 2,
                 0.5f},
        PickCase{"ThresholdOneDisablesTheClass",
                 {0.0f, 1.0f, 0, 0, 0, 0, 0, 0},
                 {1.0f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                 0,
                 0.0f},
        PickCase{"NaNThresholdNeverPasses",
                 {0.0f, 1.0f, 0, 0, 0, 0, 0, 0},
                 {kNaN, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                 0,
                 0.0f},
        PickCase{"NaNProbabilityNeverPasses",
                 {0.0f, kNaN, 0.2f, 0, 0, 0, 0, 0},
                 {-1.0f, 0.1f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                 2,
                 0.2f},
        PickCase{"NegativeThresholdPassesWhenNoLowerClassDid",
                 {1.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0},
                 {0.99f, 0.99f, -0.5f, 0.99f, 0.99f, 0.99f, 0.99f},
                 3,
                 0.0f},
        PickCase{"ClassZeroIsNeverReported",
                 {1.0f, 0, 0, 0, 0, 0, 0, 0},
                 std::vector<float>(7, -1.0f),
                 1,
                 0.0f},
        PickCase{"SingleScore", {1.0f}, std::vector<float>(7, -1.0f), 0, 0.0f},
        // Beyond index 7 there is no threshold: index 8 is never examined.
        PickCase{"NinthScoreIsNotExamined",
                 {0.0f, 0, 0, 0, 0, 0, 0, 0, 1.0f},
                 std::vector<float>(7, 0.5f),
                 0,
                 0.0f},
        PickCase{
            "FewerThanEightScores", {0.1f, 0.2f, 0.7f}, {0.5f, 0.5f, -1, -1, -1, -1, -1}, 2, 0.7f}),
    [](const ::testing::TestParamInfo<PickCase> &info) { return info.param.name; });

// The record is validated before anything else: no model folder is looked
// at for a record the engine refuses.
struct InitCase {
  zqAudioInitParams params;
  const char *error;
};

void PrintTo(const InitCase &c, std::ostream *os) {
  *os << c.params.sampleRate << " Hz, " << c.params.channels << " ch, " << c.params.frameLengthMs
      << " ms";
}

class InitValidationTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitValidationTest, RefusesTheRecordWithItsReason) {
  zq::AudioAnalyticsEngine engine;
  try {
    engine.init(GetParam().params);
    FAIL() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

const char *const kInvalid = "Invalid initial parameters";
const char *const kUnsupported = "Unsupported frame configuration";

INSTANTIATE_TEST_SUITE_P(
    Cases, InitValidationTest,
    ::testing::Values(
        InitCase{{44100, 1, 40, nullptr}, kInvalid}, InitCase{{0, 1, 40, nullptr}, kInvalid},
        InitCase{{16000, 2, 40, nullptr}, kInvalid}, InitCase{{16000, 0, 40, nullptr}, kInvalid},
        InitCase{{16000, 1, 0, nullptr}, kInvalid}, InitCase{{16000, 1, -40, nullptr}, kInvalid},
        InitCase{{8000, 1, 40, nullptr}, kUnsupported},     // 97 blocks
        InitCase{{8000, 1, 41, nullptr}, kUnsupported},     // 328 samples: no FFT
        InitCase{{16000, 1, 20, nullptr}, kUnsupported},    // K = 50 > 25
        InitCase{{16000, 1, 1001, nullptr}, kUnsupported},  // longer than a second
        InitCase{{48000, 1, INT_MAX, nullptr}, kUnsupported}));

// The model file is looked for inside the folder exactly as given, joined
// with the file name by the path-append rule (the platform's separators).
struct ModelPathCase {
  const char *folder;
  const char *path;
};

void PrintTo(const ModelPathCase &c, std::ostream *os) { *os << "\"" << c.folder << "\""; }

class ModelPathTest : public ::testing::TestWithParam<ModelPathCase> {};

TEST_P(ModelPathTest, JoinsFolderAndFileName) {
  EXPECT_EQ(zq::AudioAnalyticsEngine::modelPath(GetParam().folder), GetParam().path);
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPathTest,
    ::testing::Values(ModelPathCase{"C:\\models", "C:\\models\\zq_audio.bin"},
                      ModelPathCase{"C:\\models\\", "C:\\models\\zq_audio.bin"},
                      ModelPathCase{"C:\\models/", "C:\\models/zq_audio.bin"},
                      ModelPathCase{"", "zq_audio.bin"},
                      // A drive without a separator: relative to that drive's current folder.
                      ModelPathCase{"C:", "C:zq_audio.bin"},
                      // The default folder of a library in D:\app\bin, unresolved.
                      ModelPathCase{"D:\\app\\bin\\../share", "D:\\app\\bin\\../share\\zq_audio.bin"}));
#else
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPathTest,
    ::testing::Values(ModelPathCase{"/opt/models", "/opt/models/zq_audio.bin"},
                      ModelPathCase{"/opt/models/", "/opt/models/zq_audio.bin"},
                      ModelPathCase{"", "zq_audio.bin"}, ModelPathCase{"rel", "rel/zq_audio.bin"},
                      // No normalisation: the system resolves "..".
                      ModelPathCase{"lib/../share", "lib/../share/zq_audio.bin"},
                      ModelPathCase{"/", "/zq_audio.bin"}));
#endif

#if defined(__linux__)
// This test links the engine statically, so "the library file" is the test
// executable itself.
TEST(DefaultModelFolderTest, ShareBesideTheFolderOfTheModule) {
  const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe");
  const std::string folder = zq::AudioAnalyticsEngine::defaultModelFolder();
  const std::string suffix = "/../share";
  ASSERT_GT(folder.size(), suffix.size());
  EXPECT_EQ(folder.substr(folder.size() - suffix.size()), suffix);
  // The module's folder, as the loader named it (possibly relative).
  const std::string module_folder = folder.substr(0, folder.size() - suffix.size());
  EXPECT_TRUE(boost::filesystem::equivalent(module_folder, exe.parent_path())) << folder;
}
#elif defined(_WIN32)
// As above: the engine is linked into the test program, whose file the
// loader names; the folder keeps the module's backslashes and gets "../share"
// after one more backslash.
TEST(DefaultModelFolderTest, ShareBesideTheFolderOfTheModule) {
  wchar_t exe[32768];
  const DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, 32768u);
  const std::string folder = zq::AudioAnalyticsEngine::defaultModelFolder();
  EXPECT_EQ(folder, boost::filesystem::path(exe).parent_path().string() + "\\../share");
  EXPECT_EQ(folder.find('/'), folder.size() - 6) << "only the appended part has slashes: " << folder;
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(folder.substr(1, 2), ":\\") << "a drive-qualified path: " << folder;
}
#endif

}  // namespace
