// Models from the writer, run through the TensorFlow Lite runtime itself.
#include "zq_tflite_model_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "zq_tflite_test_util.h"

namespace zq {
namespace tflite_writer {
namespace {

using testing_util::DirectRun;

TEST(TfLiteModelWriterTest, DenseNetworkComputesWeightsTimesInputPlusBias) {
  DenseNetworkSpec spec;
  // Each input is a 96 x 48 grid, so there are 4608 features per sample; the input tensor's
  // dimensions 1 and 2 are checked against these two factors below.
  const int features = 96 * 48;
  // Weights are laid out unit-major: the weight of feature f for unit u sits at u * features + f.
  // The size must equal units * features, or writeDenseNetwork throws (see the wrong-count test).
  spec.weights.resize(static_cast<size_t>(spec.units) * features);
  for (int unit = 0; unit < spec.units; ++unit) {
    for (int f = 0; f < features; ++f) {
      // Weights are sparse so that each unit gets a distinct sum. Unit 0 weights every 2nd feature
      // by 0.01, unit 1 every 3rd by 0.02, and unit 7 every 9th by 0.08.
      spec.weights[unit * features + f] = (f % (unit + 2) == 0) ? 0.01f * (unit + 1) : 0.0f;
    }
  }
  // Eight biases, one per unit. The output size of 8 checked below relies on the default unit
  // count agreeing with this.
  spec.bias = {1, 2, 3, 4, 5, 6, 7, 8};
  // DirectRun takes ownership of the written bytes, then builds the model and interpreter and
  // allocates tensors. ok() is true only if all three steps succeeded.
  DirectRun run(writeDenseNetwork(spec));
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(TfLiteInterpreterGetInputTensorCount(run.interpreter()), 1);
  ASSERT_EQ(TfLiteInterpreterGetOutputTensorCount(run.interpreter()), 1);
  const TfLiteTensor *p_input = TfLiteInterpreterGetInputTensor(run.interpreter(), 0);
  EXPECT_STREQ(TfLiteTensorName(p_input), "input");
  ASSERT_EQ(TfLiteTensorNumDims(p_input), 4);
  EXPECT_EQ(TfLiteTensorDim(p_input, 1), 96);
  EXPECT_EQ(TfLiteTensorDim(p_input, 2), 48);

  std::vector<float> input(features);
  for (int f = 0; f < features; ++f) {
    // The input values cycle through -3..3, so positive and negative products both reach each sum.
    input[f] = static_cast<float>(f % 7) - 3.0f;
  }
  run.setInput(0, input.data(), input.size() * sizeof(float));
  ASSERT_TRUE(run.invoke());
  const std::vector<float> output = run.floatOutput(0);
  ASSERT_EQ(output.size(), 8u);
  for (int unit = 0; unit < spec.units; ++unit) {
    // The reference is recomputed in double from the same spec. The 1e-3 tolerance absorbs float
    // accumulation over 4608 terms in the runtime.
    double expected = spec.bias[unit];
    for (int f = 0; f < features; ++f) {
      expected += static_cast<double>(spec.weights[unit * features + f]) * input[f];
    }
    EXPECT_NEAR(output[unit], expected, 1e-3) << "unit " << unit;
  }
  EXPECT_STREQ(TfLiteTensorName(TfLiteInterpreterGetOutputTensor(run.interpreter(), 0)),
               "dense");
}

// The softmax output replaces the dense output as the model's single output and takes the
// configured name "scores".
TEST(TfLiteModelWriterTest, DenseNetworkWithSoftmaxGivesProbabilities) {
  DenseNetworkSpec spec;
  spec.withSoftmax = true;
  spec.softmaxName = "scores";
  spec.bias = {0, 1, 2, 3, 4, 5, 6, 7};
  // No input is set, so the test relies only on the bias differences, not on any particular
  // weighted sum.
  DirectRun run(writeDenseNetwork(spec));
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.invoke());
  const std::vector<float> output = run.floatOutput(0);
  ASSERT_EQ(output.size(), 8u);
  // Softmax outputs must sum to 1 within float rounding.
  EXPECT_NEAR(std::accumulate(output.begin(), output.end(), 0.0f), 1.0f, 1e-5);
  // Neighbouring probabilities differ by a factor of exp of their logit difference. The biases 6
  // and 7 differ by 1, so the ratio is e when the weighted input adds the same amount to both
  // units.
  EXPECT_NEAR(output[7] / output[6], std::exp(1.0f), 1e-3);
  EXPECT_STREQ(TfLiteTensorName(TfLiteInterpreterGetOutputTensor(run.interpreter(), 0)),
               "scores");
}

// Two weights cannot equal units * 4608. Then, with the weights cleared, a single bias does not
// match the unit count; both cases are refused with invalid_argument.
TEST(TfLiteModelWriterTest, DenseNetworkRefusesWrongWeightCount) {
  DenseNetworkSpec spec;
  spec.weights = {1.0f, 2.0f};
  EXPECT_THROW(writeDenseNetwork(spec), std::invalid_argument);
  spec.weights.clear();
  spec.bias = {1.0f};
  EXPECT_THROW(writeDenseNetwork(spec), std::invalid_argument);
}

TEST(TfLiteModelWriterTest, AddWithTwoInputsAndTwoOutputs) {
  ModelWriter writer;
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1, 3});
  const int b = writer.addTensor("b", ElementType::FLOAT32, {1, 3});
  // The constant offset has shape {3} and is broadcast across the {1, 3} sum by the ADD operator.
  const int offset = writer.addConstantTensor("offset", {3}, {10, 20, 30});
  const int sum = writer.addTensor("sum", ElementType::FLOAT32, {1, 3});
  const int shifted = writer.addTensor("shifted", ElementType::FLOAT32, {1, 3});
  writer.addAdd(a, b, sum);
  // RELU is fused into the second add. For the third element: -40 + 1 = -39, plus 30 gives -9, and
  // RELU clamps that to 0.
  writer.addAdd(sum, offset, shifted, Activation::RELU);
  writer.setInputs({a, b});
  // Output order follows this list, not creation order, so output 0 is "shifted". "sum" is both an
  // intermediate and a model output.
  writer.setOutputs({shifted, sum});
  DirectRun run(writer.finish());
  ASSERT_TRUE(run.ok());
  const float va[3] = {1, 2, -40};
  const float vb[3] = {0.5f, 0.25f, 1};
  run.setInput(0, va, sizeof(va));
  run.setInput(1, vb, sizeof(vb));
  ASSERT_TRUE(run.invoke());
  EXPECT_EQ(run.floatOutput(0), (std::vector<float>{11.5f, 22.25f, 0.0f}));
  EXPECT_EQ(run.floatOutput(1), (std::vector<float>{1.5f, 2.25f, -39.0f}));
}

struct InputTypeCase {
  ElementType type;
  TfLiteType expected;
};

class TfLiteModelWriterInputTypeTest : public ::testing::TestWithParam<InputTypeCase> {};

// Each integer type must reach the runtime unchanged, together with the per-tensor scale and zero
// point set on the input.
TEST_P(TfLiteModelWriterInputTypeTest, NonFloatInputsKeepTheirType) {
  ModelWriter writer;
  const int input = writer.addTensor("in", GetParam().type, {1, 4});
  writer.setQuantization(input, 0.5f, 3);
  const int output = writer.addTensor("out", GetParam().type, {4});
  // The reshape flattens {1, 4} into {4} without changing the element type, so the model stays
  // valid for every parameter type.
  writer.addReshape(input, -1, output, {4});
  writer.setInputs({input});
  writer.setOutputs({output});
  DirectRun run(writer.finish());
  ASSERT_TRUE(run.ok());
  const TfLiteTensor *p_input = TfLiteInterpreterGetInputTensor(run.interpreter(), 0);
  EXPECT_EQ(TfLiteTensorType(p_input), GetParam().expected);
  // Byte size is 4 elements times the writer's element size for the type, e.g. 4 bytes for UINT8
  // and 16 for INT32.
  EXPECT_EQ(TfLiteTensorByteSize(p_input), 4 * elementSize(GetParam().type));
  EXPECT_FLOAT_EQ(TfLiteTensorQuantizationParams(p_input).scale, 0.5f);
  EXPECT_EQ(TfLiteTensorQuantizationParams(p_input).zero_point, 3);
  EXPECT_TRUE(run.invoke());
}

INSTANTIATE_TEST_SUITE_P(Types, TfLiteModelWriterInputTypeTest,
                         ::testing::Values(InputTypeCase{ElementType::UINT8, kTfLiteUInt8},
                                           InputTypeCase{ElementType::INT8, kTfLiteInt8},
                                           InputTypeCase{ElementType::INT16, kTfLiteInt16},
                                           InputTypeCase{ElementType::INT32, kTfLiteInt32}));

// A 5-D input (1x1x2x2x3 = 12 elements) is flattened to 1x12; values 0..11 must come out in the
// same order.
TEST(TfLiteModelWriterTest, FiveDimensionInput) {
  ModelWriter writer;
  const int input = writer.addTensor("in5", ElementType::FLOAT32, {1, 1, 2, 2, 3});
  const int output = writer.addTensor("out", ElementType::FLOAT32, {1, 12});
  writer.addReshape(input, -1, output, {1, 12});
  writer.setInputs({input});
  writer.setOutputs({output});
  DirectRun run(writer.finish());
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(TfLiteTensorNumDims(TfLiteInterpreterGetInputTensor(run.interpreter(), 0)), 5);
  std::vector<float> values(12);
  std::iota(values.begin(), values.end(), 0.0f);
  run.setInput(0, values.data(), values.size() * sizeof(float));
  ASSERT_TRUE(run.invoke());
  EXPECT_EQ(run.floatOutput(0), values);
}

// The FlatBuffers file identifier occupies bytes 4..7, after the root offset, so the substring
// shows the option was written as given.
TEST(TfLiteModelWriterTest, WrongFileIdentifierIsRefusedByTheRuntime) {
  WriteOptions options;
  options.fileIdentifier = "TFL2";
  const std::string bytes = writeDenseNetwork(DenseNetworkSpec(), options);
  EXPECT_EQ(bytes.substr(4, 4), "TFL2");
  DirectRun run(bytes);
  // The runtime refuses to build a model from a file whose identifier is not the one it expects.
  EXPECT_FALSE(run.modelBuilt());
  // Control case: the same network written with default options loads and allocates.
  EXPECT_TRUE(DirectRun(writeDenseNetwork(DenseNetworkSpec())).ok());
}

TEST(TfLiteModelWriterTest, FileIdentifierMustHaveFourCharacters) {
  WriteOptions options;
  options.fileIdentifier = "TFL";
  // A three-character identifier cannot fill the four-byte slot, so it is refused before any bytes
  // are written.
  EXPECT_THROW(writeDenseNetwork(DenseNetworkSpec(), options), std::invalid_argument);
}

// Each call below is invalid and throws. None of them may leave a tensor or operator behind, so
// the counts stay at one tensor and zero operators.
TEST(TfLiteModelWriterTest, IndexesFromOtherCallsAreRefused) {
  ModelWriter writer;
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1});
  // 5 is not a tensor index this writer has returned.
  EXPECT_THROW(writer.addSoftmax(a, 5), std::invalid_argument);
  EXPECT_THROW(writer.setOutputs({a, -1}), std::invalid_argument);
  // The shape {2} needs two values but only one is given.
  EXPECT_THROW(writer.addConstantTensor("c", {2}, {1.0f}), std::invalid_argument);
  EXPECT_THROW(writer.addTensor("n", ElementType::FLOAT32, {-1}), std::invalid_argument);
  // -1 as the bias index is refused even though the other indexes are valid.
  EXPECT_THROW(writer.addDepthwiseConv2D(a, a, -1, a, Padding::SAME, 1, 1, 1),
               std::invalid_argument);
  EXPECT_EQ(writer.tensorCount(), 1);
  EXPECT_EQ(writer.operatorCount(), 0);
}

TEST(TfLiteModelWriterTest, ConvolutionPoolingAndMeanRun) {
  ModelWriter writer;
  const int input = writer.addTensor("image", ElementType::FLOAT32, {1, 4, 4, 1});
  // Filter shape {2, 3, 3, 1}: two output channels, each a 3x3 kernel over one input channel, all
  // ones. Each output channel therefore sums its 3x3 neighbourhood.
  const int filter = writer.addConstantTensor("conv/filter", {2, 3, 3, 1},
                                              std::vector<float>(18, 1.0f));
  const int bias = writer.addConstantTensor("conv/bias", {2}, {0.0f, 1.0f});
  const int conv = writer.addTensor("conv", ElementType::FLOAT32, {1, 4, 4, 2});
  writer.addConv2D(input, filter, bias, conv, Padding::SAME, 1, 1);
  // A 1x1 depthwise filter with multiplier 1 scales channel 0 by 2 and channel 1 by 3.
  const int dw_filter = writer.addConstantTensor("dw/filter", {1, 1, 1, 2}, {2.0f, 3.0f});
  const int dw_bias = writer.addConstantTensor("dw/bias", {2}, {0.0f, 0.0f});
  const int dw = writer.addTensor("dw", ElementType::FLOAT32, {1, 4, 4, 2});
  writer.addDepthwiseConv2D(conv, dw_filter, dw_bias, dw, Padding::VALID, 1, 1, 1);
  const int max_pool = writer.addTensor("max", ElementType::FLOAT32, {1, 2, 2, 2});
  // A 2x2 window with stride 2 reduces the 4x4 map to 2x2.
  writer.addMaxPool2D(dw, max_pool, Padding::VALID, 2, 2, 2, 2);
  const int avg_pool = writer.addTensor("avg", ElementType::FLOAT32, {1, 1, 1, 2});
  // A second 2x2 pool averages the four maxima into one value per channel.
  writer.addAveragePool2D(max_pool, avg_pool, Padding::VALID, 2, 2, 2, 2);
  const int axes = writer.addConstantInt32Tensor("axes", {2}, {1, 2});
  const int mean = writer.addTensor("mean", ElementType::FLOAT32, {1, 2});
  // The mean reads the depthwise output directly, not the pooled one, averaging over height and
  // width (axes 1 and 2). With keep-dims false the result has shape {1, 2}.
  writer.addMean(dw, axes, mean, false);
  writer.setInputs({input});
  writer.setOutputs({avg_pool, mean});
  DirectRun run(writer.finish());
  ASSERT_TRUE(run.ok());
  const std::vector<float> ones(16, 1.0f);
  run.setInput(0, ones.data(), ones.size() * sizeof(float));
  ASSERT_TRUE(run.invoke());
  // With SAME padding the centre pixels see 9 ones, corners 4; max pooling
  // of 2x2 blocks picks the 9s, so channel 0 is 9 * 2 and channel 1 (9 + 1) * 3.
  EXPECT_EQ(run.floatOutput(0), (std::vector<float>{18.0f, 30.0f}));
  // Mean over the 16 positions: counts 4,6,6,4 / 6,9,9,6 / ... sum to 100.
  const std::vector<float> averaged = run.floatOutput(1);
  ASSERT_EQ(averaged.size(), 2u);
  // Rows of neighbour counts sum to 20, 30, 30, 20, i.e. 100 in total. Channel 0 is 2 * 100 / 16 =
  // 12.5, and channel 1 adds its bias 1 before scaling: 3 * (6.25 + 1) = 21.75.
  EXPECT_NEAR(averaged[0], 2.0f * 100.0f / 16.0f, 1e-4);
  EXPECT_NEAR(averaged[1], 3.0f * (100.0f / 16.0f + 1.0f), 1e-4);
}

}  // namespace
}  // namespace tflite_writer
}  // namespace zq
