// The engine itself, through its C API, with the bundled model (share/
// beside the library) at the thresholds its container recommends: no case of
// the silence table may end in a class, also not the analysis that quiet
// frames complete after the input ended, as every host ends a stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_run.h"
#include "silence_cases.h"

namespace {

using zq_silence::Analysis;
using zq_silence::ClassReport;
using zq_silence::SilenceCase;

class EngineSilence : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineSilence, NoClassAnywhereIncludingTheEndOfInput) {
  const SilenceCase &c = zq_silence::silenceCases()[GetParam()];
  std::vector<int16_t> samples;
  std::string why;
  if (!zq_silence::caseSamples(c, zq_silence::kRate, &samples, &why)) GTEST_SKIP() << why;
  std::vector<Analysis> analyses;
  ASSERT_TRUE(zq_silence::engineAnalyses(samples, -1.0f, &analyses, &why)) << why;

  std::vector<ClassReport> classes;
  for (const Analysis &a : analyses) {
    if (a.classIndex == 0) continue;
    ClassReport r;
    r.seconds = zq_silence::analysedSecondStart(a.frame);
    r.label = a.label;
    r.confidence = a.confidence;
    r.endOfInput = a.padding;
    classes.push_back(r);
  }
  EXPECT_EQ(zq_silence::unexpectedClasses(c, classes), "")
      << c.name << ": " << analyses.size() << " analyses, classes reported where the case allows none";
  if (c.sound != zq_silence::Sound::kNone) {
    // Every sound in the table is loud enough to reach the network.
    EXPECT_FALSE(analyses.empty()) << c.name << " never started a countdown: the case tests nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineSilence, ::testing::Range<size_t>(0, zq_silence::silenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(zq_silence::silenceCases()[info.param].name);
                         });

}  // namespace
