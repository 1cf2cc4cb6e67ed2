// Small TensorFlow Lite networks for the backend tests, made with the
// project's model writer. Each function documents its tensor indexes.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_MODELS_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_MODELS_H_

#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"

namespace zq {
namespace testing_util {

using tflite_writer::ElementType;
using tflite_writer::ModelWriter;

// The engine's network: "input" [1,96,48,1] -> "dense" [1,8]; unit u has
// weight (u + 1) / 1000 on feature u and bias u, so output u equals
// input[u] * (u + 1) / 1000 + u.
inline tflite_writer::DenseNetworkSpec engineNetworkSpec() {
  tflite_writer::DenseNetworkSpec spec;
  const int features = 96 * 48;
  spec.weights.assign(static_cast<size_t>(spec.units) * features, 0.0f);
  spec.bias.resize(spec.units);
  for (int u = 0; u < spec.units; ++u) {
    spec.weights[u * features + u] = (u + 1) / 1000.0f;
    spec.bias[u] = static_cast<float>(u);
  }
  return spec;
}

inline std::string engineNetwork() { return tflite_writer::writeDenseNetwork(engineNetworkSpec()); }

// The engine's network ("input" [1,96,48,1] -> "dense" [1,8], scores equal
// to bias whatever the input) beside a branch that fails at every run: a
// SOFTMAX over an int32 variable, which TensorFlow Lite prepares but refuses
// to evaluate. Loading succeeds; every Invoke fails.
inline std::string failingRunNetwork(const std::vector<float> &bias) {
  ModelWriter writer;
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
  const int shape = writer.addConstantInt32Tensor("flatten/shape", {2}, {1, 4608});
  const int flat = writer.addTensor("flatten", ElementType::FLOAT32, {1, 4608});
  const int weights = writer.addConstantTensor(
      "dense/weights", {static_cast<int32_t>(bias.size()), 4608},
      std::vector<float>(bias.size() * 4608, 0.0f));
  const int bias_tensor =
      writer.addConstantTensor("dense/bias", {static_cast<int32_t>(bias.size())}, bias);
  const int dense =
      writer.addTensor("dense", ElementType::FLOAT32, {1, static_cast<int32_t>(bias.size())});
  const int state = writer.addTensor("state", ElementType::INT32, {1, 4});
  writer.setVariable(state);
  const int refused = writer.addTensor("refused", ElementType::INT32, {1, 4});
  writer.addReshape(input, shape, flat, {1, 4608});
  writer.addFullyConnected(flat, weights, bias_tensor, dense);
  writer.addSoftmax(state, refused);
  writer.setInputs({input});
  writer.setOutputs({dense, refused});
  return writer.finish();
}

// "input" [1,2] -> FC -> "hidden" [1,3] -> FC -> "out" [1,2], no bias.
// Tensors: 0 input, 1 w1, 2 hidden, 3 w2, 4 out; values: twoLayerHidden and
// twoLayerOut.
inline std::string twoLayerNetwork() {
  ModelWriter writer;
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 2});
  const int w1 = writer.addConstantTensor("w1", {3, 2}, {1, 0, 0, 1, 1, 1});
  const int hidden = writer.addTensor("hidden", ElementType::FLOAT32, {1, 3});
  const int w2 = writer.addConstantTensor("w2", {2, 3}, {1, 1, 1, -1, 0, 2});
  const int out = writer.addTensor("out", ElementType::FLOAT32, {1, 2});
  writer.addFullyConnected(input, w1, -1, hidden);
  writer.addFullyConnected(hidden, w2, -1, out);
  writer.setInputs({input});
  writer.setOutputs({out});
  return writer.finish();
}

// hidden and out of twoLayerNetwork for input (x0, x1).
inline std::vector<float> twoLayerHidden(float x0, float x1) { return {x0, x1, x0 + x1}; }
inline std::vector<float> twoLayerOut(float x0, float x1) {
  return {2 * x0 + 2 * x1, -x0 + 2 * (x0 + x1)};
}

// Two inputs and two outputs: "a" [1,3], "b" [1,3] -> "sum" = a + b,
// "total" = sum + b. Tensors: 0 a, 1 b, 2 sum, 3 total.
inline std::string twoInputNetwork() {
  ModelWriter writer;
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1, 3});
  const int b = writer.addTensor("b", ElementType::FLOAT32, {1, 3});
  const int sum = writer.addTensor("sum", ElementType::FLOAT32, {1, 3});
  const int total = writer.addTensor("total", ElementType::FLOAT32, {1, 3});
  writer.addAdd(a, b, sum);
  writer.addAdd(sum, b, total);
  writer.setInputs({a, b});
  writer.setOutputs({sum, total});
  return writer.finish();
}

// One input of the given type: "x" [1,4] -> RESHAPE -> "y" [4] (same type).
// Tensors: 0 x, 1 y.
inline std::string typedInputNetwork(ElementType type) {
  ModelWriter writer;
  const int x = writer.addTensor("x", type, {1, 4});
  const int y = writer.addTensor("y", type, {4});
  writer.addReshape(x, -1, y, {4});
  writer.setInputs({x});
  writer.setOutputs({y});
  return writer.finish();
}

// "x" float [1,4] -> QUANTIZE (scale 0.5, zero point 0) -> "q" int8 [1,4].
inline std::string int8OutputNetwork() {
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::FLOAT32, {1, 4});
  const int q = writer.addTensor("q", ElementType::INT8, {1, 4});
  writer.setQuantization(q, 0.5f, 0);
  writer.addQuantize(x, q);
  writer.setInputs({x});
  writer.setOutputs({q});
  return writer.finish();
}

}  // namespace testing_util
}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_MODELS_H_
