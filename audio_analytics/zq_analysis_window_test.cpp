#include "zq_analysis_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <set>
#include <utility>

#include "zq_pffft_wrapper.h"

namespace {

struct WindowCase {
  int32_t sampleRate;
  int32_t frameLengthMs;
  int32_t framesPerSecond;
  int32_t windowLength;
  int32_t hop;
  int32_t blockCount;
};

void PrintTo(const WindowCase &c, std::ostream *os) {
  *os << c.sampleRate << " Hz, " << c.frameLengthMs << " ms";
}

class AnalysisWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(AnalysisWindowTest, FollowsTheIntegerArithmetic) {
  const WindowCase &c = GetParam();
  const zq::AnalysisWindow w =
      zq::analysisWindow(c.sampleRate, zq::frameSizeFor(c.sampleRate, c.frameLengthMs));
  EXPECT_EQ(w.framesPerSecond, c.framesPerSecond);
  EXPECT_EQ(w.windowLength, c.windowLength);
  EXPECT_EQ(w.hop, c.hop);
  EXPECT_EQ(w.blockCount, c.blockCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalysisWindowTest,
    ::testing::Values(
        // The 96th block starts at 95 * 161 = 15295; 15295 + 640 <= 16000.
        WindowCase{16000, 40, 25, 16000, 161, 96}, WindowCase{16000, 50, 20, 16000, 159, 96},
        WindowCase{48000, 40, 25, 48000, 485, 96}, WindowCase{32000, 125, 8, 32000, 294, 96},
        // 8000 Hz has no 1 / 9600 term: 40 ms gives one block too many.
        WindowCase{8000, 40, 25, 8000, 80, 97}, WindowCase{8000, 41, 24, 7872, 79, 96},
        // A one-second frame is its own window: one block.
        WindowCase{16000, 1000, 1, 16000, 1, 1},
        // K > 25: the window would need more frames than are held.
        WindowCase{16000, 20, 50, 16000, 164, 96}));

TEST(AnalysisWindowTest, FrameSizeRefusesEmptyAndOverlongFrames) {
  EXPECT_EQ(zq::frameSizeFor(16000, 40), 640);
  EXPECT_EQ(zq::frameSizeFor(48000, 1000), 48000);
  EXPECT_EQ(zq::frameSizeFor(16000, 0), 0);
  EXPECT_EQ(zq::frameSizeFor(16000, -40), 0);
  EXPECT_EQ(zq::frameSizeFor(16000, 1001), 0);
  // Would overflow 32 bits if multiplied out.
  EXPECT_EQ(zq::frameSizeFor(48000, INT_MAX), 0);
}

// The whole supported set: every rate and every frame length that analyses
// correctly, and nothing else.
TEST(AnalysisWindowTest, SupportedSetIsExactlyTheAnalysableConfigurations) {
  const std::set<std::pair<int32_t, int32_t>> expected = {
      {16000, 40},  {16000, 50}, {16000, 100}, {16000, 200}, {16000, 250},
      {16000, 500}, {32000, 40}, {32000, 50},  {32000, 100}, {32000, 125},
      {32000, 200}, {48000, 40}, {48000, 50}};
  std::set<std::pair<int32_t, int32_t>> found;
  for (int32_t rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000}) {
    for (int32_t ms = -2; ms <= 1100; ++ms) {
      if (zq::isSupportedFrameConfiguration(rate, ms)) {
        found.insert({rate, ms});
        // Each accepted configuration really analyses: 96 blocks inside the
        // frames held, and a transformable frame size.
        const int32_t n = zq::frameSizeFor(rate, ms);
        const zq::AnalysisWindow w = zq::analysisWindow(rate, n);
        EXPECT_EQ(w.blockCount, 96);
        EXPECT_LE(w.windowLength, 25 * n);
        EXPECT_LE(int64_t{95} * w.hop + n, w.windowLength);
        EXPECT_TRUE(zq::PffftWrapper::isSupportedFftSize(n));
      }
    }
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(zq::isSupportedFrameConfiguration(16000, INT_MAX));
  EXPECT_FALSE(zq::isSupportedFrameConfiguration(16000, INT_MIN));
}

}  // namespace
