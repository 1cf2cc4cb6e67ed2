// Writes the seed corpora of the model and engine fuzz targets into
// OUT/model (description length, description, model bytes) and OUT/engine
// (container files): small networks made by the project's model writer
// (pooling, dense, convolution, softmax, a two-input graph, every operator
// the model check accepts, large constants the budgets allow) and the
// hostile graphs the check refuses, packed by the container writer.
// Usage: zq_fuzz_model_seeds OUT
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"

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

std::string int32Bytes(const std::vector<int32_t> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * 4);
}

// Every kind of operator the model check accepts, in the engine's form:
// input [1,96,48,1] -> DEPTHWISE_CONV_2D -> PAD -> TRANSPOSE -> SQUEEZE ->
// EXPAND_DIMS -> CONCATENATION -> MEAN -> RESHAPE -> FULLY_CONNECTED -> MUL
// -> TANH -> SOFTMAX [1,8]. Mutations of its parameters and constants
// reach each operator's checks.
Network allowListMix() {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 96, 48, 1});
  const int dw_filter = w.addConstantTensor("dw/filter", {1, 3, 3, 2}, ramp(18, 0.1f));
  const int dw_bias = w.addConstantTensor("dw/bias", {2}, {0.0f, 0.5f});
  const int dw = w.addTensor("dw", tw::ElementType::FLOAT32, {1, 48, 24, 2});
  w.addDepthwiseConv2D(input, dw_filter, dw_bias, dw, tw::Padding::SAME, 2, 2, 2);
  const int paddings = w.addConstantInt32Tensor("paddings", {4, 2}, {0, 0, 1, 1, 0, 0, 0, 0});
  const int padded = w.addTensor("padded", tw::ElementType::FLOAT32, {1, 50, 24, 2});
  w.addOperator(34 /* PAD */, {dw, paddings}, {padded});
  const int perm = w.addConstantInt32Tensor("perm", {4}, {0, 3, 1, 2});
  const int transposed = w.addTensor("transposed", tw::ElementType::FLOAT32, {1, 2, 50, 24});
  w.addOperator(39 /* TRANSPOSE */, {padded, perm}, {transposed});
  const int squeezed = w.addTensor("squeezed", tw::ElementType::FLOAT32, {2, 50, 24});
  w.addOperator(43 /* SQUEEZE */, {transposed}, {squeezed});
  const int axis = w.addConstantInt32Tensor("axis", {}, {0});
  const int expanded = w.addTensor("expanded", tw::ElementType::FLOAT32, {1, 2, 50, 24});
  w.addOperator(70 /* EXPAND_DIMS */, {squeezed, axis}, {expanded});
  const int joined = w.addTensor("joined", tw::ElementType::FLOAT32, {2, 2, 50, 24});
  w.addOperator(2 /* CONCATENATION */, {expanded, expanded}, {joined});
  const int axes = w.addConstantInt32Tensor("axes", {2}, {2, 3});
  const int mean = w.addTensor("mean", tw::ElementType::FLOAT32, {2, 2});
  w.addMean(joined, axes, mean, false);
  const int shape = w.addConstantInt32Tensor("shape", {2}, {1, -1});
  const int flat = w.addTensor("flat", tw::ElementType::FLOAT32, {1, 4});
  w.addReshape(mean, shape, flat, {1, -1});
  const int weights = w.addConstantTensor("dense/weights", {8, 4}, ramp(32, 0.1f));
  const int dense = w.addTensor("dense", tw::ElementType::FLOAT32, {1, 8});
  w.addFullyConnected(flat, weights, -1, dense);
  const int scale = w.addConstantTensor("scale", {8}, ramp(8, 0.3f));
  const int scaled = w.addTensor("scaled", tw::ElementType::FLOAT32, {1, 8});
  w.addOperator(18 /* MUL */, {dense, scale}, {scaled});
  const int tanh = w.addTensor("tanh", tw::ElementType::FLOAT32, {1, 8});
  w.addOperator(28 /* TANH */, {scaled}, {tanh});
  const int output = w.addTensor("softmax", tw::ElementType::FLOAT32, {1, 8});
  w.addSoftmax(tanh, output);
  w.setInputs({input});
  w.setOutputs({output});
  return {"allow_list_mix", w.finish(), spec("input", "softmax")};
}

// input [1,8] -> op -> output [1,8], with one int32 constant as second input:
// graphs the model check must refuse (operators outside the allow-list or
// control flow), kept so that mutations start from them.
Network refusedOperator(const std::string &name, int32_t code, const std::vector<int32_t> &constant) {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 8});
  const int values = w.addConstantRawTensor("values", tw::ElementType::INT32,
                                            {static_cast<int32_t>(constant.size())}, int32Bytes(constant));
  const int output = w.addTensor("output", tw::ElementType::FLOAT32, {1, 8});
  w.addOperator(code, {input, values}, {output});
  w.setInputs({input});
  w.setOutputs({output});
  return {name, w.finish(), spec("input", "output")};
}

// A valid first subgraph and a second one whose operator writes a tensor
// twice and pools with a negative width: further subgraphs are checked too.
Network brokenSecondSubgraph() {
  tw::ModelWriter second;
  const int a = second.addTensor("a", tw::ElementType::FLOAT32, {1, 4, 4, 1});
  const int b = second.addTensor("b", tw::ElementType::FLOAT32, {1, 4, 4, 1});
  second.addAveragePool2D(a, b, tw::Padding::SAME, 1, 1, -65536, 1);
  second.addAveragePool2D(a, b, tw::Padding::SAME, 1, 1, 2, 2);
  second.setInputs({a});
  second.setOutputs({b});
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 8});
  const int output = w.addTensor("output", tw::ElementType::FLOAT32, {1, 8});
  w.addSoftmax(input, output);
  w.setInputs({input});
  w.setOutputs({output});
  w.addSubgraph(second);
  return {"broken_second_subgraph", w.finish(), spec("input", "output")};
}

// Constants far above 2^16 that the budgets still allow: PAD by 70000 on
// each side and a RESHAPE to [1, 140008].
Network largeConstants() {
  tw::ModelWriter w;
  const int input = w.addTensor("input", tw::ElementType::FLOAT32, {1, 8});
  const int paddings = w.addConstantInt32Tensor("paddings", {2, 2}, {0, 0, 70000, 70000});
  const int padded = w.addTensor("padded", tw::ElementType::FLOAT32, {1, 140008});
  w.addOperator(34 /* PAD */, {input, paddings}, {padded});
  const int shape = w.addConstantInt32Tensor("shape", {2}, {140008, 1});
  const int output = w.addTensor("output", tw::ElementType::FLOAT32, {140008, 1});
  w.addReshape(padded, shape, output, {140008, 1});
  w.setInputs({input});
  w.setOutputs({output});
  return {"large_constants", w.finish(), spec("input", "output")};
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
    const std::vector<Network> networks = {
        rowDense(), pooled(), convolution(), twoInputs(), allowListMix(), brokenSecondSubgraph(),
        largeConstants(),
        // Operators whose kernels overflowed or read and wrote out of bounds,
        // and control flow that recursed or never ended.
        refusedOperator("tile_overflow", 69, {1, 536870913}),
        refusedOperator("scatter_nd_out_of_range", 122, {0, 100000}),
        refusedOperator("sparse_to_dense_out_of_range", 68, {100000}),
        refusedOperator("gather_out_of_range", 36, {100000}),
        refusedOperator("gather_nd_out_of_range", 107, {100000}),
        refusedOperator("embedding_lookup_out_of_range", 7, {100000}),
        refusedOperator("lrn_radius", 13, {2147483647}),
        refusedOperator("while", 119, {0}),
        refusedOperator("if", 118, {0}),
        refusedOperator("call_once", 129, {0})};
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
