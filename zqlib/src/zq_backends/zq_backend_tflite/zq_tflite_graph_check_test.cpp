// The model graph check: the networks real converters and the project's
// model tool make are accepted (and TensorFlow Lite agrees with the shapes
// the check computed), while every kind of hostile graph is refused with a
// reason naming the operator: operators outside the allow-list, control
// flow, broken further subgraphs, bad parameters and shapes, and graphs
// above the budgets.
#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_view.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_test_util.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace {

using tflite_writer::ElementType;
using tflite_writer::ModelWriter;
using tflite_writer::Padding;
using testing_util::DirectRun;

// Copies the values' bytes as they lie in memory, four per value, for use as the raw buffer of a
// constant tensor; an empty vector gives an empty string.
std::string int32Bytes(const std::vector<int32_t> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * 4);
}

// Same as int32Bytes with eight bytes per value, for constants declared INT64, such as the
// EXPAND_DIMS axis below.
std::string int64Bytes(const std::vector<int64_t> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * 8);
}

// ------------------------------------------------- networks that must load

TEST(GraphCheckTest, ConverterFixturesAreAcceptedOrRefusedForTheirCustomOperators) {
  // Each fixture pairs a converter-made model with the refusal it must get; the refusal text only
  // has to appear somewhere inside the exception message, so it can be a fragment such as the
  // start of a quoted custom operator name.
  const struct {
    const char *file;
    const char *refusal;  // null: accepted
  } fixtures[] = {
      {"hello_world_float.tflite", nullptr},
      {"trained_lstm.tflite", nullptr},
      {"micro_speech_quantized.tflite", nullptr},
      {"keyword_scrambled.tflite", nullptr},
      {"audio_preprocessor_float.tflite", "(CUSTOM) is the custom operator \"Signal"},
  };
  for (const auto &fixture : fixtures) {
    const std::string bytes = testing_util::readFileBytes(testing_util::fixturePath(fixture.file));
    // An empty read is taken to mean the fixture folder is absent; GTEST_SKIP returns from the
    // whole test, so the later fixtures are not tried either.
    if (bytes.empty()) GTEST_SKIP() << "fixture folder not available";
    if (fixture.refusal == nullptr) {
      // Building the view is expected to run the graph check, so an accepted fixture is one whose
      // constructor throws nothing.
      EXPECT_NO_THROW(TfLiteModelView(bytes.data(), bytes.size())) << fixture.file;
      continue;
    }
    // A refused fixture must throw zq::Exception with ZQ_STATUS_UNSUPPORTED; if the constructor
    // returns instead, ADD_FAILURE records it and the loop goes on to the next fixture.
    try {
      TfLiteModelView view(bytes.data(), bytes.size());
      ADD_FAILURE() << fixture.file << " accepted";
    } catch (const Exception &e) {
      EXPECT_EQ(e.code(), ZQ_STATUS_UNSUPPORTED) << e.what();
      EXPECT_NE(std::string(e.what()).find(fixture.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(GraphCheckTest, BundledModelIsAcceptedWellInsideTheLimits) {
  const std::string path = std::string(ZQ_SOURCE_DIR) + "/model/zq_audio.bin";
  Container container;
  // A missing or unreadable bundle skips the test rather than failing it, since any Exception from
  // loadContainer leads to the skip.
  try {
    loadContainer(path, container);
  } catch (const Exception &e) {
    GTEST_SKIP() << "no bundled model: " << e.what();
  }
  std::vector<char> model;
  // The container's "tflite" stream holds the model bytes; checkModelGraph throws if they break
  // any rule or limit, which fails the test.
  readStream(container, "tflite", model);
  const GraphCost cost = checkModelGraph(model.data(), model.size());
  // The limits leave room for networks several times larger.
  EXPECT_LT(cost.macs * 4, kMaxMacsPerRun);
  EXPECT_LT(cost.arenaBytes * 4, kMaxArenaBytes);
  EXPECT_LT(cost.largestTensorElements * 4, kMaxTensorElements);
}

// Every accepted operator in one graph; the runtime builds it, computes the
// same output shapes as the check and runs it.
TEST(GraphCheckTest, AcceptedOperatorsRunWithTheShapesTheCheckComputed) {
  // Each declared shape below must equal the one the check computes itself, so a single wrong
  // shape would throw at the checkModelGraph call before the runtime is tried.
  ModelWriter w;
  const int input = w.addTensor("input", ElementType::FLOAT32, {1, 8, 6, 2});
  const int filter = w.addConstantTensor("filter", {4, 3, 3, 2}, std::vector<float>(72, 0.01f));
  const int bias = w.addConstantTensor("bias", {4}, {0, 1, 2, 3});
  // SAME padding with stride 2 rounds up: 8/2 gives 4 rows, 6/2 gives 3 columns, and the four
  // filters give four channels, so the output is [1,4,3,4].
  const int conv = w.addTensor("conv", ElementType::FLOAT32, {1, 4, 3, 4});
  w.addConv2D(input, filter, bias, conv, Padding::SAME, 2, 2, tflite_writer::Activation::RELU);
  const int dw_filter = w.addConstantTensor("dw", {1, 3, 3, 8}, std::vector<float>(72, 0.1f));
  const int dw_bias = w.addConstantTensor("dwb", {8}, std::vector<float>(8, 0.0f));
  // A VALID 3x3 window at stride 1 leaves 4-3+1 = 2 rows and 3-3+1 = 1 column; a depth multiplier
  // of 2 on 4 channels gives 8, matching the filter's last axis.
  const int dw = w.addTensor("dwout", ElementType::FLOAT32, {1, 2, 1, 8});
  w.addDepthwiseConv2D(conv, dw_filter, dw_bias, dw, Padding::VALID, 1, 1, 2);
  const int pool = w.addTensor("pool", ElementType::FLOAT32, {1, 1, 1, 8});
  w.addMaxPool2D(dw, pool, Padding::VALID, 1, 2, 1, 2);
  // The paddings hold one (before, after) row per axis: axis 1 gets 1 and 2, and axis 3 gets 0 and
  // 1, so [1,1,1,8] becomes [1,4,1,9].
  const int paddings = w.addConstantRawTensor("paddings", ElementType::INT32, {4, 2},
                                              int32Bytes({0, 0, 1, 2, 0, 0, 0, 1}));
  const int padded = w.addTensor("padded", ElementType::FLOAT32, {1, 4, 1, 9});
  w.addOperator(34 /* PAD */, {pool, paddings}, {padded});
  const int perm = w.addConstantInt32Tensor("perm", {4}, {0, 3, 1, 2});
  // The permutation {0,3,1,2} takes axes 0, 3, 1 and 2 of [1,4,1,9] in that order, giving
  // [1,9,4,1]; SQUEEZE then drops both size-1 axes to leave [9,4].
  const int transposed = w.addTensor("transposed", ElementType::FLOAT32, {1, 9, 4, 1});
  w.addOperator(39 /* TRANSPOSE */, {padded, perm}, {transposed});
  const int squeezed = w.addTensor("squeezed", ElementType::FLOAT32, {9, 4});
  w.addOperator(43 /* SQUEEZE */, {transposed}, {squeezed});
  // A scalar INT64 axis of -1 appends the new axis after the last one, giving [9,4,1], and
  // exercises the 64-bit form of the axis input.
  const int axis = w.addConstantRawTensor("axis", ElementType::INT64, {}, int64Bytes({-1}));
  const int expanded = w.addTensor("expanded", ElementType::FLOAT32, {9, 4, 1});
  w.addOperator(70 /* EXPAND_DIMS */, {squeezed, axis}, {expanded});
  const int joined = w.addTensor("joined", ElementType::FLOAT32, {18, 4, 1});
  // The same tensor is passed as both inputs; joining along axis 0 gives 9+9 = 18 rows, so
  // [18,4,1].
  w.addOperator(2 /* CONCATENATION, axis 0 */, {expanded, expanded}, {joined});
  // Axes 2 and -2 both count within a three-axis tensor and name axes 2 and 1; with keep-dims set,
  // both shrink to 1, giving [18,1,1].
  const int axes = w.addConstantInt32Tensor("axes", {2}, {2, -2});
  const int mean = w.addTensor("mean", ElementType::FLOAT32, {18, 1, 1});
  w.addMean(joined, axes, mean, true);
  const int shape = w.addConstantInt32Tensor("shape", {2}, {1, -1});
  const int flat = w.addTensor("flat", ElementType::FLOAT32, {1, 18});
  // The -1 takes all elements left after the leading 1, which is 18, giving [1,18].
  w.addReshape(mean, shape, flat, {1, -1});
  const int weights = w.addConstantTensor("weights", {8, 18}, std::vector<float>(144, 0.5f));
  const int dense = w.addTensor("dense", ElementType::FLOAT32, {1, 8});
  // Weights [8,18] match the 18 inputs and give 8 outputs; -1 stands where the other layers pass a
  // bias tensor index.
  w.addFullyConnected(flat, weights, -1, dense);
  const int scale = w.addConstantTensor("scale", {8}, std::vector<float>(8, 2.0f));
  const int scaled = w.addTensor("scaled", ElementType::FLOAT32, {1, 8});
  // The [8] scale broadcasts over the [1,8] activations, so the shape stays [1,8].
  w.addOperator(18 /* MUL */, {dense, scale}, {scaled});
  const int tanh = w.addTensor("tanh", ElementType::FLOAT32, {1, 8});
  w.addOperator(28 /* TANH */, {scaled}, {tanh});
  const int output = w.addTensor("output", ElementType::FLOAT32, {1, 8});
  w.addSoftmax(tanh, output);
  w.setInputs({input});
  w.setOutputs({output});
  const std::string bytes = w.finish();

  // The check is called directly to read the cost; DirectRun then builds an interpreter over the
  // same bytes, so the runtime makes its own pass over the shapes.
  const GraphCost cost = checkModelGraph(bytes.data(), bytes.size());
  EXPECT_GT(cost.macs, 0u);
  DirectRun run(bytes);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.invoke());
  const TfLiteTensor *p_output = TfLiteInterpreterGetOutputTensor(run.interpreter(), 0);
  // The runtime's output rank and width must equal the [1,8] that the check required the file to
  // declare.
  ASSERT_EQ(TfLiteTensorNumDims(p_output), 2);
  EXPECT_EQ(TfLiteTensorDim(p_output, 1), 8);
  float sum = 0;
  for (float v : run.floatOutput(0)) sum += v;
  // Softmax over the last axis sums to one, which shows that the whole chain ran and produced
  // finite values.
  EXPECT_NEAR(sum, 1.0f, 1e-5);
}

// ------------------------------------------------------ refused networks

struct RefusalCase {
  // The name generator of each suite uses this as the test suffix, so it must be a valid gtest
  // name and unique within its suite.
  const char *name;
  // The model bytes are built only when the case runs, inside the test body.
  std::function<std::string()> model;
  int code;
  // Matched as a substring of e.what(), so the text may leave out the subgraph and operator
  // prefix.
  const char *reason;  // part of the message
};

// Lets gtest print a case by its name rather than by the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const RefusalCase &c) { return out << c.name; }

// input [1,4] float -> op(code) with extra inputs -> output of out_shape.
std::string singleOperator(int32_t code, const std::vector<int32_t> &in_shape,
                           const std::vector<int32_t> &out_shape,
                           const std::function<std::vector<int32_t>(ModelWriter &)> &extra_inputs =
                               nullptr) {
  // Builds one subgraph that feeds the float input, and any extra inputs the callback adds, to a
  // single operator with the raw code given.
  ModelWriter w;
  const int input = w.addTensor("input", ElementType::FLOAT32, in_shape);
  std::vector<int32_t> inputs = {input};
  if (extra_inputs) {
    // The callback writes into the same writer, so the tensor indices it returns are valid here
    // and come after the input's index.
    for (int32_t index : extra_inputs(w)) inputs.push_back(index);
  }
  // The output is added after the extras, so its index depends on how many tensors the callback
  // added.
  const int output = w.addTensor("output", ElementType::FLOAT32, out_shape);
  w.addOperator(code, inputs, {output});
  w.setInputs({input});
  w.setOutputs({output});
  return w.finish();
}

std::function<std::vector<int32_t>(ModelWriter &)> int32Constant(std::vector<int32_t> shape,
                                                                 std::vector<int32_t> values) {
  // Captures shape and values by copy, so the returned function stays usable after this call
  // returns and adds a fresh constant each time it runs.
  return [=](ModelWriter &w) {
    return std::vector<int32_t>{w.addConstantRawTensor("c", ElementType::INT32, shape, int32Bytes(values))};
  };
}

// A valid softmax graph with extra as a second subgraph.
std::string withSecondSubgraph(const std::function<void(ModelWriter &)> &extra) {
  // The second subgraph is filled in its own writer and then attached; the first subgraph is a
  // plain softmax that passes, so any refusal comes from the attached one and names subgraph 1.
  ModelWriter second;
  extra(second);
  ModelWriter w;
  const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4});
  const int b = w.addTensor("b", ElementType::FLOAT32, {1, 4});
  w.addSoftmax(a, b);
  w.setInputs({a});
  w.setOutputs({b});
  w.addSubgraph(second);
  return w.finish();
}

class GraphCheckRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GraphCheckRefusalTest, IsRefusedWithTheReason) {
  const RefusalCase &c = GetParam();
  const std::string bytes = c.model();
  // Constructing the view must throw; reaching FAIL means the model was accepted.
  try {
    TfLiteModelView view(bytes.data(), bytes.size());
    FAIL() << "accepted";
  } catch (const Exception &e) {
    // Both the status code and the message fragment must match, so a model refused for some other
    // reason still fails the case.
    EXPECT_EQ(e.code(), c.code) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
  }
}

// Each code here is refused by the allow-list before its parameters matter; for example, TILE
// multiplies the 8 columns by 536870913, and 8 * 536870913 = 2^32 + 8 wraps to 8 in 32 bits, which
// would match the declared [1,8]. An unknown code is reported by its number.
INSTANTIATE_TEST_SUITE_P(
    OutsideTheAllowList, GraphCheckRefusalTest,
    ::testing::Values(
        // Multiples whose product wraps a 32-bit shape; kernels that index
        // with values from the data; a window radius without bounds.
        RefusalCase{"TileOverflowingItsShape",
                    [] { return singleOperator(69, {1, 8}, {1, 8}, int32Constant({2}, {1, 536870913})); },
                    ZQ_STATUS_UNSUPPORTED, "operator 0 (TILE) is not among the operators"},
        RefusalCase{"ScatterNd",
                    [] { return singleOperator(122, {1, 4}, {1, 4}, int32Constant({1, 2}, {0, 100000})); },
                    ZQ_STATUS_UNSUPPORTED, "(SCATTER_ND)"},
        RefusalCase{"SparseToDense",
                    [] { return singleOperator(68, {1, 4}, {1, 4}, int32Constant({1}, {100000})); },
                    ZQ_STATUS_UNSUPPORTED, "(SPARSE_TO_DENSE)"},
        RefusalCase{"Gather", [] { return singleOperator(36, {1, 4}, {1, 4}, int32Constant({1}, {100000})); },
                    ZQ_STATUS_UNSUPPORTED, "(GATHER)"},
        RefusalCase{"GatherNd", [] { return singleOperator(107, {1, 4}, {1, 4}, int32Constant({1}, {100000})); },
                    ZQ_STATUS_UNSUPPORTED, "(GATHER_ND)"},
        RefusalCase{"LocalResponseNormalization", [] { return singleOperator(13, {1, 1, 1, 4}, {1, 1, 1, 4}); },
                    ZQ_STATUS_UNSUPPORTED, "(LOCAL_RESPONSE_NORMALIZATION)"},
        RefusalCase{"EmbeddingLookup",
                    [] { return singleOperator(7, {4, 2}, {1, 2}, int32Constant({1}, {100000})); },
                    ZQ_STATUS_UNSUPPORTED, "(EMBEDDING_LOOKUP)"},
        RefusalCase{"Custom", [] { return singleOperator(32, {1, 4}, {1, 4}); }, ZQ_STATUS_UNSUPPORTED,
                    "(CUSTOM) is the custom operator"},
        RefusalCase{"UnknownCode", [] { return singleOperator(4000, {1, 4}, {1, 4}); }, ZQ_STATUS_UNSUPPORTED,
                    "(builtin operator 4000)"},
        // Control flow is refused outright: no subgraph but the first runs.
        RefusalCase{"While", [] { return singleOperator(119, {1, 4}, {1, 4}); }, ZQ_STATUS_UNSUPPORTED,
                    "(WHILE) is control flow"},
        RefusalCase{"If", [] { return singleOperator(118, {1, 4}, {1, 4}); }, ZQ_STATUS_UNSUPPORTED,
                    "(IF) is control flow"},
        RefusalCase{"CallOnce", [] { return singleOperator(129, {1, 4}, {1, 4}); }, ZQ_STATUS_UNSUPPORTED,
                    "(CALL_ONCE) is control flow"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// Each model is valid in subgraph 0 and broken only in subgraph 1, which can never run; the check
// still walks it, so each message begins with "subgraph 1".
INSTANTIATE_TEST_SUITE_P(
    FurtherSubgraphs, GraphCheckRefusalTest,
    ::testing::Values(
        RefusalCase{"TensorWrittenTwice",
                    [] {
                      // The two softmax operators both write b, tensor 1, so the second one,
                      // operator 1, is the one refused.
                      return withSecondSubgraph([](ModelWriter &g) {
                        const int a = g.addTensor("a", ElementType::FLOAT32, {1, 4});
                        const int b = g.addTensor("b", ElementType::FLOAT32, {1, 4});
                        g.addSoftmax(a, b);
                        g.addSoftmax(a, b);
                        g.setInputs({a});
                        g.setOutputs({b});
                      });
                    },
                    ZQ_STATUS_CORRUPTED, "subgraph 1 operator 1 (SOFTMAX) writes tensor 1"},
        RefusalCase{"NegativePoolingWidth",
                    [] {
                      return withSecondSubgraph([](ModelWriter &g) {
                        const int a = g.addTensor("a", ElementType::FLOAT32, {1, 4, 4, 1});
                        const int b = g.addTensor("b", ElementType::FLOAT32, {1, 4, 4, 1});
                        // The window width of -65536 is refused as a parameter before any output
                        // size is computed from it.
                        g.addAveragePool2D(a, b, Padding::SAME, 1, 1, -65536, 1);
                        g.setInputs({a});
                        g.setOutputs({b});
                      });
                    },
                    ZQ_STATUS_CORRUPTED, "subgraph 1 operator 0 (AVERAGE_POOL_2D) has a window"},
        RefusalCase{"DisallowedOperator",
                    [] {
                      return withSecondSubgraph([](ModelWriter &g) {
                        const int a = g.addTensor("a", ElementType::FLOAT32, {1, 4});
                        const int b = g.addTensor("b", ElementType::FLOAT32, {1, 4});
                        g.addOperator(36, {a, a}, {b});
                        g.setInputs({a});
                        g.setOutputs({b});
                      });
                    },
                    ZQ_STATUS_UNSUPPORTED, "subgraph 1 operator 0 (GATHER)"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// Every case here is ZQ_STATUS_CORRUPTED. NegativePadding declares the [1,3] that a padding of -1
// would give, so only the sign check refuses it; HugePadding adds 2147483647 to 4, which goes past
// the int32 range.
INSTANTIATE_TEST_SUITE_P(
    ParametersAndShapes, GraphCheckRefusalTest,
    ::testing::Values(
        RefusalCase{"DeclaredShapeDiffersFromTheComputedOne",
                    [] { return singleOperator(19 /* RELU */, {1, 4}, {1, 400}); }, ZQ_STATUS_CORRUPTED,
                    "(RELU) declares output 0 as [1,400] but computes [1,4]"},
        RefusalCase{"ReshapeChangingTheElementCount",
                    [] { return singleOperator(22, {1, 4}, {1, 8}, int32Constant({2}, {1, 8})); },
                    ZQ_STATUS_CORRUPTED, "(RESHAPE) cannot reshape [1,4] to [1,8]"},
        RefusalCase{"ReshapeWithAComputedShape",
                    [] {
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4});
                      // The shape comes from s, a graph input of type INT32, so its values exist
                      // only at run time, even though the declared [4,1] would fit the element
                      // count.
                      const int s = w.addTensor("s", ElementType::INT32, {2});
                      const int b = w.addTensor("b", ElementType::FLOAT32, {4, 1});
                      w.addReshape(a, s, b, {4, 1});
                      w.setInputs({a, s});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "needs the new shape as a constant"},
        RefusalCase{"NegativePadding",
                    [] { return singleOperator(34, {1, 4}, {1, 3}, int32Constant({2, 2}, {0, 0, -1, 0})); },
                    ZQ_STATUS_CORRUPTED, "(PAD) pads axis 1 by -1 and 0"},
        RefusalCase{"HugePadding",
                    [] { return singleOperator(34, {1, 4}, {1, 4}, int32Constant({2, 2}, {0, 0, 0, 2147483647})); },
                    ZQ_STATUS_CORRUPTED, "(PAD) pads axis 1"},
        RefusalCase{"MeanOverAnAxisThatIsNotThere",
                    [] { return singleOperator(40, {1, 4}, {1}, int32Constant({1}, {7})); },
                    ZQ_STATUS_CORRUPTED, "(MEAN) names axis 7 of a tensor with 2 axes"},
        RefusalCase{"TransposeWithARepeatedAxis",
                    [] { return singleOperator(39, {1, 4}, {4, 4}, int32Constant({2}, {1, 1})); },
                    ZQ_STATUS_CORRUPTED, "(TRANSPOSE) has no valid permutation"},
        RefusalCase{"BroadcastOfIncompatibleShapes",
                    [] {
                      // The trailing axes 4 and 3 differ and neither is 1, so [1,4] and [3] cannot
                      // broadcast.
                      return singleOperator(0 /* ADD */, {1, 4}, {1, 4}, [](ModelWriter &w) {
                        return std::vector<int32_t>{w.addConstantTensor("k", {3}, {1, 2, 3})};
                      });
                    },
                    ZQ_STATUS_CORRUPTED, "(ADD) cannot broadcast [1,4] with [3]"},
        RefusalCase{"ConvFilterForOtherChannels",
                    [] {
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4, 4, 3});
                      // The filter's last axis, 2, is its input depth and does not match the
                      // input's 3 channels.
                      const int f = w.addConstantTensor("f", {2, 1, 1, 2}, {1, 1, 1, 1});
                      const int b = w.addTensor("b", ElementType::FLOAT32, {1, 4, 4, 2});
                      w.addConv2D(a, f, -1, b, Padding::SAME, 1, 1);
                      w.setInputs({a});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "(CONV_2D) has a filter [2,1,1,2] for an input [1,4,4,3]"},
        RefusalCase{"DepthMultiplierAgainstTheFilter",
                    [] {
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4, 4, 2});
                      // With 2 input channels, a depth multiplier of 5 would need 10 filter
                      // channels, but the filter's last axis holds 2.
                      const int f = w.addConstantTensor("f", {1, 1, 1, 2}, {1, 1});
                      const int bias = w.addConstantTensor("bias", {2}, {0, 0});
                      const int b = w.addTensor("b", ElementType::FLOAT32, {1, 4, 4, 2});
                      w.addDepthwiseConv2D(a, f, bias, b, Padding::SAME, 1, 1, 5);
                      w.setInputs({a});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "(DEPTHWISE_CONV_2D) has a depth multiplier of 5"},
        RefusalCase{"FullyConnectedWeightsForAnotherDepth",
                    [] {
                      // The weights' second axis, 3, must equal the input's last axis, which is 5.
                      return singleOperator(9, {1, 5}, {1, 2}, [](ModelWriter &w) {
                        return std::vector<int32_t>{w.addConstantTensor("w", {2, 3}, {1, 1, 1, 1, 1, 1})};
                      });
                    },
                    ZQ_STATUS_CORRUPTED, "(FULLY_CONNECTED) has weights [2,3] for an input [1,5]"},
        // Kernels write the output by the input's element type.
        RefusalCase{"FloatSoftmaxIntoInt16",
                    [] {
                      // The shape is valid; only the INT16 output type differs from the FLOAT32
                      // input, whose type the kernel writes by.
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4});
                      const int b = w.addTensor("b", ElementType::INT16, {1, 4});
                      w.addSoftmax(a, b);
                      w.setInputs({a});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "(SOFTMAX) mixes element types"},
        RefusalCase{"FloatMeanIntoInt8",
                    [] {
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4});
                      const int axes = w.addConstantInt32Tensor("axes", {1}, {1});
                      // Reducing axis 1 without keep-dims turns [1,4] into [1], so the shape is
                      // right and only the INT8 type is wrong.
                      const int b = w.addTensor("b", ElementType::INT8, {1});
                      w.addMean(a, axes, b, false);
                      w.setInputs({a});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "(MEAN) mixes element types"},
        RefusalCase{"OutputNothingWrites",
                    [] {
                      ModelWriter w;
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 4});
                      const int b = w.addTensor("b", ElementType::FLOAT32, {1, 4});
                      // stale is listed as a graph output, but no operator writes it; every other
                      // part of the graph is valid.
                      const int stale = w.addTensor("stale", ElementType::FLOAT32, {1, 8});
                      w.addSoftmax(a, b);
                      w.setInputs({a});
                      w.setOutputs({b, stale});
                      return w.finish();
                    },
                    ZQ_STATUS_CORRUPTED, "graph output 2 is never written"},
        RefusalCase{"EmptyTensor", [] { return singleOperator(19, {1, 0}, {1, 0}); }, ZQ_STATUS_CORRUPTED,
                    "(RELU) writes the empty tensor 1"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// HugeInput has 2^28 = 268435456 elements, above the 2^26 limit. TensorsAboveTheArena sits exactly
// at 2^26 elements, so the element limit passes, but its two float tensors take 2 * 4 * 2^26 =
// 536870912 bytes, twice the 256 MiB arena limit.
INSTANTIATE_TEST_SUITE_P(
    Budgets, GraphCheckRefusalTest,
    ::testing::Values(
        // An input of 2^28 elements would cost gigabytes per engine.
        RefusalCase{"HugeInput", [] { return singleOperator(19, {1, 1 << 28}, {1, 1 << 28}); },
                    ZQ_STATUS_OUT_OF_RANGE, "tensor 0 [1,268435456] holds 268435456 elements"},
        RefusalCase{"TensorsAboveTheArena", [] { return singleOperator(19, {1, 1 << 26}, {1, 1 << 26}); },
                    ZQ_STATUS_OUT_OF_RANGE, "its tensors need 536870912 bytes"},
        // A 3 KB file asking for billions of operations per run.
        RefusalCase{"PoolingWindowAboveTheWorkBudget",
                    [] {
                      ModelWriter w;
                      // Each of the 1024 * 1024 outputs averages a 64 x 64 window, so 2^20 * 2^12
                      // = 4294967296 operations, far above the 500 000 000 budget, while the
                      // declared shapes are themselves valid.
                      const int a = w.addTensor("a", ElementType::FLOAT32, {1, 1024, 1024, 1});
                      const int b = w.addTensor("b", ElementType::FLOAT32, {1, 1024, 1024, 1});
                      w.addAveragePool2D(a, b, Padding::SAME, 1, 1, 64, 64);
                      w.setInputs({a});
                      w.setOutputs({b});
                      return w.finish();
                    },
                    ZQ_STATUS_OUT_OF_RANGE, "a run needs 4294967296 multiply-accumulates"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

}  // namespace
}  // namespace zq
