// The engine itself, through its C API, with the bundled model (share/
// beside the library) at the thresholds its container recommends: no case of
// the silence table may end in a class, also not the analysis that quiet
// frames complete after the input ended, as every host ends a stream.
#include <gtest/gtest.h>
#include <zq_audio_analytics.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "silence_cases.h"
#include "zq_events.h"

namespace {

using zq_silence::ClassReport;
using zq_silence::SilenceCase;

constexpr int kRate = 16000;
constexpr int kFrameMs = 40;
// Quiet frames after the input: enough to finish any countdown, the rule of
// zq-detect, the element and the Python Stream.
constexpr int kPaddingFrames = 24;

class EngineSilence : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineSilence, NoClassAnywhereIncludingTheEndOfInput) {
  const SilenceCase &c = zq_silence::silenceCases()[GetParam()];
  std::vector<int16_t> samples;
  std::string why;
  if (!zq_silence::caseSamples(c, kRate, &samples, &why)) GTEST_SKIP() << why;

  char error[512] = "";
  zqEventsLabels labels;
  ASSERT_NE(zqEvents_ReadLabels(nullptr, &labels, error, sizeof error), ZQ_EVENTS_ERROR) << error;
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = kRate;
  init.channels = 1;
  init.frameLengthMs = kFrameMs;
  zqAudioEngine *engine = zqAudio_Init(&init);
  ASSERT_NE(engine, nullptr) << "the bundled model (share/zq_audio.bin) could not be loaded";
  zqAudioParams params;
  ASSERT_EQ(zqAudio_GetParams(engine, &params), ZQ_AUDIO_SUCCESS);
  // The thresholds zq-detect applies when the user gives none.
  ASSERT_NE(zqEvents_ReadRecommendedThresholds(nullptr, params.thresholds, error, sizeof error), ZQ_EVENTS_ERROR)
      << error;
  ASSERT_EQ(zqAudio_SetParams(engine, &params), ZQ_AUDIO_SUCCESS);

  const size_t n = static_cast<size_t>(kRate / 1000 * kFrameMs);
  std::vector<int16_t> frame(n);
  const zqAudioFrame channels[1] = {frame.data()};
  std::vector<ClassReport> classes;
  int analyses = 0;
  int64_t index = 0;
  // Runs the frame held; true when it carried an analysis.
  auto run = [&](bool padding) {
    zqAudioResult r;
    EXPECT_EQ(zqAudio_Process(engine, static_cast<int32_t>(index), channels, &r), ZQ_AUDIO_SUCCESS);
    if (r.level > 0) ++analyses;
    if (r.isEvent && r.eventType == ZQ_AUDIO_EVENT_CLASSIFIED) {
      ClassReport report;
      report.seconds = static_cast<double>(index - (kFrameRingSize - 1)) * kFrameMs / 1000.0;
      report.label = labels.names[r.classIndex];
      report.confidence = r.confidence;
      report.endOfInput = padding;
      classes.push_back(report);
    }
    ++index;
    return r.level > 0;
  };
  for (size_t at = 0; at < samples.size(); at += n) {
    // A last, partial frame is completed with zeros.
    std::fill(frame.begin(), frame.end(), int16_t{0});
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + n)), frame.begin());
    run(false);
  }
  std::fill(frame.begin(), frame.end(), int16_t{0});
  for (int k = 0; k < kPaddingFrames && !run(true); ++k) {
  }
  zqAudio_Release(engine);

  EXPECT_EQ(zq_silence::unexpectedClasses(c, classes), "")
      << c.name << ": " << analyses << " analyses, classes reported where the case allows none";
  if (c.sound != zq_silence::Sound::kNone) {
    // Every sound in the table is loud enough to reach the network.
    EXPECT_GT(analyses, 0) << c.name << " never started a countdown: the case tests nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineSilence, ::testing::Range<size_t>(0, zq_silence::silenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(zq_silence::silenceCases()[info.param].name);
                         });

}  // namespace
