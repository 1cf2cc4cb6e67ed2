// Networks that the window analysis cannot use are refused while the engine
// is set up, with the reason; usable ones pass.
#include "zq_network_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "zq_audio_analytics_engine.h"
#include "zq_audio_test_support.h"

namespace {

using namespace zq::tflite_writer;

// One parameter per network: a builder for the model bytes, the container spec that names its
// tensors, and the exact what() text expected from init.
struct NetworkCase {
  const char *name;
  std::string (*model)();
  std::string spec;
  const char *error;  // null: the network is accepted
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const NetworkCase &c, std::ostream *os) { *os << c.name; }

// Writes a network from a DenseNetworkSpec with only the input shape and the unit count set; other
// fields keep their defaults.
std::string dense(std::vector<int32_t> input_shape, int units) {
  DenseNetworkSpec spec;
  spec.inputShape = input_shape;
  spec.units = units;
  return writeDenseNetwork(spec);
}

// A float input whose first output is a tensor of another element type.
std::string withFirstOutputOfType(ElementType type) {
  ModelWriter writer;
  const int in = writer.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
  // The 1 x 96 x 48 x 1 input is reshaped to 1 x 4608, so the first input always passes the size
  // check and only the output type varies.
  const int shape = writer.addConstantInt32Tensor("shape", {2}, {1, 4608});
  const int flat = writer.addTensor("flat", ElementType::FLOAT32, {1, 4608});
  writer.addReshape(in, shape, flat, {1, 4608});
  const int scores_shape = writer.addConstantInt32Tensor("scores_shape", {2}, {1, 8});
  // Eight elements of the chosen type, each byte set to 1, so the raw data length matches the
  // element size; the scores come from this constant, not from the input.
  const int constant =
      writer.addConstantRawTensor("constant", type, {8}, std::string(8 * elementSize(type), '\1'));
  const int scores = writer.addTensor("scores", type, {1, 8});
  writer.addReshape(constant, scores_shape, scores, {1, 8});
  writer.setInputs({in});
  // scores is listed first, so it is the output the check inspects; flat keeps the input connected
  // to an output.
  writer.setOutputs({scores, flat});
  return writer.finish();
}

class NetworkCheckTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkCheckTest, RefusesWhatTheAnalysisCannotUse) {
  const NetworkCase &c = GetParam();
  zq::test::TempFolder folder;
  zq::test::writeModelContainer(folder.path(), c.model(), c.spec);
  zq::AudioAnalyticsEngine engine;
  const std::string path = folder.path();
  const zqAudioInitParams params = {16000, 1, 40, path.c_str()};
  if (c.error == nullptr) {
    EXPECT_NO_THROW(engine.init(params));
    return;
  }
  // FAIL() only runs when init returns normally; an exception of another type escapes this catch
  // and fails the test on its own.
  try {
    engine.init(params);
    FAIL() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

const std::string kDense = zq::test::denseSpecJson();
// Tensor names in the same order as withFirstOutputOfType registers its input and its two outputs.
const std::string kScoresFirst = zq::test::specJson({"input"}, {"scores", "flat"});

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkCheckTest,
    ::testing::Values(
        NetworkCase{"EightScores",
                    [] {
                      return dense({1, 96, 48, 1}, 8);
                    },
                    kDense, nullptr},
        NetworkCase{"FlatInputOfExactSize",
                    [] {
                      // 4608 floats in a flat shape: exactly the required size, so the check is on
                      // bytes rather than on dimensions.
                      return dense({1, 4608}, 8);
                    },
                    kDense, nullptr},
        NetworkCase{"LargerInput",
                    [] {
                      // Extra rows and only three scores still pass: the check requires a minimum
                      // input size and the output type, nothing about the score count.
                      return dense({1, 100, 48, 1}, 3);
                    },
                    kDense, nullptr},
        NetworkCase{"InputOneRowShort",
                    [] {
                      // 95 x 48 x 4 = 18240 bytes, one row short of the required 18432.
                      return dense({1, 95, 48, 1}, 8);
                    },
                    kDense, "The network's first input cannot hold 96 x 48 float32 features"},
        NetworkCase{"FloatFirstOutputOfAConstant",
                    [] { return withFirstOutputOfType(ElementType::FLOAT32); }, kScoresFirst,
                    nullptr},
        NetworkCase{"Int32FirstOutput", [] { return withFirstOutputOfType(ElementType::INT32); },
                    kScoresFirst, "The network's first output is not float32"},
        // Reported as FLOAT_32 by the layouts; only the network's own type tells.
        NetworkCase{"Int8FirstOutput", [] { return withFirstOutputOfType(ElementType::INT8); },
                    kScoresFirst, "The network's first output is not float32"},
        NetworkCase{"Int64FirstOutput", [] { return withFirstOutputOfType(ElementType::INT64); },
                    kScoresFirst, "The network's first output is not float32"}),
    [](const ::testing::TestParamInfo<NetworkCase> &info) { return info.param.name; });

}  // namespace
