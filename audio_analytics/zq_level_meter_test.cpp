/*
 * Tests frameRms bit for bit against the plain single-precision in-order sum, including frames
 * whose totals straddle 2^24, where the integer shortcut stops and float rounding starts, and
 * tests evenCountMedian on shuffled, reversed, constant and duplicate-heavy blocks.
 */
#include "zq_level_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace {

struct RmsCase {
  const char *name;
  std::vector<int16_t> samples;
  float expected;
};

void PrintTo(const RmsCase &c, std::ostream *os) { *os << c.name; }

std::vector<int16_t> filled(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

// Every square is a * a, so the RMS is exactly a for any n.
std::vector<int16_t> alternating(size_t n, int16_t a) {
  std::vector<int16_t> samples(n);
  for (size_t i = 0; i < n; ++i) samples[i] = (i % 2 == 0) ? a : static_cast<int16_t>(-a);
  return samples;
}

// One loud sample then sixteen ones, and the reverse: in single precision the
// ones vanish against 4096^2 = 2^24 when they come last.
std::vector<int16_t> loudFirst() {
  std::vector<int16_t> samples(17, 1);
  samples[0] = 4096;
  return samples;
}
std::vector<int16_t> loudLast() {
  std::vector<int16_t> samples(17, 1);
  samples[16] = 4096;
  return samples;
}

class FrameRmsTest : public ::testing::TestWithParam<RmsCase> {};

TEST_P(FrameRmsTest, MatchesSinglePrecisionSumInOrder) {
  const RmsCase &c = GetParam();
  EXPECT_EQ(zq::frameRms(c.samples.data(), static_cast<int32_t>(c.samples.size())), c.expected);
}

// AllMinimum sums 640 squares of 2^30, that is 5 * 2^37, exactly in float, so the mean is 2^30 and
// the RMS 32768; in LoudFirst each 1 added after 2^24 rounds away, leaving 16777216, while in
// LoudLast the sixteen ones make 16 before 2^24 is added, giving 16777232.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRmsTest,
    ::testing::Values(RmsCase{"Zeros", filled(640, 0), 0.0f},
                      RmsCase{"AllMinimum", filled(640, -32768), 32768.0f},
                      RmsCase{"AllMaximum", filled(640, 32767), 32767.0f},
                      RmsCase{"AlternatingThousand", alternating(640, 1000), 1000.0f},
                      RmsCase{"SingleSample", filled(1, -3), 3.0f},
                      RmsCase{"LoudFirstLosesTheOnes", loudFirst(), std::sqrt(16777216.0f / 17.0f)},
                      RmsCase{"LoudLastKeepsTheOnes", loudLast(), std::sqrt(16777232.0f / 17.0f)}),
    [](const ::testing::TestParamInfo<RmsCase> &info) { return info.param.name; });

TEST(FrameRmsTest, SampleOrderMatters) {
  const std::vector<int16_t> a = loudFirst();
  const std::vector<int16_t> b = loudLast();
  EXPECT_NE(zq::frameRms(a.data(), 17), zq::frameRms(b.data(), 17));
}

// The plain definition: each square as float, added in sample order.
float inOrderFloatRms(const std::vector<int16_t> &samples) {
  float sum = 0.0f;
  for (int16_t s : samples) sum += static_cast<float>(int32_t(s) * int32_t(s));
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

// Frames whose sums of squares lie on both sides of 2^24, where the float sum
// starts to round, in frame sizes of every supported configuration.
TEST(FrameRmsTest, BitIdenticalToTheInOrderFloatSumAroundTheRoundingLimit) {
  // A fixed seed keeps the 2700 trials the same on every run.
  std::mt19937 random(7);
  for (size_t n : {1u, 3u, 17u, 640u, 800u, 1280u, 1920u, 2400u, 8000u}) {
    for (int trial = 0; trial < 300; ++trial) {
      // An amplitude that puts the expected total near 2^24, varied by +-50%.
      const double amplitude = std::sqrt(16777216.0 / n) * (0.5 + (trial % 100) / 100.0);
      std::normal_distribution<double> normal(0.0, amplitude);
      std::vector<int16_t> samples(n);
      // Clamped to the int16 range before the cast, as a normal draw can land outside it.
      for (int16_t &s : samples) s = static_cast<int16_t>(std::clamp(normal(random), -32768.0, 32767.0));
      ASSERT_EQ(zq::frameRms(samples.data(), static_cast<int32_t>(n)), inOrderFloatRms(samples))
          << "n " << n << " trial " << trial;
    }
  }
  // Totals exactly at the limit and one past it.
  const std::vector<int16_t> at_limit = {4096};
  // 4096^2 = 2^24 is the largest total the shortcut takes, and here the RMS is exact.
  EXPECT_EQ(zq::frameRms(at_limit.data(), 1), 4096.0f);
  const std::vector<int16_t> past_limit = {4096, 1};
  // The total 2^24 + 1 goes down the float path, where the 1 rounds away.
  EXPECT_EQ(zq::frameRms(past_limit.data(), 2), inOrderFloatRms(past_limit));
}

TEST(EvenCountMedianTest, MeanOfTheTwoMiddleValuesInAnyOrder) {
  std::vector<float> values(1500);
  // Values 1 to 1500, whose two middle values are 750 and 751.
  std::iota(values.begin(), values.end(), 1.0f);
  std::mt19937 random(12345);
  for (int round = 0; round < 5; ++round) {
    std::vector<float> shuffled = values;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    EXPECT_EQ(zq::evenCountMedian(shuffled.data(), shuffled.size()), 750.5f);
  }
  std::vector<float> descending(values.rbegin(), values.rend());
  EXPECT_EQ(zq::evenCountMedian(descending.data(), descending.size()), 750.5f);
}

TEST(EvenCountMedianTest, IdenticalAndTinyBlocks) {
  std::vector<float> same(1500, 123.25f);
  EXPECT_EQ(zq::evenCountMedian(same.data(), same.size()), 123.25f);
  float two[] = {9.0f, 1.0f};
  // The smallest even count: the mean of 9 and 1.
  EXPECT_EQ(zq::evenCountMedian(two, 2), 5.0f);
  // Duplicates around the middle.
  std::vector<float> dup = {5, 1, 5, 9, 5, 0};
  EXPECT_EQ(zq::evenCountMedian(dup.data(), dup.size()), 5.0f);
}

}  // namespace
