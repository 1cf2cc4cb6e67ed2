// Writes the seed corpora of the model and engine fuzz targets into
// OUT/model (description length, description, model bytes) and OUT/engine
// (container files): small networks made by the project's model writer
// (pooling, dense, convolution, softmax, a two-input graph), packed by the
// container writer. Usage: zq_fuzz_model_seeds OUT
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_container_writer.h"

namespace fs = boost::filesystem;
namespace tw = zq::tflite_writer;

namespace {

struct Network {
  std::string name;
  std::string model;
  std::string spec;
};

std::string spec(const std::string &input, const std::string &output) {
  return "{\"inputs\":[\"" + input + "\"],\"outputs\":[\"" + output + "\"]}";
}

std::vector<float> ramp(size_t count, float scale) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = scale * static_cast<float>(static_cast<int>(i % 17) - 8);
  return values;
}

// input [1,96,48,1] -> AVERAGE_POOL_2D over each row [1,96,1,1] -> RESHAPE
// [1,96] -> FULLY_CONNECTED 8 -> SOFTMAX: the engine's dense form over
// pooled rows, small enough to mutate quickly.
Network rowDense() {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 96, 48, 1});
  const int rows = w.addTensor("rows", tw::ElementType::FLOAT32, {1, 96, 1, 1});
  w.addAveragePool2D(input, rows, tw::Padding::VALID, 48, 1, 48, 1);
  const int shape = w.addConstantInt32Tensor("flatten/shape", {2}, {1, 96});
  const int flat = w.addTensor("flatten", tw::ElementType::FLOAT32, {1, 96});
  w.addReshape(rows, shape, flat, {1, 96});
  const int weights = w.addConstantTensor("dense/weights", {8, 96}, ramp(8 * 96, 0.01f));
  const int bias = w.addConstantTensor("dense/bias", {8}, ramp(8, 0.5f));
  const int logits = w.addTensor("dense", tw::ElementType::FLOAT32, {1, 8});
  w.addFullyConnected(flat, weights, bias, logits, tw::Activation::RELU);
  const int probabilities = w.addTensor("softmax", tw::ElementType::FLOAT32, {1, 8});
  w.addSoftmax(logits, probabilities);
  w.setInputs({input});
  w.setOutputs({probabilities});
  return {"row_dense", w.finish(), spec("input", "softmax")};
}

// input [1,96,48,1] -> AVERAGE_POOL_2D [1,1,1,1] -> RESHAPE [1,1] -> FULLY_CONNECTED 8.
Network pooled() {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 96, 48, 1});
  const int pool = w.addTensor("pooled", tw::ElementType::FLOAT32, {1, 1, 1, 1});
  w.addAveragePool2D(input, pool, tw::Padding::VALID, 48, 96, 48, 96);
  const int shape = w.addConstantInt32Tensor("shape", {2}, {1, 1});
  const int flat = w.addTensor("flat", tw::ElementType::FLOAT32, {1, 1});
  w.addReshape(pool, shape, flat, {1, 1});
  const int weights = w.addConstantTensor("dense/weights", {8, 1}, ramp(8, 0.25f));
  const int bias = w.addConstantTensor("dense/bias", {8}, ramp(8, 1.0f));
  const int scores = w.addTensor("scores", tw::ElementType::FLOAT32, {1, 8});
  w.addFullyConnected(flat, weights, bias, scores);
  w.setInputs({input});
  w.setOutputs({scores});
  return {"pooled", w.finish(), spec("input", "scores")};
}

// input -> CONV_2D 3x3x4 stride 2 (RELU) -> MAX_POOL_2D 2x2 -> MEAN over H, W
// -> FULLY_CONNECTED 8 -> SOFTMAX.
Network convolution() {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 96, 48, 1});
  const int filter = w.addConstantTensor("conv/filter", {4, 3, 3, 1}, ramp(36, 0.05f));
  const int conv_bias = w.addConstantTensor("conv/bias", {4}, ramp(4, 0.1f));
  const int conv = w.addTensor("conv", tw::ElementType::FLOAT32, {1, 47, 23, 4});
  w.addConv2D(input, filter, conv_bias, conv, tw::Padding::VALID, 2, 2, tw::Activation::RELU);
  const int pool = w.addTensor("pool", tw::ElementType::FLOAT32, {1, 23, 11, 4});
  w.addMaxPool2D(conv, pool, tw::Padding::VALID, 2, 2, 2, 2);
  const int axes = w.addConstantInt32Tensor("axes", {2}, {1, 2});
  const int mean = w.addTensor("mean", tw::ElementType::FLOAT32, {1, 4});
  w.addMean(pool, axes, mean, false);
  const int weights = w.addConstantTensor("dense/weights", {8, 4}, ramp(32, 0.1f));
  const int bias = w.addConstantTensor("dense/bias", {8}, ramp(8, 0.1f));
  const int logits = w.addTensor("logits", tw::ElementType::FLOAT32, {1, 8});
  w.addFullyConnected(mean, weights, bias, logits);
  const int probabilities = w.addTensor("probabilities", tw::ElementType::FLOAT32, {1, 8});
  w.addSoftmax(logits, probabilities);
  w.setInputs({input});
  w.setOutputs({probabilities});
  return {"convolution", w.finish(), spec("input", "probabilities")};
}

// Two inputs added (a graph the engine refuses, the backend accepts).
Network twoInputs() {
  tw::ModelWriter w;
  const int a = w.addTensor("a", tw::ElementType::FLOAT32, {1, 4});
  const int b = w.addTensor("b", tw::ElementType::FLOAT32, {1, 4});
  const int sum = w.addTensor("sum", tw::ElementType::FLOAT32, {1, 4});
  w.addAdd(a, b, sum, tw::Activation::RELU6);
  w.setInputs({a, b});
  w.setOutputs({sum});
  return {"two_inputs", w.finish(), "{\"inputs\":[\"a\",\"b\"],\"outputs\":[\"sum\"]}"};
}

void writeFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}


}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_fuzz_model_seeds OUT\n");
    return 2;
  }
  try {
    const fs::path out(argv[1]);
    fs::create_directories(out / "model");
    fs::create_directories(out / "engine");
    const std::vector<Network> networks = {rowDense(), pooled(), convolution(), twoInputs()};
    for (const Network &net : networks) {
      std::string seed;
      seed.push_back(static_cast<char>(net.spec.size() & 0xff));
      seed.push_back(static_cast<char>(net.spec.size() >> 8));
      seed += net.spec + net.model;
      writeFile(out / "model" / net.name, seed);
      const fs::path container = out / "engine" / net.name;
      zq::writeContainer(container.string(), {zq::ContainerEntry{"tflite", net.model},
                                              zq::ContainerEntry{"tflite_spec", net.spec}});
    }
    // A container whose description names a tensor the model lacks.
    const Network &first = networks.front();
    zq::writeContainer((out / "engine" / "row_dense_wrong_output").string(),
                       {zq::ContainerEntry{"tflite", first.model},
                        zq::ContainerEntry{"tflite_spec", spec("input", "missing")}});
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq_fuzz_model_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
