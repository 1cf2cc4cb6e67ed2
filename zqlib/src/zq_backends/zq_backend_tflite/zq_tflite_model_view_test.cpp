// Reading models and selecting outputs, checked against the runtime.
#include "zq_tflite_model_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zq_core/zq_exception.h"
#include "zq_tflite_model_writer.h"
#include "zq_tflite_test_util.h"

namespace zq {
namespace {

using testing_util::DirectRun;
using tflite_writer::ElementType;
using tflite_writer::ModelWriter;

// replaceSubgraphOutputs takes and returns vector<char>, while the writer and DirectRun use
// std::string; these two helpers convert between them.
std::vector<char> toChars(const std::string &bytes) {
  return std::vector<char>(bytes.begin(), bytes.end());
}

std::string toString(const std::vector<char> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// input [1,2] -> FC (w1) -> hidden [1,3] -> FC (w2) -> out [1,2]; tensor
// indexes: 0 input, 1 w1, 2 hidden, 3 w2, 4 out.
std::string twoLayerNetwork() {
  ModelWriter writer;
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 2});
  const int w1 = writer.addConstantTensor("w1", {3, 2}, {1, 0, 0, 1, 1, 1});
  const int hidden = writer.addTensor("hidden", ElementType::FLOAT32, {1, 3});
  const int w2 = writer.addConstantTensor("w2", {2, 3}, {1, 1, 1, -1, 0, 2});
  const int out = writer.addTensor("out", ElementType::FLOAT32, {1, 2});
  // With w1 rows {1,0},{0,1},{1,1} and w2 rows {1,1,1},{-1,0,2}, hidden is [x0, x1, x0+x1] and out
  // is [h0+h1+h2, 2*h2-h0], the values later tests check.
  writer.addFullyConnected(input, w1, -1, hidden);
  writer.addFullyConnected(hidden, w2, -1, out);
  writer.setInputs({input});
  writer.setOutputs({out});
  return writer.finish();
}

TEST(TfLiteModelViewTest, ReadsTensorsListsAndConstantData) {
  ModelWriter writer;
  const int input = writer.addTensor("in", ElementType::UINT8, {1, 4});
  // One scale and one zero point, so the view reads them as per-tensor quantisation.
  writer.setQuantization(input, 0.25f, -7);
  const int constant = writer.addConstantTensor("k", {2, 2}, {1.5f, -0.25f, 3.0f, 4.0f});
  const int unnamed = writer.addTensor("", ElementType::INT16, {3});
  const int state = writer.addTensor("state", ElementType::FLOAT32, {1, 5});
  writer.setVariable(state);
  const int out = writer.addTensor("out", ElementType::UINT8, {4});
  // Reshape writes only out; unnamed stays unwritten while still listed as an output, which is why
  // the view below uses FORMAT_ONLY.
  writer.addReshape(input, -1, out, {4});
  writer.setInputs({input});
  writer.setOutputs({out, unnamed});
  const std::string bytes = writer.finish();

  // What the file holds, as read: the unwritten output "unnamed" would not
  // pass the graph check.
  TfLiteModelView view(bytes.data(), bytes.size(), ModelCheck::FORMAT_ONLY);
  // Five tensors in the order added: in 0, k 1, unnamed 2, state 3, out 4.
  ASSERT_EQ(view.tensorCount(), 5u);
  EXPECT_EQ(view.operatorCount(), 1u);
  EXPECT_EQ(view.inputs(), (std::vector<int32_t>{0}));
  EXPECT_EQ(view.outputs(), (std::vector<int32_t>{out, unnamed}));
  EXPECT_TRUE(view.hasOutputsField());

  EXPECT_EQ(view.tensor(input).name, "in");
  EXPECT_EQ(view.tensor(input).type, 3);
  // uint8 [1,4] is 4 elements of 1 byte.
  EXPECT_EQ(view.tensor(input).bytes, 4u);
  EXPECT_FLOAT_EQ(view.tensor(input).scale, 0.25f);
  EXPECT_EQ(view.tensor(input).zeroPoint, -7);
  EXPECT_EQ(view.tensor(input).constantData, nullptr);

  const TfLiteModelTensor &k = view.tensor(constant);
  EXPECT_EQ(k.type, 1);
  EXPECT_EQ(k.shape, (std::vector<int32_t>{2, 2}));
  // float32 [2,2] is 4 elements of 4 bytes; the constant buffer holds exactly those 16 bytes.
  EXPECT_EQ(k.bytes, 16u);
  // No quantisation was set on k, so the view leaves scale at 0.
  EXPECT_EQ(k.scale, 0.0f);
  ASSERT_NE(k.constantData, nullptr);
  ASSERT_EQ(k.constantSize, 16u);
  float values[4];
  std::memcpy(values, k.constantData, sizeof(values));
  EXPECT_EQ(values[0], 1.5f);
  EXPECT_EQ(values[1], -0.25f);
  // The view hands out a pointer into the model bytes themselves, so this checks that the constant
  // data sits at a 16-byte boundary in memory.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k.constantData) % 16, 0u);

  EXPECT_EQ(view.tensor(unnamed).name, "");
  EXPECT_EQ(view.tensor(unnamed).type, 7);
  // int16 [3] is 3 elements of 2 bytes, 6.
  EXPECT_EQ(view.tensor(unnamed).bytes, 6u);
  EXPECT_TRUE(view.tensor(state).isVariable);
  EXPECT_FALSE(view.tensor(out).isVariable);
}

TEST(TfLiteModelViewTest, FileTypesMapToRuntimeNumbering) {
  // expected[i] is the TfLiteType number for file value i; for example file 1 (FLOAT16) maps to
  // 10.
  const int32_t expected[] = {1, 10, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16};
  for (int8_t file_type = 0; file_type < 16; ++file_type) {
    EXPECT_EQ(tfliteTypeFromFileType(file_type), expected[file_type]) << int(file_type);
  }
  // The first value past the enum and a negative value both map to 0.
  EXPECT_EQ(tfliteTypeFromFileType(16), 0);
  EXPECT_EQ(tfliteTypeFromFileType(-1), 0);
  EXPECT_EQ(tfliteTypeSize(kTfLiteFloat32), 4u);
  EXPECT_EQ(tfliteTypeSize(kTfLiteInt16), 2u);
  EXPECT_EQ(tfliteTypeSize(kTfLiteString), 0u);
}

TEST(TfLiteModelViewTest, RefusesBytesThatAreNoModel) {
  // Plain text does not verify as a flatbuffer model, so the constructor throws
  // ZQ_STATUS_CORRUPTED.
  const std::string garbage = "this is not a model at all, just text";
  try {
    TfLiteModelView view(garbage.data(), garbage.size());
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_CORRUPTED);
  }
  // Null and zero size are refused by the size check before any verifier runs.
  EXPECT_THROW(TfLiteModelView(nullptr, 0), Exception);
  tflite_writer::WriteOptions options;
  options.fileIdentifier = "XXXX";
  const std::string wrong_id = twoLayerNetwork().replace(4, 4, "XXXX");
  EXPECT_THROW(TfLiteModelView(wrong_id.data(), wrong_id.size()), Exception);
}

// The view refuses bytes with ZQ_STATUS_CORRUPTED and a message holding reason.
void expectRefusedAsCorrupted(const std::string &bytes, const std::string &reason) {
  // Uses the default ModelCheck::GRAPH, so graph-check refusals are exercised as well as format
  // ones.
  try {
    TfLiteModelView view(bytes.data(), bytes.size());
    FAIL() << "accepted";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_CORRUPTED);
    // A substring match, so a case may give only the start of the expected message.
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
}

// Window and stride settings below 1 make TensorFlow Lite 2.9 derive absurd
// output sizes (gigabytes, allocated and computed); the view refuses them.
struct WindowCase {
  const char *name;
  enum Kind { AVERAGE_POOL, MAX_POOL, CONV, DEPTHWISE_CONV } kind;
  // Filter sizes apply only to the two pools; the convolution cases pass 0 and take their window
  // from the filter tensor.
  int strideW, strideH, filterW, filterH;
  bool accepted;
};

class TfLiteModelViewWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(TfLiteModelViewWindowTest, WindowsAndStridesBelowOneAreRefused) {
  const WindowCase &c = GetParam();
  ModelWriter writer;
  // Fixed 4x4 input and 2x2 output; for valid settings the sizes agree, for example VALID with
  // stride 2 and filter 2 gives (4-2)/2+1 = 2, and stride 1 with filter 3 gives (4-3)/1+1 = 2.
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 4, 4, 1});
  const int output = writer.addTensor("output", ElementType::FLOAT32, {1, 2, 2, 1});
  using tflite_writer::Padding;
  switch (c.kind) {
    case WindowCase::AVERAGE_POOL:
      writer.addAveragePool2D(input, output, Padding::VALID, c.strideW, c.strideH, c.filterW,
                              c.filterH);
      break;
    case WindowCase::MAX_POOL:
      writer.addMaxPool2D(input, output, Padding::VALID, c.strideW, c.strideH, c.filterW,
                          c.filterH);
      break;
    case WindowCase::CONV: {
      // A 2x2 single-channel filter, so stride 2 in the valid case gives the 2x2 output.
      const int filter = writer.addConstantTensor("filter", {1, 2, 2, 1}, {1, 1, 1, 1});
      writer.addConv2D(input, filter, -1, output, Padding::VALID, c.strideW, c.strideH);
      break;
    }
    case WindowCase::DEPTHWISE_CONV: {
      const int filter = writer.addConstantTensor("filter", {1, 2, 2, 1}, {1, 1, 1, 1});
      // A single-channel bias matching the depth multiplier of 1 passed below.
      const int bias = writer.addConstantTensor("bias", {1}, {0});
      writer.addDepthwiseConv2D(input, filter, bias, output, Padding::VALID, c.strideW,
                                c.strideH, 1);
      break;
    }
  }
  writer.setInputs({input});
  writer.setOutputs({output});
  const std::string bytes = writer.finish();
  // Accepted cases must pass the full default graph check, not just the format.
  if (c.accepted) {
    EXPECT_NO_THROW(TfLiteModelView(bytes.data(), bytes.size()));
    return;
  }
  // Each graph has a single operator, so every refusal names operator 0.
  expectRefusedAsCorrupted(bytes, "operator 0");
}

// The name field becomes the test name through the generator lambda.
INSTANTIATE_TEST_SUITE_P(
    Cases, TfLiteModelViewWindowTest,
    testing::Values(WindowCase{"AveragePoolValid", WindowCase::AVERAGE_POOL, 2, 2, 2, 2, true},
                    WindowCase{"AveragePoolNegativeFilter", WindowCase::AVERAGE_POOL, 2, 2, -3, 2,
                               false},
                    WindowCase{"AveragePoolZeroFilterHeight", WindowCase::AVERAGE_POOL, 2, 2, 2,
                               0, false},
                    WindowCase{"MaxPoolValid", WindowCase::MAX_POOL, 1, 1, 3, 3, true},
                    WindowCase{"MaxPoolZeroStride", WindowCase::MAX_POOL, 0, 2, 2, 2, false},
                    WindowCase{"MaxPoolNegativeStrideHeight", WindowCase::MAX_POOL, 2, -1, 2, 2,
                               false},
                    WindowCase{"ConvValid", WindowCase::CONV, 2, 2, 0, 0, true},
                    WindowCase{"ConvZeroStride", WindowCase::CONV, 0, 1, 0, 0, false},
                    WindowCase{"DepthwiseConvValid", WindowCase::DEPTHWISE_CONV, 2, 2, 0, 0, true},
                    WindowCase{"DepthwiseConvNegativeStride", WindowCase::DEPTHWISE_CONV, 1, -2,
                               0, 0, false}),
    [](const testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// TensorFlow Lite 2.9 plans memory for graphs whose tensors have one
// writer, written before they are read; other graphs made its kernels write
// past a tensor's memory. Tensors: 0 input "a", 1 "b", 2 "c", 3 constant "k",
// all [1,4].
struct DataFlowCase {
  const char *name;
  void (*addOperators)(ModelWriter &writer);
  // A prefix of the expected refusal message, matched as a substring.
  const char *refusal;  // null: accepted
};

class TfLiteModelViewDataFlowTest : public testing::TestWithParam<DataFlowCase> {};

TEST_P(TfLiteModelViewDataFlowTest, GraphsTheRuntimeCannotPlanAreRefused) {
  const DataFlowCase &c = GetParam();
  ModelWriter writer;
  // Indexes follow the order added: a 0, b 1, c 2, k 3; the case lambdas use these numbers
  // directly.
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1, 4});
  writer.addTensor("b", ElementType::FLOAT32, {1, 4});
  const int last = writer.addTensor("c", ElementType::FLOAT32, {1, 4});
  writer.addConstantTensor("k", {1, 4}, {1, 2, 3, 4});
  c.addOperators(writer);
  writer.setInputs({a});
  writer.setOutputs({last});
  const std::string bytes = writer.finish();
  // Accepted graphs are also built and invoked by TensorFlow Lite, so the view's acceptance is
  // checked against the runtime.
  if (c.refusal == nullptr) {
    EXPECT_NO_THROW(TfLiteModelView(bytes.data(), bytes.size()));
    // The runtime agrees: it builds the interpreter and runs it.
    DirectRun run(bytes);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run.invoke());
    return;
  }
  expectRefusedAsCorrupted(bytes, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TfLiteModelViewDataFlowTest,
    testing::Values(
        DataFlowCase{"Chain",
                     [](ModelWriter &w) {
                       // Each tensor is written once, and b is written before ADD reads it.
                       w.addSoftmax(0, 1);
                       w.addAdd(1, 3, 2);
                     },
                     nullptr},
        DataFlowCase{"VariableStateReadFirst",
                     [](ModelWriter &w) {
                       // A variable tensor holds state, so reading it before any write is allowed.
                       w.setVariable(1);
                       w.addAdd(0, 1, 2);
                     },
                     nullptr},
        DataFlowCase{"SecondWriter",
                     [](ModelWriter &w) {
                       // The second SOFTMAX writes b again, so operator 1 is refused.
                       w.addSoftmax(0, 1);
                       w.addSoftmax(0, 1);
                       w.addSoftmax(1, 2);
                     },
                     "operator 1 (SOFTMAX) writes tensor 1, which is a graph input, a constant or written before."},
        DataFlowCase{"ReadBeforeWrite",
                     [](ModelWriter &w) {
                       // Operator 0 reads b, which only operator 1 writes.
                       w.addSoftmax(1, 2);
                       w.addSoftmax(0, 1);
                     },
                     "operator 0 (SOFTMAX) reads tensor 1 before anything writes it."},
        DataFlowCase{"WritesAConstant",
                     [](ModelWriter &w) {
                       // k is a constant, so writing it is refused even though its value is read
                       // later.
                       w.addSoftmax(0, 3);
                       w.addSoftmax(3, 2);
                     },
                     "operator 0 (SOFTMAX) writes tensor 3"},
        DataFlowCase{"WritesTheGraphInput",
                     [](ModelWriter &w) {
                       // Overwriting graph input a is refused.
                       w.addSoftmax(0, 0);
                       w.addSoftmax(0, 2);
                     },
                     "operator 0 (SOFTMAX) writes tensor 0"}),
    [](const testing::TestParamInfo<DataFlowCase> &info) { return std::string(info.param.name); });

TEST(TfLiteModelViewTest, ModelWithoutOutputsField) {
  ModelWriter writer;
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1, 2});
  const int b = writer.addTensor("b", ElementType::FLOAT32, {1, 2});
  writer.addSoftmax(a, b);
  writer.setInputs({a});
  writer.setOutputs({b});
  tflite_writer::WriteOptions options;
  // The writer leaves the subgraph's outputs field out entirely, which is different from writing
  // an empty list.
  options.omitOutputsField = true;
  const std::string bytes = writer.finish(options);
  TfLiteModelView view(bytes.data(), bytes.size());
  EXPECT_FALSE(view.hasOutputsField());
  EXPECT_TRUE(view.outputs().empty());
  try {
    // No outputs slot exists to repoint, so the rewrite is refused with ZQ_STATUS_UNSUPPORTED.
    replaceSubgraphOutputs(toChars(bytes), {1});
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_UNSUPPORTED);
    EXPECT_STREQ(e.what(), "Can't select outputs: the model's subgraph has no outputs field.");
  }
}

TEST(TfLiteModelViewTest, SelectedIntermediateOutputHoldsItsValuesAfterInvoke) {
  const std::vector<char> original = toChars(twoLayerNetwork());
  // Selects the intermediate hidden (2) next to the original out (4).
  const std::vector<char> rewritten = replaceSubgraphOutputs(original, {2, 4});
  // The appended vector starts 4-aligned and adds 4 × (1 + 2) = 12 bytes, so the total stays a
  // multiple of 4.
  EXPECT_EQ(rewritten.size() % 4, 0u);
  // The identifier is untouched, because the rewrite only appends bytes and changes one offset.
  EXPECT_EQ(std::memcmp(rewritten.data() + 4, "TFL3", 4), 0);

  TfLiteModelView view(rewritten.data(), rewritten.size());
  EXPECT_EQ(view.outputs(), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(view.tensorCount(), 5u);

  DirectRun run(toString(rewritten));
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(TfLiteInterpreterGetOutputTensorCount(run.interpreter()), 2);
  EXPECT_EQ(TfLiteInterpreterGetOutputTensorIndex(run.interpreter(), 0), 2);
  EXPECT_EQ(TfLiteInterpreterGetOutputTensorIndex(run.interpreter(), 1), 4);
  const float input[2] = {2.0f, 5.0f};
  run.setInput(0, input, sizeof(input));
  ASSERT_TRUE(run.invoke());
  // With input {2,5}: hidden = [2, 5, 2+5] = {2, 5, 7}.
  EXPECT_EQ(run.floatOutput(0), (std::vector<float>{2.0f, 5.0f, 7.0f}));
  // out = [2+5+7, 2*7-2] = {14, 12}.
  EXPECT_EQ(run.floatOutput(1), (std::vector<float>{14.0f, 12.0f}));
}

TEST(TfLiteModelViewTest, SelectingNoOutputsAndOnlyTheIntermediate) {
  const std::vector<char> original = toChars(twoLayerNetwork());
  // An empty list still appends a zero length word; the interpreter then reports no outputs.
  DirectRun none(toString(replaceSubgraphOutputs(original, {})));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(TfLiteInterpreterGetOutputTensorCount(none.interpreter()), 0);

  DirectRun hidden(toString(replaceSubgraphOutputs(original, {2})));
  ASSERT_TRUE(hidden.ok());
  const float input[2] = {1.0f, -1.0f};
  hidden.setInput(0, input, sizeof(input));
  ASSERT_TRUE(hidden.invoke());
  // With input {1,-1}: hidden = [1, -1, 1-1] = {1, -1, 0}.
  EXPECT_EQ(hidden.floatOutput(0), (std::vector<float>{1.0f, -1.0f, 0.0f}));
}

TEST(TfLiteModelViewTest, HelloWorldIntermediateTensorsAsOutputs) {
  const std::string bytes = testing_util::readFileBytes(
      testing_util::fixturePath("hello_world_float.tflite"));
  if (bytes.empty()) {
    // The model file is read from a fixture folder, and the test is skipped when that folder is
    // absent.
    GTEST_SKIP() << "fixture folder not available";
  }
  TfLiteModelView view(bytes.data(), bytes.size());
  ASSERT_EQ(view.tensorCount(), 10u);
  EXPECT_EQ(view.operatorCount(), 3u);
  ASSERT_EQ(view.inputs().size(), 1u);
  EXPECT_EQ(view.tensor(view.inputs()[0]).name, "serving_default_dense_input:0");
  ASSERT_EQ(view.outputs().size(), 1u);
  EXPECT_EQ(view.tensor(view.outputs()[0]).name, "StatefulPartitionedCall:0");
  // Tensors 7 and 8 are the two [1,16] hidden-layer results selected below.
  EXPECT_EQ(view.tensor(7).shape, (std::vector<int32_t>{1, 16}));
  EXPECT_EQ(view.tensor(8).shape, (std::vector<int32_t>{1, 16}));

  // The original output is kept last, so output 2 can be compared with the unmodified model.
  const std::vector<char> rewritten =
      replaceSubgraphOutputs(toChars(bytes), {7, 8, view.outputs()[0]});
  DirectRun run(toString(rewritten));
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(TfLiteInterpreterGetOutputTensorCount(run.interpreter()), 3);
  const float x = 1.0f;
  run.setInput(0, &x, sizeof(x));
  ASSERT_TRUE(run.invoke());
  const std::vector<float> first = run.floatOutput(0);
  const std::vector<float> second = run.floatOutput(1);
  ASSERT_EQ(first.size(), 16u);
  ASSERT_EQ(second.size(), 16u);
  // Both hidden layers end in RELU, and a trained net has active units.
  bool any_active = false;
  for (float v : first) {
    // RELU outputs can never be negative.
    EXPECT_GE(v, 0.0f);
    any_active = any_active || v > 0.0f;
  }
  EXPECT_TRUE(any_active);
  // The final output matches the unmodified model.
  DirectRun plain(bytes);
  ASSERT_TRUE(plain.ok());
  plain.setInput(0, &x, sizeof(x));
  ASSERT_TRUE(plain.invoke());
  // Adding outputs does not change the computation, so the final output equals that of the
  // original model.
  EXPECT_EQ(run.floatOutput(2), plain.floatOutput(0));
}

}  // namespace
}  // namespace zq
