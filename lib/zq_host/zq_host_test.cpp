/*
 * Tests the host helpers. A table of decimal inputs is checked against the range 0 to 3600 for
 * either the value or the start of the refusal. Other tests cover whole numbers, which engine
 * frame configurations are supported, and the default model folder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zq_host.h"

namespace zq_detect {
namespace {

// One rule for every number of the options, whatever the locale.
struct NumberCase {
  std::string text;
  double value;         // when accepted
  // This is a prefix of the expected reason, so "out of range" matches the full message that
  // quotes the range.
  const char *problem;  // "" when accepted
};

class NumberText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, ReadsOrSaysWhy) {
  // -1 lies outside 0 to 3600, so any write to the value during a refusal is visible afterwards.
  double value = -1;
  const std::string problem = parseDecimal(GetParam().text, 0.0, 3600.0, &value);
  if (*GetParam().problem == '\0') {
    EXPECT_EQ(problem, "");
    EXPECT_DOUBLE_EQ(value, GetParam().value);
  } else {
    // rfind(problem, 0) == 0 holds only when the reason starts with the expected text.
    EXPECT_EQ(problem.rfind(GetParam().problem, 0), 0u) << problem;
    EXPECT_EQ(value, -1) << "the value was changed on a refusal";
  }
}

// "1e9" is a finite number but lies above 3600, so it is refused by range rather than by form.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberText,
    ::testing::Values(NumberCase{"1", 1, ""}, NumberCase{" 1", 1, ""}, NumberCase{"1 ", 1, ""},
                      NumberCase{"\t2.5 ", 2.5, ""}, NumberCase{"+1", 1, ""}, NumberCase{".5", 0.5, ""},
                      NumberCase{"5e-1", 0.5, ""}, NumberCase{"0", 0, ""}, NumberCase{"3600", 3600, ""},
                      NumberCase{"1e309", 0, "out of range"}, NumberCase{"1e-400", 0, "out of range"},
                      NumberCase{"nan", 0, "not a finite number"}, NumberCase{"inf", 0, "not a finite number"},
                      NumberCase{"0,5", 0, "not a number"}, NumberCase{"0x10", 0, "not a number"},
                      NumberCase{"", 0, "not a number"}, NumberCase{"  ", 0, "not a number"},
                      NumberCase{"+-1", 0, "not a number"}, NumberCase{"1 2", 0, "not a number"},
                      NumberCase{"-1", 0, "not between 0 and 3600"}, NumberCase{"1e9", 0, "not between 0 and 3600"}));

TEST(NumberText, WholeNumbers) {
  long long value = 0;
  EXPECT_EQ(parseWholeNumber(" 16000 ", 1, 1000000, &value), "");
  EXPECT_EQ(value, 16000);
  EXPECT_EQ(parseWholeNumber("40.5", 1, 1000, &value), "not a whole number");
  // "4e1" equals 40 as a decimal, yet it is refused as a whole number because of its exponent.
  EXPECT_EQ(parseWholeNumber("4e1", 1, 1000, &value), "not a whole number");
  EXPECT_EQ(parseWholeNumber("40ms", 1, 1000, &value), "not a number");
  EXPECT_EQ(parseWholeNumber("0", 1, 1000, &value), "not between 1 and 1000");
  // Twenty nines exceed the range of long long, so the reason starts with "out of range".
  EXPECT_EQ(parseWholeNumber("99999999999999999999", 1, 1000, &value).rfind("out of range", 0), 0u);
  EXPECT_EQ(parseWholeNumber("1e309", 1, 1000, &value).rfind("out of range", 0), 0u);
  // The value is still the 16000 from the first call, which proves that none of the refusals wrote
  // to it.
  EXPECT_EQ(value, 16000);
}

TEST(EngineConfig, SupportedConfigurations) {
  EXPECT_TRUE(isSupportedConfiguration(16000, 40));
  EXPECT_TRUE(isSupportedConfiguration(48000, 50));
  EXPECT_FALSE(isSupportedConfiguration(16000, 30));
  EXPECT_FALSE(isSupportedConfiguration(8000, 40));
  EXPECT_FALSE(isSupportedConfiguration(44100, 40));
  EXPECT_FALSE(isSupportedConfiguration(-16000, -40));
}

// A given folder is used as it is; otherwise the engine's "../share".
TEST(EngineConfig, ModelFolder) {
  EXPECT_EQ(engineModelFolder(std::string("/models/home")), "/models/home");
  const std::string folder = engineModelFolder(std::nullopt);
  // The last eight characters are compared, so the default folder must end in "../share".
  EXPECT_EQ(folder.substr(folder.size() - 8), "../share") << folder;
}

}  // namespace
}  // namespace zq_detect
