// The whole pipeline through the exported C functions, with generated
// networks packed into containers in temporary folders.
#include "zq_audio_analytics.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "zq_audio_test_support.h"

namespace {

using zq::test::TempFolder;

// Drives the engine only through the exported C functions. The static_asserts pin the struct
// layouts, codes and constants a C caller depends on, and each test packs a generated network into
// a container in a temporary folder, opens an engine on it with makeEngine and feeds frames.
// runOneAnalysis supplies one loud frame and 24 quiet ones, so the 25th result carries the
// analysis, and setThresholds changes the seven class thresholds between analyses. The cases cover
// thresholds and index order, non-finite scores, failed network runs, accepted and refused rate
// and frame-length pairs, null arguments, broken containers and how the model folder is found.
static_assert(sizeof(zqAudioInitParams) == 24, "zqAudioInitParams size");
static_assert(offsetof(zqAudioInitParams, sampleRate) == 0, "sampleRate offset");
static_assert(offsetof(zqAudioInitParams, channels) == 4, "channels offset");
static_assert(offsetof(zqAudioInitParams, frameLengthMs) == 8, "frameLengthMs offset");
// The asserted offsets leave bytes 12 to 15 unused, padding before the pointer at 16.
static_assert(offsetof(zqAudioInitParams, modelFolder) == 16, "modelFolder offset");
// 28 bytes are exactly seven floats, one threshold for each examined class index 1 to 7.
static_assert(sizeof(zqAudioParams) == 28, "zqAudioParams size");
static_assert(offsetof(zqAudioParams, thresholds) == 0, "thresholds offset");
static_assert(sizeof(zqAudioResult) == 24, "zqAudioResult size");
static_assert(offsetof(zqAudioResult, processed) == 0, "processed offset");
static_assert(offsetof(zqAudioResult, isEvent) == 4, "isEvent offset");
static_assert(offsetof(zqAudioResult, eventType) == 8, "eventType offset");
static_assert(offsetof(zqAudioResult, classIndex) == 12, "classIndex offset");
static_assert(offsetof(zqAudioResult, confidence) == 16, "confidence offset");
static_assert(offsetof(zqAudioResult, level) == 20, "level offset");
static_assert(ZQ_AUDIO_SUCCESS == 0 && ZQ_AUDIO_FAILURE == 1 && ZQ_AUDIO_INVALID_ARGUMENT == 3,
              "return codes");
static_assert(ZQ_AUDIO_EVENT_NONE == 0 && ZQ_AUDIO_EVENT_LOUD == 1 &&
                  ZQ_AUDIO_EVENT_CLASSIFIED == 2,
              "event types");
static_assert(kFrameRingSize == 25 && kFeatureBands == 48 && kFeatureBlocks == 96, "constants");

// unique_ptr calls the deleter only for a non-null pointer, so an engine refused at init never
// reaches zqAudio_Release, which answers ZQ_AUDIO_INVALID_ARGUMENT for null.
struct EngineDeleter {
  void operator()(zqAudioEngine *p) const { zqAudio_Release(p); }
};
using Engine = std::unique_ptr<zqAudioEngine, EngineDeleter>;

// Yields a null Engine whenever zqAudio_Init refuses the parameters or the container; the defaults
// give 640-sample frames.
Engine makeEngine(const char *p_folder, int32_t rate = 16000, int32_t ms = 40) {
  zqAudioInitParams params;
  // Zeroing first also clears the padding bytes, so no byte of the struct handed across the C
  // boundary is indeterminate.
  std::memset(&params, 0, sizeof params);
  params.sampleRate = rate;
  params.channels = 1;
  params.frameLengthMs = ms;
  params.modelFolder = p_folder;
  return Engine(zqAudio_Init(&params));
}

// Scores as probabilities: their logarithms, so the softmax returns them.
std::vector<float> logOf(const std::vector<float> &probabilities) {
  std::vector<float> scores;
  // Every probability passed in here is positive; a zero would give minus infinity.
  for (float p : probabilities) scores.push_back(std::log(p));
  return scores;
}

std::vector<double> softmaxReference(const std::vector<float> &scores) {
  std::vector<double> p;
  double sum = 0.0;
  // Double precision without subtracting the largest score: the largest score used is 30, whose
  // exponential, about 1e13, is far inside the double range.
  for (float s : scores) sum += std::exp(static_cast<double>(s));
  for (float s : scores) p.push_back(std::exp(static_cast<double>(s)) / sum);
  return p;
}

// Feeds one trigger frame and 24 quieter frames; returns the 25th result,
// the one that carries the analysis.
zqAudioResult runOneAnalysis(zqAudioEngine *p_engine, int32_t frame_size, uint32_t seed = 1) {
  zqAudioResult result;
  for (int f = 0; f < 25; ++f) {
    const std::vector<int16_t> frame =
        zq::test::noiseFrame(static_cast<size_t>(frame_size), f == 0 ? 3000 : 200, seed * 100 + f);
    const int16_t *channels[1] = {frame.data()};
    EXPECT_EQ(zqAudio_Process(p_engine, f, channels, &result), ZQ_AUDIO_SUCCESS);
    // Frames 0 to 23 must carry no level; only the 25th frame, index 24, completes the window.
    if (f < 24) {
      EXPECT_EQ(result.level, 0) << "frame " << f;
    }
  }
  // Only the last result is returned; the earlier ones are checked above and discarded.
  return result;
}

void setThresholds(zqAudioEngine *p_engine, const std::vector<float> &thresholds) {
  zqAudioParams params;
  // thresholds[i] governs class index i+1, as the cases below show; score index 0 is never
  // examined. The vector must hold at least seven values.
  for (int i = 0; i < 7; ++i) params.thresholds[i] = thresholds[static_cast<size_t>(i)];
  ASSERT_EQ(zqAudio_SetParams(p_engine, &params), ZQ_AUDIO_SUCCESS);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// 0.99 is also the engine's default, as ThresholdsRoundTripAndDefault checks, so tests that never
// call setThresholds run with these values.
const std::vector<float> kDefaultThresholds(7, 0.99f);

struct ClassificationCase {
  const char *name;
  std::vector<float> scores;
  std::vector<float> thresholds;
  int classIndex;  // 0: none reported
  // Expected level of the 25th result: these cases give 3, 2 or 1 with a class and 1 without,
  // while failed analyses elsewhere give 0.
  int level;
};

void PrintTo(const ClassificationCase &c, std::ostream *os) { *os << c.name; }

class ClassificationTest : public ::testing::TestWithParam<ClassificationCase> {};

// A class is reported when its probability is strictly above its threshold, the lowest such index
// winning: a 1.0 threshold passes nothing, a NaN threshold makes every comparison false, a single
// score leaves no index 1 to 7, and in TenthScoreIsNotExamined each examined class holds about
// 1/e^30 of the total against 0.5.
TEST_P(ClassificationTest, ReportsClassConfidenceAndLevel) {
  const ClassificationCase &c = GetParam();
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(), zq::test::constantScoresModel(c.scores),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  setThresholds(engine.get(), c.thresholds);
  const zqAudioResult result = runOneAnalysis(engine.get(), 640);
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.classIndex, c.classIndex);
  EXPECT_EQ(result.level, c.level);
  // With no class the confidence is exactly zero; only CLASSIFIED is ruled out as the event type.
  if (c.classIndex == 0) {
    EXPECT_EQ(result.confidence, 0.0f);
    EXPECT_EQ(result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED, false);
  } else {
    EXPECT_EQ(result.isEvent, 1);
    EXPECT_EQ(result.eventType, ZQ_AUDIO_EVENT_CLASSIFIED);
    // The tolerance allows 1e-6 absolute plus 1e-5 relative error between the float confidence and
    // the double reference.
    const double expected = softmaxReference(c.scores)[static_cast<size_t>(c.classIndex)];
    EXPECT_NEAR(result.confidence, expected, 1e-6 + 1e-5 * expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassificationTest,
    ::testing::Values(
        ClassificationCase{"ClearClassOne", {0, 10, 0, 0, 0, 0, 0, 0}, kDefaultThresholds, 1, 3},
        // Two classes pass: the lower index wins although its probability is lower.
        ClassificationCase{"TieBrokenByIndex",
                           logOf({0.02f, 0.02f, 0.3f, 0.02f, 0.02f, 0.6f, 0.01f, 0.01f}),
                           std::vector<float>(7, 0.1f), 2, 1},
        ClassificationCase{"MiddleLevel",
                           logOf({0.04f, 0.04f, 0.04f, 0.04f, 0.8f, 0.02f, 0.01f, 0.01f}),
                           std::vector<float>(7, 0.5f), 4, 2},
        ClassificationCase{"AllScoresEqual", std::vector<float>(8, 1.5f), kDefaultThresholds, 0, 1},
        ClassificationCase{"ThresholdOneDisablesTheClass",
                           {0, 20, 0, 0, 0, 0, 0, 0},
                           {1.0f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                           0,
                           1},
        ClassificationCase{"NaNThresholdNeverPasses",
                           {0, 20, 0, 0, 0, 0, 0, 0},
                           {kNaN, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                           0,
                           1},
        ClassificationCase{"NegativeThresholdPassesWhenNoLowerClassDid",
                           std::vector<float>(8, 0.0f),
                           {0.99f, 0.99f, 0.99f, -1.0f, 0.99f, 0.99f, 0.99f},
                           4,
                           1},
        ClassificationCase{"SingleScoreNeverReports", {5.0f}, std::vector<float>(7, -1.0f), 0, 1},
        // Ten scores: all ten share the softmax, only indices 1 to 7 are examined.
        ClassificationCase{"TenthScoreIsNotExamined",
                           {0, 0, 0, 0, 0, 0, 0, 0, 0, 30},
                           std::vector<float>(7, 0.5f),
                           0,
                           1},
        ClassificationCase{"TenScoresShareTheSoftmax",
                           {0, 5, 0, 0, 0, 0, 0, 0, 0, 20},
                           {0.0f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f},
                           1,
                           1}),
    [](const ::testing::TestParamInfo<ClassificationCase> &info) { return info.param.name; });

// A probability exactly equal to its threshold is not reported; the next
// float below lets it through.
TEST(ThresholdTest, EqualBelowAndAboveTheProbability) {
  TempFolder folder;
  // The probabilities sum to 1, so the softmax returns them: class 3 holds 0.6, classes 1 and 2
  // hold 0.1, below their 0.99.
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel(logOf(
                                    {0.1f, 0.1f, 0.1f, 0.6f, 0.025f, 0.025f, 0.025f, 0.025f})),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  // Threshold 0 for class 3 lets the first analysis read the probability the engine actually
  // computes, which rounding may set slightly apart from 0.6.
  setThresholds(engine.get(), {0.99f, 0.99f, 0.0f, 0.99f, 0.99f, 0.99f, 0.99f});
  const zqAudioResult first = runOneAnalysis(engine.get(), 640, 1);
  ASSERT_EQ(first.classIndex, 3);
  const float probability = first.confidence;

  // Each analysis uses another seed, but the network's scores do not depend on the audio, so the
  // same probability is compared each time.
  setThresholds(engine.get(), {0.99f, 0.99f, probability, 0.99f, 0.99f, 0.99f, 0.99f});
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 2).classIndex, 0);
  setThresholds(engine.get(),
                {0.99f, 0.99f, std::nextafter(probability, 2.0f), 0.99f, 0.99f, 0.99f, 0.99f});
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 3).classIndex, 0);
  setThresholds(engine.get(),
                {0.99f, 0.99f, std::nextafter(probability, -1.0f), 0.99f, 0.99f, 0.99f, 0.99f});
  const zqAudioResult below = runOneAnalysis(engine.get(), 640, 4);
  EXPECT_EQ(below.classIndex, 3);
  // Exact equality with the first confidence shows the probability is reproduced bit for bit from
  // one analysis to the next.
  EXPECT_EQ(below.confidence, probability);
}

// A network whose scores are NaN or infinite has not answered: the analysis
// fails (code 1, no class, no level), however low the thresholds, and the
// engine stays usable for the frames after it.
struct NonFiniteCase {
  const char *name;
  std::vector<float> scores;
};

void PrintTo(const NonFiniteCase &c, std::ostream *os) { *os << c.name; }

class NonFiniteScoresTest : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteScoresTest, FailTheAnalysisWithNoClass) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(), zq::test::constantScoresModel(GetParam().scores),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  setThresholds(engine.get(), std::vector<float>(7, -1.0f));  // any real probability would pass
  // Seeds 7+round*100+f differ between rounds, so the second window is new audio, not a replay.
  for (int round = 0; round < 2; ++round) {
    zqAudioResult result;
    for (int f = 0; f < 25; ++f) {
      const std::vector<int16_t> frame = zq::test::noiseFrame(640, f == 0 ? 3000 : 200, 7 + round * 100 + f);
      const int16_t *channels[1] = {frame.data()};
      const int32_t code = zqAudio_Process(engine.get(), f, channels, &result);
      // Only frame 24, the one that runs the network, returns ZQ_AUDIO_FAILURE; the frames before
      // it succeed as usual.
      ASSERT_EQ(code, f < 24 ? ZQ_AUDIO_SUCCESS : ZQ_AUDIO_FAILURE) << "round " << round << ", frame " << f;
    }
    EXPECT_EQ(result.processed, 1);
    EXPECT_EQ(result.classIndex, 0);
    EXPECT_EQ(result.confidence, 0.0f);
    // Level 0 here, where every successful analysis in ClassificationTest reports at least 1.
    EXPECT_EQ(result.level, 0);
    EXPECT_NE(result.eventType, ZQ_AUDIO_EVENT_CLASSIFIED);
  }
}

// In OneNaNBesideAClearClass class 1 with score 20 would pass any threshold, yet one NaN elsewhere
// fails the whole analysis; NaNInATenthScore shows the same holds for a score beyond the seven
// examined.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonFiniteScoresTest,
    ::testing::Values(NonFiniteCase{"AllNaN", std::vector<float>(8, kNaN)},
                      NonFiniteCase{"OneNaNBesideAClearClass", {0, 20, 0, 0, kNaN, 0, 0, 0}},
                      // (An infinite bias cannot stand in for infinite scores: TensorFlow
                      // Lite clamps a dense layer's output to the float range.)
                      // Beyond index 7: not examined, but part of the softmax.
                      NonFiniteCase{"NaNInATenthScore", {0, 20, 0, 0, 0, 0, 0, 0, 0, kNaN}}),
    [](const ::testing::TestParamInfo<NonFiniteCase> &info) { return info.param.name; });

TEST(ThresholdTest, ChangesApplyFromTheNextAnalysis) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel({0, 0, 0, 0, 0, 0, 10, 0}),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  // Score 10 on class 6 gives about 0.9997, above the default 0.99.
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 1).classIndex, 6);
  // thresholds[5] = 1.0 silences class 6, and no other class comes near 0.99.
  setThresholds(engine.get(), {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 1.0f, 0.99f});
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 2).classIndex, 0);
  // thresholds[0] = -1 lets class 1, at 1/(7+e^10), about 4.5e-5, through; thresholds[5] is back
  // at 0.99, yet class 1 wins as the lower index although class 6 is far more probable.
  setThresholds(engine.get(), {-1.0f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f});
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 3).classIndex, 1);
  // Back at the defaults, class 6 is reported again.
  setThresholds(engine.get(), kDefaultThresholds);
  EXPECT_EQ(runOneAnalysis(engine.get(), 640, 4).classIndex, 6);
}

// Loud frames, the analysis level and a classified sound all arrive through
// the exported functions at every supported rate.
struct RateCase {
  int32_t rate;
  int32_t ms;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.rate << " Hz, " << c.ms << " ms"; }

class SupportedConfigurationTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(SupportedConfigurationTest, RunsEndToEnd) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel({0, 0, 12, 0, 0, 0, 0, 0}),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str(), GetParam().rate, GetParam().ms);
  ASSERT_NE(engine, nullptr);
  // Integer division first: every rate here is a multiple of 1000, so 48000 Hz at 50 ms gives
  // 48*50 = 2400 samples.
  const int32_t n = GetParam().rate / 1000 * GetParam().ms;
  zqAudioResult result;
  // A constant frame of 9000 is reported as LOUD on that very frame, before any analysis.
  const std::vector<int16_t> loud(static_cast<size_t>(n), 9000);
  const int16_t *channels[1] = {loud.data()};
  ASSERT_EQ(zqAudio_Process(engine.get(), 0, channels, &result), ZQ_AUDIO_SUCCESS);
  EXPECT_EQ(result.isEvent, 1);
  EXPECT_EQ(result.eventType, ZQ_AUDIO_EVENT_LOUD);
  // The return codes of the quiet frames are not checked; only the result of frame 24 is used.
  const zqAudioResult analysed = [&] {
    zqAudioResult r;
    const std::vector<int16_t> quiet(static_cast<size_t>(n), 10);
    const int16_t *quiet_channels[1] = {quiet.data()};
    for (int f = 1; f < 25; ++f) zqAudio_Process(engine.get(), f, quiet_channels, &r);
    return r;
  }();
  // Score 12 gives e^12/(e^12+7), about 0.99996, above the default 0.99, hence class 2 at level 3
  // at every rate.
  EXPECT_EQ(analysed.eventType, ZQ_AUDIO_EVENT_CLASSIFIED);
  EXPECT_EQ(analysed.classIndex, 2);
  EXPECT_EQ(analysed.level, 3);
}

INSTANTIATE_TEST_SUITE_P(Configurations, SupportedConfigurationTest,
                         ::testing::Values(RateCase{16000, 40}, RateCase{16000, 50},
                                           RateCase{16000, 500}, RateCase{32000, 40},
                                           RateCase{32000, 125}, RateCase{48000, 40},
                                           RateCase{48000, 50}));

// Every configuration that could not analyse is refused at initialisation,
// even with a perfectly good model.
TEST(InitTest, RefusesConfigurationsThatCannotAnalyse) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel(std::vector<float>(8, 0.0f)),
                                zq::test::denseSpecJson());
  // The list mixes rates that are never accepted with lengths refused at a rate that takes others:
  // 125 ms fails at 16000 and 48000 Hz but runs at 32000 Hz in SupportedConfigurationTest, and
  // 16000 Hz takes 40, 50 and 500 ms but not 20, 38, 39, 71, 1000 or 1001.
  const RateCase refused[] = {
      {44100, 40},  {0, 40},       {16000, 0},    {16000, -40},        {8000, 40},
      {8000, 41},   {16000, 20},   {16000, 38},   {16000, 39},         {16000, 125},
      {48000, 125}, {16000, 1000}, {16000, 1001}, {48000, 2147483647}, {16000, 71}};
  for (const RateCase &c : refused) {
    EXPECT_EQ(makeEngine(folder.path().c_str(), c.rate, c.ms), nullptr)
        << c.rate << " Hz " << c.ms << " ms";
  }
  const std::string path = folder.path();
  // Two channels are refused although the rate and length are supported.
  zqAudioInitParams stereo = {16000, 2, 40, path.c_str()};
  EXPECT_EQ(zqAudio_Init(&stereo), nullptr);
  EXPECT_EQ(zqAudio_Init(nullptr), nullptr);
  // The same folder gives an engine under a supported configuration, so each refusal above came
  // from the parameters, not from the model.
  EXPECT_NE(makeEngine(folder.path().c_str(), 16000, 40), nullptr);
}

TEST(ExportedApiTest, NullArgumentsGiveInvalidArgumentAndWriteNothing) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel(std::vector<float>(8, 0.0f)),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  std::vector<int16_t> frame(640, 0);
  const int16_t *channels[1] = {frame.data()};
  const int16_t *null_channels[1] = {nullptr};
  zqAudioResult result;
  // The 0x7f fill is a pattern the memcmp below can tell apart from anything a failing call might
  // write.
  std::memset(&result, 0x7f, sizeof result);
  const zqAudioResult untouched = result;
  EXPECT_EQ(zqAudio_Process(nullptr, 0, channels, &result), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudio_Process(engine.get(), 0, nullptr, &result), ZQ_AUDIO_INVALID_ARGUMENT);
  // A channel array whose only pointer is null is refused like a null array.
  EXPECT_EQ(zqAudio_Process(engine.get(), 0, null_channels, &result), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudio_Process(engine.get(), 0, channels, nullptr), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(0, std::memcmp(&result, &untouched, sizeof result));

  zqAudioParams params;
  EXPECT_EQ(zqAudio_GetParams(nullptr, &params), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudio_GetParams(engine.get(), nullptr), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudio_SetParams(nullptr, &params), ZQ_AUDIO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudio_SetParams(engine.get(), nullptr), ZQ_AUDIO_INVALID_ARGUMENT);
  // Releasing null reports an error instead of doing nothing.
  EXPECT_EQ(zqAudio_Release(nullptr), ZQ_AUDIO_INVALID_ARGUMENT);

  // A negative frame index is accepted, and a silent frame gives no event.
  EXPECT_EQ(zqAudio_Process(engine.get(), -5, channels, &result), ZQ_AUDIO_SUCCESS);
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.isEvent, 0);
}

TEST(ExportedApiTest, ThresholdsRoundTripAndDefault) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::test::constantScoresModel(std::vector<float>(8, 0.0f)),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  zqAudioParams params;
  ASSERT_EQ(zqAudio_GetParams(engine.get(), &params), ZQ_AUDIO_SUCCESS);
  for (float t : params.thresholds) EXPECT_EQ(t, 0.99f);
  zqAudioParams odd;
  // Arbitrary bit patterns, copied in with memcpy so that no float conversion alters them.
  const uint32_t patterns[7] = {0x7fc00001u, 0xffffffffu, 0x80000000u, 0x3f800000u,
                                0xbf800000u, 0x7f800000u, 0x00000001u};
  std::memcpy(odd.thresholds, patterns, sizeof patterns);
  ASSERT_EQ(zqAudio_SetParams(engine.get(), &odd), ZQ_AUDIO_SUCCESS);
  zqAudioParams back;
  ASSERT_EQ(zqAudio_GetParams(engine.get(), &back), ZQ_AUDIO_SUCCESS);
  // Comparing bytes rather than floats checks every bit, including bits that == would not
  // distinguish; the engine must hand back exactly what it was given.
  EXPECT_EQ(0, std::memcmp(&odd, &back, sizeof odd));
}

TEST(ExportedApiTest, VersionString) {
  ASSERT_NE(zqAudio_GetVersionInfo(), nullptr);
  EXPECT_STREQ(zqAudio_GetVersionInfo(), "20221005");
  // The same pointer on each call: the string is not built anew.
  EXPECT_EQ(zqAudio_GetVersionInfo(), zqAudio_GetVersionInfo());
}

// Every kind of broken container or unusable network makes zqAudio_Init
// return null.
struct BrokenCase {
  const char *name;
  // Writes the folder contents for one case; NoFile writes nothing.
  void (*make)(const std::string &folder);
};

void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.name; }

std::string goodModel() { return zq::test::constantScoresModel(std::vector<float>(8, 0.0f)); }

// Bytes from a fixed formula, so every run tests the same content.
std::string garbage(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

void makeValid(const std::string &folder) {
  zq::test::writeModelContainer(folder, goodModel(), zq::test::denseSpecJson());
}

class BrokenModelTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModelTest, InitReturnsNull) {
  TempFolder folder;
  GetParam().make(folder.path());
  EXPECT_EQ(makeEngine(folder.path().c_str()), nullptr);
}

// Each case breaks one layer: the file itself, the container and its two streams, the spec JSON,
// the flatbuffer, or tensors the analysis cannot feed or read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModelTest,
    ::testing::Values(
        BrokenCase{"NoFile", [](const std::string &) {}},
        BrokenCase{"EmptyFile", [](const std::string &f) { zq::test::writeFile(f + "/zq_audio.bin", ""); }},
        BrokenCase{"Garbage", [](const std::string &f) { zq::test::writeFile(f + "/zq_audio.bin", garbage(5000)); }},
        BrokenCase{"FolderInsteadOfFile",
                   [](const std::string &f) { boost::filesystem::create_directory(f + "/zq_audio.bin"); }},
        BrokenCase{"TruncatedContainer",
                   [](const std::string &f) {
                     // Half of the bytes of a valid container.
                     makeValid(f);
                     const std::string bytes = zq::test::readFile(f + "/zq_audio.bin");
                     zq::test::writeFile(f + "/zq_audio.bin", bytes.substr(0, bytes.size() / 2));
                   }},
        BrokenCase{"NoModelStream",
                   [](const std::string &f) {
                     // A container holding only the spec stream.
                     zq::writeContainer(f + "/zq_audio.bin", {{"tflite_spec", zq::test::denseSpecJson()}});
                   }},
        BrokenCase{"NoSpecStream",
                   [](const std::string &f) { zq::writeContainer(f + "/zq_audio.bin", {{"tflite", goodModel()}}); }},
        BrokenCase{"SpecNotJson",
                   [](const std::string &f) { zq::test::writeModelContainer(f, goodModel(), "{\"inputs\": [\"input\""); }},
        BrokenCase{"SpecWithoutOutputs",
                   [](const std::string &f) { zq::test::writeModelContainer(f, goodModel(), "{\"inputs\":[\"input\"]}"); }},
        BrokenCase{"UnknownInputName",
                   [](const std::string &f) {
                     zq::test::writeModelContainer(f, goodModel(), zq::test::specJson({"nope"}, {"dense"}));
                   }},
        BrokenCase{"UnknownOutputName",
                   [](const std::string &f) {
                     zq::test::writeModelContainer(f, goodModel(), zq::test::specJson({"input"}, {"nope"}));
                   }},
        BrokenCase{"ModelNotAFlatbuffer",
                   [](const std::string &f) { zq::test::writeModelContainer(f, garbage(3000), zq::test::denseSpecJson()); }},
        BrokenCase{"WrongFileIdentifier",
                   [](const std::string &f) {
                     zq::tflite_writer::DenseNetworkSpec spec;
                     zq::tflite_writer::WriteOptions options;
                     // A well-formed network written with a different flatbuffer file identifier.
                     options.fileIdentifier = "XXXX";
                     zq::test::writeModelContainer(f, zq::tflite_writer::writeDenseNetwork(spec, options),
                                                   zq::test::denseSpecJson());
                   }},
        BrokenCase{"TruncatedModel",
                   [](const std::string &f) {
                     // A third of the bytes of a valid model.
                     const std::string model = goodModel();
                     zq::test::writeModelContainer(f, model.substr(0, model.size() / 3), zq::test::denseSpecJson());
                   }},
        // Networks the analysis cannot feed or read.
        BrokenCase{"InputTooSmallForTheFeatures",
                   [](const std::string &f) {
                     zq::tflite_writer::DenseNetworkSpec spec;
                     // 95 rows, one short of the 96 feature blocks the analysis writes.
                     spec.inputShape = {1, 95, 48, 1};
                     zq::test::writeModelContainer(f, zq::tflite_writer::writeDenseNetwork(spec),
                                                   zq::test::denseSpecJson());
                   }},
        BrokenCase{"IntegerInputAndOutput",
                   [](const std::string &f) {
                     using namespace zq::tflite_writer;
                     ModelWriter writer;
                     // The shapes fit, 96*48 = 4608, but the input and the output are INT32.
                     const int in = writer.addTensor("input", ElementType::INT32, {1, 96, 48, 1});
                     const int shape = writer.addConstantInt32Tensor("shape", {2}, {1, 4608});
                     const int out = writer.addTensor("dense", ElementType::INT32, {1, 4608});
                     writer.addReshape(in, shape, out, {1, 4608});
                     writer.setInputs({in});
                     writer.setOutputs({out});
                     zq::test::writeModelContainer(f, writer.finish(), zq::test::denseSpecJson());
                   }},
        BrokenCase{"IntegerFirstOutput",
                   [](const std::string &f) {
                     using namespace zq::tflite_writer;
                     ModelWriter writer;
                     const int in = writer.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
                     const int shape = writer.addConstantInt32Tensor("shape", {2}, {1, 4608});
                     const int flat = writer.addTensor("flat", ElementType::FLOAT32, {1, 4608});
                     writer.addReshape(in, shape, flat, {1, 4608});
                     // A float output exists but is listed second, after this INT32 one; init
                     // refuses anyway.
                     const int ints = writer.addTensor("ints", ElementType::INT32, {1, 8});
                     const int ishape = writer.addConstantInt32Tensor("ishape", {2}, {1, 8});
                     const int icount = writer.addConstantInt32Tensor("icount", {1, 8}, {0, 1, 2, 3, 4, 5, 6, 7});
                     writer.addReshape(icount, ishape, ints, {1, 8});
                     writer.setInputs({in});
                     writer.setOutputs({ints, flat});
                     // The spec names both outputs, so the refusal does not come from an unknown
                     // name.
                     zq::test::writeModelContainer(f, writer.finish(), zq::test::specJson({"input"}, {"ints", "flat"}));
                   }}),
    [](const ::testing::TestParamInfo<BrokenCase> &info) { return info.param.name; });

// A network that loads but fails at every run: the analysis frame reports
// ZQ_AUDIO_FAILURE and no class, never the scores of an earlier run, and the
// engine keeps working.
TEST(FailedRunTest, EveryFailedAnalysisIsAFailureWithoutAClass) {
  TempFolder folder;
  zq::test::writeModelContainer(folder.path(),
                                zq::testing_util::failingRunNetwork({0, 0, 12, 0, 0, 0, 0, 0}),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder.path().c_str());
  ASSERT_NE(engine, nullptr);
  for (int analysis = 0; analysis < 2; ++analysis) {
    zqAudioResult result;
    for (int f = 0; f < 25; ++f) {
      const std::vector<int16_t> frame = zq::test::noiseFrame(640, f == 0 ? 3000 : 200, 100 * analysis + f);
      const int16_t *channels[1] = {frame.data()};
      const int32_t code = zqAudio_Process(engine.get(), f, channels, &result);
      // Frames 0 to 23 of each analysis still succeed; only the frame that runs the network fails.
      EXPECT_EQ(code, f == 24 ? ZQ_AUDIO_FAILURE : ZQ_AUDIO_SUCCESS) << "frame " << f;
    }
    EXPECT_EQ(result.classIndex, 0);
    EXPECT_NE(result.eventType, ZQ_AUDIO_EVENT_CLASSIFIED);
    EXPECT_EQ(result.level, 0);
    EXPECT_EQ(result.confidence, 0.0f);
  }
}

#if !defined(_WIN32)
// A FIFO in place of the model file would block the open until a writer
// came; it is refused at once.
TEST(BrokenModelFileTest, FifoInsteadOfTheFileIsRefusedWithoutWaiting) {
  TempFolder folder;
  const std::string path = folder.path() + "/zq_audio.bin";
  // ASSERT stops the test if the FIFO cannot be made, instead of testing a missing file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(makeEngine(folder.path().c_str()), nullptr);
}
#endif

// Path rules for the model folder on POSIX: the folder is used as given.
struct FolderCase {
  const char *name;
  std::string (*folderFor)(const std::string &root);  // root holds sub/zq_audio.bin
  // Whether init should find zq_audio.bin in the folder that folderFor builds.
  bool found;
};

void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

class ModelFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ModelFolderTest, FolderIsJoinedWithTheFileName) {
  TempFolder root;
  boost::filesystem::create_directories(root.file("sub"));
  // other stays empty; it exists so that ParentReference resolves other/.. through a real
  // directory.
  boost::filesystem::create_directories(root.file("other"));
  makeValid(root.file("sub"));
  const std::string folder = GetParam().folderFor(root.path());
  Engine engine = makeEngine(folder.c_str());
  EXPECT_EQ(engine != nullptr, GetParam().found) << folder;
}

// Extra slashes and .. are accepted; the folder is not searched below (ParentOfTheFolder) and is
// not taken as the file itself (TheFileItself).
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFolderTest,
    ::testing::Values(
        FolderCase{"Plain", [](const std::string &r) { return r + "/sub"; }, true},
        FolderCase{"TrailingSlash", [](const std::string &r) { return r + "/sub/"; }, true},
        FolderCase{"DoubledSlashes", [](const std::string &r) { return r + "//sub//"; }, true},
        FolderCase{"ParentReference", [](const std::string &r) { return r + "/other/../sub"; },
                   true},
        FolderCase{"WrongFolder", [](const std::string &r) { return r + "/other"; }, false},
        FolderCase{"ParentOfTheFolder", [](const std::string &r) { return r; }, false},
        FolderCase{"TheFileItself", [](const std::string &r) { return r + "/sub/zq_audio.bin"; },
                   false},
        FolderCase{"Missing", [](const std::string &r) { return r + "/missing"; }, false}),
    [](const ::testing::TestParamInfo<FolderCase> &info) { return info.param.name; });

// An empty folder names the current directory.
TEST(ModelFolderTest, EmptyFolderIsTheCurrentDirectory) {
  TempFolder folder;
  makeValid(folder.path());
  const boost::filesystem::path previous = boost::filesystem::current_path();
  // An empty string must now find the container in the working directory.
  boost::filesystem::current_path(folder.path());
  Engine found = makeEngine("");
  // The previous directory is restored at once, before the checks and before the temporary folders
  // are removed at scope exit.
  boost::filesystem::current_path(previous);
  EXPECT_NE(found, nullptr);
  TempFolder empty;
  // A working directory without a container: the same call now finds nothing.
  boost::filesystem::current_path(empty.path());
  Engine missing = makeEngine("");
  boost::filesystem::current_path(previous);
  EXPECT_EQ(missing, nullptr);
}

// The container is read once, at initialisation: the engine keeps working
// after the file is gone.
TEST(ModelFolderTest, ContainerIsNotNeededAfterInit) {
  // Held by pointer so that reset removes the folder in the middle of the test.
  auto folder = std::make_unique<TempFolder>();
  zq::test::writeModelContainer(folder->path(),
                                zq::test::constantScoresModel({0, 0, 0, 0, 0, 15, 0, 0}),
                                zq::test::denseSpecJson());
  Engine engine = makeEngine(folder->path().c_str());
  ASSERT_NE(engine, nullptr);
  folder.reset();
  // Score 15 on class 5 still comes out after the folder is gone.
  EXPECT_EQ(runOneAnalysis(engine.get(), 640).classIndex, 5);
}

}  // namespace
