// Layouts and forward of the TensorFlow Lite backend on generated networks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "zq_backend_test_models.h"
#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_view.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_test_util.h"

namespace zq {
namespace {

using namespace testing_util;

// The function name that every failure thrown by forward carries in its description.
constexpr char kForward[] = "zq::NetBackendTfLite::Impl::forward";

// Each test gets its own ScratchDir. m_count gives each container its own file name (m0.bin,
// m1.bin, …), so several backends in one test never overwrite each other's model.
class NetBackendForwardTest : public ::testing::Test {
 protected:
  // A loaded CPU backend for model with the given specification stream.
  std::unique_ptr<INetBackend> loaded(const std::string &model, const std::string &spec) {
    std::unique_ptr<INetBackend> backend(createNetBackendTFlite(DEVICE_CPU, 0));
    // Both name lists are empty, so the backend takes its input and output names from the
    // specification stream written into the container.
    backend->load(writeModelContainer(m_dir, model, spec, "m" + std::to_string(m_count++) + ".bin"),
                  {}, {}, "", "");
    return backend;
  }

  // One source per srcLayout and one empty destination per output.
  static std::vector<Tensor> sourcesFor(const INetBackend &backend) {
    std::vector<Tensor> sources;
    for (size_t i = 0; i < backend.inputNames().size(); ++i) {
      // Sources built from srcLayout match the network input exactly: batch 1 and the input's
      // shape and type.
      sources.emplace_back(backend.srcLayout(i));
    }
    return sources;
  }

  static TensorLayout floatLayout(const TensorSize &size) {
    return TensorLayout(FLOAT_32, TENSOR_NHWC, size);
  }

  static std::vector<float> floats(const Tensor &tensor) {
    // Reads elementCount floats from the start of the data, which holds only for a dense FLOAT_32
    // tensor.
    std::vector<float> values(static_cast<size_t>(tensor.layout().elementCount));
    std::memcpy(values.data(), tensor.data(), values.size() * sizeof(float));
    return values;
  }

  static void setFloats(Tensor &tensor, const std::vector<float> &values) {
    // ASSERT_EQ inside a void helper returns only from the helper. The test goes on, but the
    // failure is still recorded.
    ASSERT_EQ(static_cast<size_t>(tensor.layout().elementCount), values.size());
    std::memcpy(tensor.data(), values.data(), values.size() * sizeof(float));
  }

  ScratchDir m_dir;
  int m_count = 0;
};

TEST_F(NetBackendForwardTest, LayoutsOfTheEngineNetwork) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  const TensorLayout src = backend->srcLayout(0);
  EXPECT_EQ(src.dataType, FLOAT_32);
  EXPECT_EQ(src.format, TENSOR_NHWC);
  // The engine network's input holds 96*48 = 4608 floats per item.
  EXPECT_EQ(src.size, (TensorSize{1, 96, 48, 1}));
  // This specification has no ch_order, so the source reports ORDER_NONE.
  EXPECT_EQ(src.channelOrder, ORDER_NONE);
  EXPECT_TRUE(src.contiguous);
  const TensorLayout dst = backend->dstLayout(0);
  EXPECT_EQ(dst.dataType, FLOAT_32);
  EXPECT_EQ(dst.format, TENSOR_OTHER);
  EXPECT_EQ(dst.size, (TensorSize{1, 8}));
  EXPECT_EQ(dst.channelOrder, ORDER_NONE);
  // Index 1 is the first out-of-range index, because the network has exactly one input and one
  // output. The check also rejects large indices such as 1000.
  for (uint64_t index : {1ull, 2ull, 1000ull}) {
    EXPECT_ZQ_THROW_IN(backend->srcLayout(index), ZQ_STATUS_OPERATION_ERROR,
                       "Unacceptable index of source tensor",
                       "zq::NetBackendTfLite::Impl::srcLayout");
    EXPECT_ZQ_THROW_IN(backend->dstLayout(index), ZQ_STATUS_OPERATION_ERROR,
                       "Unacceptable index of destination tensor",
                       "zq::NetBackendTfLite::Impl::dstLayout");
  }
}

TEST_F(NetBackendForwardTest, ChannelOrderOfTheSpecificationOnSourcesOnly) {
  auto backend = loaded(engineNetwork(),
                        specJson({"input"}, {"dense"}, ", \"ch_order\": \"ORDER_BGR\""));
  EXPECT_EQ(backend->srcLayout(0).channelOrder, ORDER_BGR);
  EXPECT_EQ(backend->dstLayout(0).channelOrder, ORDER_NONE);
}

TEST_F(NetBackendForwardTest, TypeMappingOfLayouts) {
  auto uint8 = loaded(typedInputNetwork(ElementType::UINT8), specJson({"x"}, {"y"}));
  // A uint8 input maps to FIXED_8.
  EXPECT_EQ(uint8->srcLayout(0).dataType, FIXED_8);
  // Fewer than three axes: the format is stored as TENSOR_OTHER.
  EXPECT_EQ(uint8->srcLayout(0).format, TENSOR_OTHER);
  EXPECT_EQ(uint8->dstLayout(0).dataType, FIXED_8);
  EXPECT_EQ(uint8->dstLayout(0).size, (TensorSize{4}));

  auto int8 = loaded(int8OutputNetwork(), specJson({"x"}, {"q"}));
  // An int8 output is still reported as FLOAT_32. forward therefore copies only the TFLite
  // tensor's own byte count into it.
  EXPECT_EQ(int8->dstLayout(0).dataType, FLOAT_32);

  // Constant tensors named as outputs: int32 shape, and an int16 table.
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::FLOAT32, {1, 2});
  const int y = writer.addTensor("y", ElementType::FLOAT32, {1, 2});
  // dstLayout indices follow the specification's order. Here 0 is the int32 constant (FIXED_32), 1
  // is the int16 table (FIXED_16) and 2 is y.
  writer.addConstantInt32Tensor("shape32", {2}, {1, 2});
  // Three int16 elements take 2 bytes each, so the raw data is 6 bytes.
  writer.addConstantRawTensor("table16", ElementType::INT16, {3}, std::string(6, '\1'));
  writer.addSoftmax(x, y);
  writer.setInputs({x});
  writer.setOutputs({y});
  auto constants = loaded(writer.finish(), specJson({"x"}, {"shape32", "table16", "y"}));
  EXPECT_EQ(constants->dstLayout(0).dataType, FIXED_32);
  EXPECT_EQ(constants->dstLayout(1).dataType, FIXED_16);
  EXPECT_EQ(constants->dstLayout(2).dataType, FLOAT_32);
}

TEST_F(NetBackendForwardTest, FiveDimensionTensorsFailInTheShape) {
  ModelWriter in5;
  const int a = in5.addTensor("a", ElementType::FLOAT32, {1, 1, 2, 2, 3});
  const int b = in5.addTensor("b", ElementType::FLOAT32, {1, 12});
  in5.addReshape(a, -1, b, {1, 12});
  in5.setInputs({a});
  in5.setOutputs({b});
  // load accepts the 5-axis input. Only asking for its layout fails, because shapeOf pushes a
  // fifth axis into TensorSize, which throws ZQ_STATUS_CAPACITY_EXCEEDED.
  auto backend = loaded(in5.finish(), specJson({"a"}, {"b"}));
  try {
    backend->srcLayout(0);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_CAPACITY_EXCEEDED) << e.description();
  }
  // The 2-axis output is unaffected by the 5-axis input.
  EXPECT_EQ(backend->dstLayout(0).size, (TensorSize{1, 12}));

  ModelWriter out5;
  const int c = out5.addTensor("c", ElementType::FLOAT32, {1, 12});
  const int d = out5.addTensor("d", ElementType::FLOAT32, {1, 1, 2, 2, 3});
  out5.addReshape(c, -1, d, {1, 1, 2, 2, 3});
  out5.setInputs({c});
  out5.setOutputs({d});
  auto backend5 = loaded(out5.finish(), specJson({"c"}, {"d"}));
  try {
    backend5->dstLayout(0);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_CAPACITY_EXCEEDED) << e.description();
  }
}

// Input that makes engine network output u equal to (u + 1) * value(u) / 1000 + u.
void fillEngineInput(Tensor &source, int32_t batch_item, float scale) {
  // data(batch_item, 0, 0, 0) is where that item starts. Its 4608 floats are set to scale times 1,
  // 2, …, 4608.
  float *p_values = static_cast<float *>(source.data(batch_item, 0, 0, 0));
  for (int f = 0; f < 96 * 48; ++f) {
    p_values[f] = scale * static_cast<float>(f + 1);
  }
}

std::vector<float> engineOutput(float scale) {
  std::vector<float> expected(8);
  for (int u = 0; u < 8; ++u) {
    // For example, with scale 1 and u = 7 the result is 8 * 8 / 1000 + 7 = 7.064. With scale -2
    // and u = 0 it is -0.002.
    expected[u] = scale * static_cast<float>(u + 1) * (u + 1) / 1000.0f + u;
  }
  return expected;
}

void expectNear(const std::vector<float> &actual, const std::vector<float> &expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // The tolerance of 1e-4 allows for float rounding in the network's sums.
    EXPECT_NEAR(actual[i], expected[i], 1e-4) << "element " << i;
  }
}

TEST_F(NetBackendForwardTest, BatchOneGivesTheOutputShapeAndKeepsStorage) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  std::vector<Tensor> destinations(1);
  fillEngineInput(sources[0], 0, 1.0f);
  backend->forward(sources, destinations);
  EXPECT_EQ(destinations[0].layout().size, (TensorSize{1, 8}));
  EXPECT_EQ(destinations[0].layout().dataType, FLOAT_32);
  EXPECT_EQ(destinations[0].layout().format, TENSOR_OTHER);
  expectNear(floats(destinations[0]), engineOutput(1.0f));

  // The buffer and data pointers are recorded so the second call, with the same layout, can be
  // checked to refit in place rather than allocate anew.
  const Buffer *p_buffer = destinations[0].buffer().get();
  const void *p_memory = destinations[0].data();
  fillEngineInput(sources[0], 0, -2.0f);
  backend->forward(sources, destinations);
  EXPECT_EQ(destinations[0].buffer().get(), p_buffer);
  EXPECT_EQ(destinations[0].data(), p_memory);
  expectNear(floats(destinations[0]), engineOutput(-2.0f));
}

TEST_F(NetBackendForwardTest, DestinationsBuiltFromDstLayoutAreReused) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  // dstLayout gives exactly the layout forward computes for batch 1, so reuse keeps this tensor's
  // memory from the first call on.
  std::vector<Tensor> destinations = {Tensor(backend->dstLayout(0))};
  const void *p_memory = destinations[0].data();
  fillEngineInput(sources[0], 0, 0.5f);
  backend->forward(sources, destinations);
  EXPECT_EQ(destinations[0].data(), p_memory);
  expectNear(floats(destinations[0]), engineOutput(0.5f));
}

TEST_F(NetBackendForwardTest, BatchThreeRunsEachItemInOrder) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  // srcLayout reports batch 1, so the batch-3 source is built by hand with the same trailing axes.
  std::vector<Tensor> sources = {Tensor(floatLayout({3, 96, 48, 1}))};
  const float scales[3] = {1.0f, -1.0f, 3.0f};
  for (int b = 0; b < 3; ++b) {
    fillEngineInput(sources[0], b, scales[b]);
  }
  std::vector<Tensor> destinations = {Tensor(backend->dstLayout(0))};
  backend->forward(sources, destinations);
  // The output shape {1, 8} starts with 1, so destinationLayout replaces that axis with the batch
  // count: {3, 8}.
  ASSERT_EQ(destinations[0].layout().size, (TensorSize{3, 8}));
  const std::vector<float> all = floats(destinations[0]);
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    // Item b occupies floats b*8 to b*8+7, so item 2 is floats 16 to 23.
    expectNear(std::vector<float>(all.begin() + b * 8, all.begin() + (b + 1) * 8),
               engineOutput(scales[b]));
  }
}

TEST_F(NetBackendForwardTest, BatchOfAnOutputWithoutLeadingOneGetsANewAxis) {
  auto backend = loaded(typedInputNetwork(ElementType::UINT8), specJson({"x"}, {"y"}));
  // The uint8 output has shape {4}, with no leading 1. destinationLayout therefore prepends 1,
  // giving {1, 4}, then sets that axis to 3, giving {3, 4}. In the source {3, 4}, the missing
  // third and fourth axes count as 1 and match the input.
  std::vector<Tensor> sources = {Tensor(TensorLayout(FIXED_8, TENSOR_OTHER, {3, 4}))};
  uint8_t *p_bytes = static_cast<uint8_t *>(sources[0].data());
  for (int i = 0; i < 12; ++i) p_bytes[i] = static_cast<uint8_t>(200 + i);
  std::vector<Tensor> destinations(1);
  backend->forward(sources, destinations);
  ASSERT_EQ(destinations[0].layout().size, (TensorSize{3, 4}));
  EXPECT_EQ(destinations[0].layout().dataType, FIXED_8);
  // The destination bytes are compared with the source bytes 200 to 211, item by item.
  EXPECT_EQ(std::memcmp(destinations[0].data(), p_bytes, 12), 0);
}

TEST_F(NetBackendForwardTest, ZeroBatchRunsNothingAndLeavesDestinations) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  // With batch 0 the copy and run loops never execute, so no destination is refitted. The
  // destination keeps its {1, 8} layout and its 9s.
  std::vector<Tensor> sources = {Tensor(floatLayout({0, 96, 48, 1}))};
  std::vector<Tensor> destinations = {Tensor(backend->dstLayout(0))};
  setFloats(destinations[0], {9, 9, 9, 9, 9, 9, 9, 9});
  // With dumps on, any run would write files.
  std::filesystem::create_directories(m_dir.path() / "tensors_value");
  // The dump folder is created inside the scratch folder, and the working directory is switched
  // there, so any dump from a run would land where the test looks.
  ScopedWorkingDir cwd(m_dir.path());
  ASSERT_TRUE(backend->setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  backend->forward(sources, destinations);
  EXPECT_EQ(destinations[0].layout().size, (TensorSize{1, 8}));
  EXPECT_EQ(floats(destinations[0]), std::vector<float>(8, 9.0f));
  EXPECT_TRUE(std::filesystem::is_empty(m_dir.path() / "tensors_value"));
}

TEST_F(NetBackendForwardTest, WrongTensorCountsAreRefusedBeforeAnyCopy) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  std::vector<Tensor> two_sources = {Tensor(backend->srcLayout(0)), Tensor(backend->srcLayout(0))};
  std::vector<Tensor> destinations(1);
  EXPECT_ZQ_THROW_IN(backend->forward(two_sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable source tensors", kForward);
  // A default Tensor has data type NONE. It staying NONE shows the count checks throw before any
  // destination is refitted.
  EXPECT_EQ(destinations[0].layout().dataType, NONE);
  std::vector<Tensor> no_sources;
  // An empty source list is refused by the same check that rejects a wrong count.
  EXPECT_ZQ_THROW_IN(backend->forward(no_sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable source tensors", kForward);
  std::vector<Tensor> sources = sourcesFor(*backend);
  std::vector<Tensor> two_destinations(2);
  EXPECT_ZQ_THROW_IN(backend->forward(sources, two_destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable destination tensors", kForward);
  std::vector<Tensor> no_destinations;
  EXPECT_ZQ_THROW_IN(backend->forward(sources, no_destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable destination tensors", kForward);
}

TEST_F(NetBackendForwardTest, SourceLayoutsMustMatch) {
  auto backend = loaded(engineNetwork(), specJson({"input"}, {"dense"}));
  std::vector<Tensor> destinations(1);
  // Missing trailing axes count as 1, so {1, 96, 48} would be accepted.
  const TensorSize wrong_shapes[] = {{1, 95, 48, 1}, {1, 96, 47, 1}, {1, 96, 48, 2}, {1, 4608}};
  for (const TensorSize &shape : wrong_shapes) {
    std::vector<Tensor> sources = {Tensor(floatLayout(shape))};
    EXPECT_ZQ_THROW_IN(backend->forward(sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                       "Unacceptable layout of source tensor", kForward);
  }
  // Same shape but too few bytes per item, not dense, or no memory.
  std::vector<Tensor> bytes = {Tensor(TensorLayout(FIXED_8, TENSOR_NHWC, {1, 96, 48, 1}))};
  EXPECT_ZQ_THROW_IN(backend->forward(bytes, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable layout of source tensor", kForward);
  std::vector<Tensor> strided = {
      Tensor(TensorLayout(FLOAT_32, TENSOR_NHWC, {1, 96, 48, 1}, {0, 0, 8, 0}))};
  EXPECT_ZQ_THROW_IN(backend->forward(strided, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable layout of source tensor", kForward);
  std::vector<Tensor> empty(1);
  EXPECT_ZQ_THROW_IN(backend->forward(empty, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable layout of source tensor", kForward);
  // None of the refused layouts reached the copy step, so the destination is still untouched.
  EXPECT_EQ(destinations[0].layout().dataType, NONE);
}

TEST_F(NetBackendForwardTest, SourcesOfDifferentBatchCountsAreRefused) {
  auto backend = loaded(twoInputNetwork(), specJson({"a", "b"}, {"sum"}));
  // The batch count is taken from the first source, and the second source has 2 items instead of
  // 1.
  std::vector<Tensor> sources = {Tensor(floatLayout({1, 3})), Tensor(floatLayout({2, 3}))};
  std::vector<Tensor> destinations(1);
  EXPECT_ZQ_THROW_IN(backend->forward(sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable layout of source tensor", kForward);
}

TEST_F(NetBackendForwardTest, InputsAndOutputsInSpecificationOrder) {
  // The specification lists the inputs and outputs in an order different from the model's. Sources
  // and destinations follow the specification's order.
  auto backend = loaded(twoInputNetwork(), specJson({"b", "a"}, {"total", "sum"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  setFloats(sources[0], {1, 2, 3});     // b
  setFloats(sources[1], {10, 20, 30});  // a
  std::vector<Tensor> destinations(2);
  backend->forward(sources, destinations);
  // Here a is 10, 20, 30 and b is 1, 2, 3, so 10 + 2 * 1 = 12, and so on.
  EXPECT_EQ(floats(destinations[0]), (std::vector<float>{12, 24, 36}));  // a + 2b
  EXPECT_EQ(floats(destinations[1]), (std::vector<float>{11, 22, 33}));  // a + b
}

TEST_F(NetBackendForwardTest, IntermediateTensorNamedAsOutputHoldsItsValues) {
  // hidden is an intermediate tensor of the model, so load has to make it readable as an output.
  auto backend = loaded(twoLayerNetwork(), specJson({"input"}, {"out", "hidden"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  setFloats(sources[0], {2.0f, -3.0f});
  std::vector<Tensor> destinations(2);
  backend->forward(sources, destinations);
  EXPECT_EQ(floats(destinations[0]), twoLayerOut(2.0f, -3.0f));
  EXPECT_EQ(floats(destinations[1]), twoLayerHidden(2.0f, -3.0f));
  EXPECT_EQ(destinations[1].layout().size, (TensorSize{1, 3}));
}

TEST_F(NetBackendForwardTest, Int8OutputIsCopiedWithoutReadingPastIt) {
  auto backend = loaded(int8OutputNetwork(), specJson({"x"}, {"q"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  // The output has 4 int8 elements. Its FLOAT_32 destination takes 16 bytes, and forward copies
  // min(16, 4) = 4 bytes, so the values 2, -2, 5 and 20 land in bytes 0 to 3.
  setFloats(sources[0], {1.0f, -1.0f, 2.5f, 10.0f});
  std::vector<Tensor> destinations(1);
  backend->forward(sources, destinations);
  ASSERT_EQ(destinations[0].layout().dataType, FLOAT_32);
  ASSERT_EQ(destinations[0].layout().dataSize, 16u);
  const int8_t *p_bytes = static_cast<const int8_t *>(destinations[0].data());
  EXPECT_EQ(p_bytes[0], 2);
  EXPECT_EQ(p_bytes[1], -2);
  EXPECT_EQ(p_bytes[2], 5);
  EXPECT_EQ(p_bytes[3], 20);
  // forward never writes bytes 4 to 15. The test expects them to stay zero.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(p_bytes[i], 0) << i;
}

TEST_F(NetBackendForwardTest, MoreThreadsGiveTheSameResults) {
  NetBackendTfLite backend(DEVICE_CPU);
  // The property is set before load, because load is where the interpreter reads the thread count.
  ASSERT_TRUE(backend.setProperty(PROPERTY_NUM_THREADS, 4));
  backend.load(writeModelContainer(m_dir, engineNetwork(), specJson({"input"}, {"dense"})), {},
               {}, "", "");
  std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
  fillEngineInput(sources[0], 0, 2.0f);
  std::vector<Tensor> destinations(1);
  backend.forward(sources, destinations);
  expectNear(floats(destinations[0]), engineOutput(2.0f));
}

TEST_F(NetBackendForwardTest, CopyRefusesInputTypesThatLoadWouldRefuse) {
  // load never records an int8 input; point a recorded position at one to
  // reach the check of the copy step itself.
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::FLOAT32, {1, 4});
  const int y = writer.addTensor("y", ElementType::FLOAT32, {1, 4});
  const int z = writer.addTensor("z", ElementType::INT8, {1, 4});
  const int w = writer.addTensor("w", ElementType::INT8, {4});
  writer.addSoftmax(x, y);
  writer.addReshape(z, -1, w, {4});
  writer.setInputs({x, z});
  writer.setOutputs({y, w});
  // Impl is used directly so that its recorded input positions can be changed after load. Both
  // specification names are "x", so load records position 0 twice.
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  impl.load(writeModelContainer(m_dir, writer.finish(), specJson({"x", "x"}, {"y"})), {}, {}, "",
            "");
  impl.m_inputPositions[1] = 1;
  // Both sources match srcLayout, whose checks cover shape and byte count, so forward reaches the
  // copy step. There the second input, now z, is int8 and is refused.
  std::vector<Tensor> sources = {Tensor(floatLayout({1, 4})), Tensor(floatLayout({1, 4}))};
  std::vector<Tensor> destinations(1);
  EXPECT_ZQ_THROW_IN(impl.forward(sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                     "Unsupported type of data of Tensor",
                     "zq::NetBackendTfLite::Impl::makeTfliteFromZqTensor");
}

TEST_F(NetBackendForwardTest, FailedRunThrowsAndCopiesNothing) {
  // The invocation of this network fails.
  auto backend = loaded(failingRunNetwork({1, 2, 3, 4, 5, 6, 7, 8}), specJson({"input"}, {"dense"}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  std::vector<Tensor> destinations = {Tensor(backend->dstLayout(0))};
  std::vector<float> marker(8, -7.0f);
  setFloats(destinations[0], marker);
  // A second failing call must behave the same way. The marker values stay in the destination
  // after each failure.
  for (int run = 0; run < 2; ++run) {
    EXPECT_ZQ_THROW_IN(backend->forward(sources, destinations), ZQ_STATUS_OPERATION_ERROR,
                       "The network failed to run.", kForward);
    EXPECT_EQ(floats(destinations[0]), marker) << "no output of a failed run is copied";
  }
}

TEST_F(NetBackendForwardTest, HelloWorldFixtureWithHiddenLayersAsOutputs) {
  const std::string model = readFileBytes(fixturePath("hello_world_float.tflite"));
  // readFileBytes gives an empty string when the fixture is not available, and the test is
  // skipped.
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  TfLiteModelView view(model.data(), model.size());
  const std::string output = "StatefulPartitionedCall:0";
  // Two backends load the same model. The second also names model tensors 7 and 8 as outputs, and
  // adding them must leave the main output unchanged.
  auto plain = loaded(model, specJson({"serving_default_dense_input:0"}, {output}));
  auto hidden = loaded(model, specJson({"serving_default_dense_input:0"},
                                       {output, view.tensor(7).name, view.tensor(8).name}));
  for (float x : {0.0f, 1.0f, 3.0f}) {
    std::vector<Tensor> sources = sourcesFor(*plain);
    setFloats(sources[0], {x});
    std::vector<Tensor> plain_out(1);
    std::vector<Tensor> hidden_out(3);
    plain->forward(sources, plain_out);
    hidden->forward(sources, hidden_out);
    EXPECT_EQ(floats(hidden_out[0]), floats(plain_out[0]));
    for (int k = 1; k < 3; ++k) {
      ASSERT_EQ(hidden_out[k].layout().size, (TensorSize{1, 16}));
      for (float v : floats(hidden_out[k])) EXPECT_GE(v, 0.0f);  // RELU layers
    }
  }
}

TEST_F(NetBackendForwardTest, TrainedLstmFixtureRuns) {
  const std::string model = readFileBytes(fixturePath("trained_lstm.tflite"));
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  TfLiteModelView view(model.data(), model.size());
  auto backend = loaded(model, specJson({view.tensor(view.inputs()[0]).name},
                                        {view.tensor(view.outputs()[0]).name}));
  std::vector<Tensor> sources = sourcesFor(*backend);
  std::vector<float> image(28 * 28, 0.0f);
  // Every third pixel of the 28x28 image is set to 1, and the rest stay 0.
  for (size_t i = 0; i < image.size(); i += 3) image[i] = 1.0f;
  setFloats(sources[0], image);
  std::vector<Tensor> destinations(1);
  backend->forward(sources, destinations);
  ASSERT_EQ(destinations[0].layout().size, (TensorSize{1, 10}));
  // Only the output shape and finite values are checked.
  for (float v : floats(destinations[0])) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace zq
