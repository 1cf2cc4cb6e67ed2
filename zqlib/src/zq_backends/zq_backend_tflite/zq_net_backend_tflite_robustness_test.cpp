// Damaged model files must end in a clear zq::Exception or a working
// network, never in a crash: deterministic byte flips and truncations of a
// generated model, each loaded and, when it loads, run once.
#include <gtest/gtest.h>

#include <random>

#include "zq_backend_test_models.h"
#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"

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

}  // namespace
}  // namespace zq
