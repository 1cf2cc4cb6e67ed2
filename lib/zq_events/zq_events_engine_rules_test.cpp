// The engine rules libzq_events.so hands to hosts agree with the engine's
// own code, and refuse what they cannot measure.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zq_analysis_window.h"
#include "zq_events.h"
#include "zq_level_meter.h"

namespace {

// Compares with EXPECT_EQ, not a tolerance, so the C function must give exactly the engine's
// value; full scale uses the one sample value whose magnitude is 32768. A null pointer or a count
// below 1 gives 0.
TEST(ZqEventsEngineRules, FrameRmsIsTheLevelMetersValue) {
  struct Case {
    const char *name;
    std::vector<int16_t> samples;
  };
  std::vector<int16_t> ramp(640);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 97 % 65536 - 32768);
  const Case cases[] = {
      {"silence", std::vector<int16_t>(640, 0)},
      {"full scale", std::vector<int16_t>(640, std::numeric_limits<int16_t>::min())},
      {"one sample", {-3}},
      {"ramp", ramp},
      {"odd length", std::vector<int16_t>(1001, 12345)},
  };
  for (const Case &c : cases) {
    const int32_t n = static_cast<int32_t>(c.samples.size());
    EXPECT_EQ(zqEvents_FrameRms(c.samples.data(), n), zq::frameRms(c.samples.data(), n)) << c.name;
  }
  const int16_t one = 5;
  EXPECT_EQ(zqEvents_FrameRms(nullptr, 640), 0.0f);
  EXPECT_EQ(zqEvents_FrameRms(&one, 0), 0.0f);
  EXPECT_EQ(zqEvents_FrameRms(&one, -1), 0.0f);
}

// Sweeps every frame length from -5 to 1001 ms at these rates, 0 and negative ones included, and
// requires the C answer to match the engine's each time; across the sweep exactly 13 combinations
// are supported, 16000 Hz at 40 ms among them and 8000 Hz at 40 ms not.
TEST(ZqEventsEngineRules, SupportedConfigurationsAreTheEngines) {
  int supported = 0;
  for (int32_t rate : {0, 8000, 11025, 16000, 22050, 32000, 44100, 48000, -16000}) {
    for (int32_t ms = -5; ms <= 1001; ++ms) {
      const bool engine = zq::isSupportedFrameConfiguration(rate, ms);
      EXPECT_EQ(zqEvents_IsSupportedConfiguration(rate, ms), engine ? 1 : 0) << rate << " Hz, " << ms << " ms";
      supported += engine;
    }
  }
  EXPECT_EQ(supported, 13);  // the documented table: 6 + 5 + 2 lengths
  EXPECT_EQ(zqEvents_IsSupportedConfiguration(16000, 40), 1);
  EXPECT_EQ(zqEvents_IsSupportedConfiguration(8000, 40), 0);
}

}  // namespace
