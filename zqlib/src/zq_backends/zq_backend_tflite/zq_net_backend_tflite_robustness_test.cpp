// Damaged model files must end in a clear zq::Exception or a working
// network, never in a crash: deterministic byte flips and truncations of a
// generated model, each loaded and, when it loads, run once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zq_backend_test_models.h"
#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"

namespace zq {
namespace {

using namespace testing_util;

TEST(NetBackendRobustnessTest, DamagedModelsFailCleanly) {
  ScratchDir dir;
  const std::string model = twoLayerNetwork();
  std::mt19937 random(20221005);
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::string damaged = model;
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < flips; ++f) {
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    if (round % 7 == 0) {
      damaged.resize(random() % damaged.size());
    }
    const std::string path = writeModelContainer(dir, damaged, specJson({"input"}, {"out"}));
    NetBackendTfLite backend(DEVICE_CPU);
    try {
      backend.load(path, {}, {}, "", "");
      std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
      std::vector<Tensor> destinations(1);
      backend.forward(sources, destinations);
      ++loaded;
    } catch (const Exception &) {
    }
  }
  // Some flips hit bytes that do not matter (weights, names, padding).
  EXPECT_GT(loaded, 0);
}

TEST(NetBackendRobustnessTest, ModelWithoutSubgraphIsRefused) {
  ScratchDir dir;
  tflite_writer::WriteOptions options;
  options.omitSubgraph = true;
  const std::string model = tflite_writer::writeDenseNetwork(engineNetworkSpec(), options);
  NetBackendTfLite backend(DEVICE_CPU);
  const std::string path = writeModelContainer(dir, model, specJson({"input"}, {"dense"}));
  EXPECT_ZQ_THROW(backend.load(path, {}, {}, "", ""), ZQ_STATUS_OPERATION_ERROR,
                  "Can't create TF-Lite runtime.");
  try {
    backend.load(path, {}, {}, "", "");
  } catch (const Exception &e) {
    EXPECT_NE(std::string(e.description()).find("the model has no subgraph"), std::string::npos)
        << "the reason travels in the description: " << e.description();
  }
}

// A sparse file of a few kilobytes on disk but more than the largest model
// in size (its payload declared to match) is refused before any of it is
// read or allocated.
TEST(NetBackendRobustnessTest, ContainerFileAboveTheLimitIsRefusedUnread) {
#if defined(_WIN32)
  GTEST_SKIP() << "files are not sparse by default on Windows";
#endif
  ScratchDir dir;
  const std::string path = writeModelContainer(dir, engineNetwork(), specJson({"input"}, {"dense"}));
  std::filesystem::resize_file(path, kMaxModelFileBytes + 1);
  const std::string message =
      "Container file " + path + " holds 268435457 bytes, more than the 268435456 allowed.";
  NetBackendTfLite backend(DEVICE_CPU);
  EXPECT_ZQ_THROW(backend.load(path, {}, {}, "", ""), ZQ_STATUS_OUT_OF_RANGE, message.c_str());
}

// TensorFlow Lite 2.9 builds an interpreter whose graph input or output is
// -1 (its optional-tensor marker); its C API then returns a null tensor for
// it. Such a model is refused before the interpreter is built.
struct GraphIndexCase {
  const char *name;
  std::vector<int32_t> extraInputs;
  std::vector<int32_t> extraOutputs;
  const char *reason;
};

class NetBackendGraphIndexTest : public testing::TestWithParam<GraphIndexCase> {};

TEST_P(NetBackendGraphIndexTest, GraphListEntryThatIsNoTensorIsRefused) {
  const GraphIndexCase &c = GetParam();
  ScratchDir dir;
  tflite_writer::WriteOptions options;
  options.extraInputIndexes = c.extraInputs;
  options.extraOutputIndexes = c.extraOutputs;
  const std::string model = tflite_writer::writeDenseNetwork(engineNetworkSpec(), options);
  // One name per graph input, so that the count check cannot refuse it first;
  // looking up "absent" walks over every graph input.
  std::vector<std::string> inputs = {"input"};
  inputs.resize(1 + c.extraInputs.size(), "absent");
  const std::string path = writeModelContainer(dir, model, specJson(inputs, {"dense"}));
  NetBackendTfLite backend(DEVICE_CPU);
  try {
    backend.load(path, {}, {}, "", "");
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_OPERATION_ERROR);
    EXPECT_STREQ(e.what(), "Can't create TF-Lite runtime.");
    EXPECT_NE(std::string(e.description()).find(c.reason), std::string::npos) << e.description();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetBackendGraphIndexTest,
    testing::Values(GraphIndexCase{"InputMinusOne", {-1}, {}, "graph input -1 is not a tensor"},
                    GraphIndexCase{"InputPastTheTensors", {1000}, {}, "graph input 1000 is not a tensor"},
                    GraphIndexCase{"OutputMinusOne", {}, {-1}, "graph output -1 is not a tensor"},
                    GraphIndexCase{"OutputPastTheTensors", {}, {1000}, "graph output 1000 is not a tensor"}),
    [](const testing::TestParamInfo<GraphIndexCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq
