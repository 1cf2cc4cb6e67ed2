// The engine itself, through its C API, with each bundled model (the street
// model in share/ beside the library, the home model in share/home/) at the
// thresholds its container recommends: no case of the silence table may end
// in a class, also not the analysis that quiet frames complete after the
// input ended, as every host ends a stream.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine_run.h"
#include "silence_cases.h"

namespace {

using zq_silence::Analysis;
using zq_silence::ClassReport;
using zq_silence::SilenceCase;

// The bundled models: a name for the test, and the folder (null: the default).
struct BundledModel {
  const char *name;
  const char *folder;
};
const BundledModel kModels[] = {{"street", nullptr}, {"home", ZQ_BUILD_DIR "/share/home"}};

class EngineSilence : public ::testing::TestWithParam<std::tuple<int, size_t>> {};

TEST_P(EngineSilence, NoClassAnywhereIncludingTheEndOfInput) {
  const BundledModel &model = kModels[std::get<0>(GetParam())];
  const SilenceCase &c = zq_silence::silenceCases()[std::get<1>(GetParam())];
  std::vector<int16_t> samples;
  std::string why;
  if (!zq_silence::caseSamples(c, zq_silence::kRate, &samples, &why)) GTEST_SKIP() << why;
  std::vector<Analysis> analyses;
  ASSERT_TRUE(zq_silence::engineAnalyses(samples, -1.0f, &analyses, &why, model.folder)) << why;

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
      << model.name << " model, " << c.name << ": " << analyses.size()
      << " analyses, classes reported where the case allows none";
  if (c.sound != zq_silence::Sound::kNone) {
    // Every sound in the table is loud enough to reach the network.
    EXPECT_FALSE(analyses.empty()) << c.name << " never started a countdown: the case tests nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineSilence,
                         ::testing::Combine(::testing::Range(0, 2),
                                            ::testing::Range<size_t>(0, zq_silence::silenceCases().size())),
                         [](const ::testing::TestParamInfo<std::tuple<int, size_t>> &info) {
                           return std::string(kModels[std::get<0>(info.param)].name) + "_" +
                                  zq_silence::silenceCases()[std::get<1>(info.param)].name;
                         });

}  // namespace
