// Loading containers into the TensorFlow Lite backend: keys, specification,
// output and input mapping, and every failure of load.
#include <gtest/gtest.h>

#include <memory>

#include "zq_backend_test_models.h"
#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_test_util.h"

namespace zq {
namespace {

using namespace testing_util;

// The function name that every load failure carries, checked by EXPECT_ZQ_THROW_IN even when
// buildInterpreter or another helper raises it.
constexpr char kLoad[] = "zq::NetBackendTfLite::Impl::load";

// Fixture whose scratch directory holds the containers each test writes, so the files outlive the
// load that reads them.
class NetBackendLoadTest : public ::testing::Test {
 protected:
  // A CPU backend's implementation, loaded from a container holding model
  // and (when not empty) spec.
  std::unique_ptr<NetBackendTfLite::Impl> loadImpl(const std::string &model,
                                                   const std::string &spec,
                                                   const std::vector<std::string> &inputs = {},
                                                   const std::vector<std::string> &outputs = {},
                                                   DeviceType device = DEVICE_CPU) {
    std::unique_ptr<NetBackendTfLite::Impl> impl(new NetBackendTfLite::Impl(device));
    // Empty model name and options: load reads the keys "tflite" and "tflite_spec", and options
    // are ignored.
    impl->load(writeModelContainer(m_dir, model, spec), inputs, outputs, "", "");
    return impl;
  }

  ScratchDir m_dir;
};

// Both name lists are empty, so the names come from the specification stream; "dense" is tensor 5
// and already the model's output, so no rewrite is needed.
TEST_F(NetBackendLoadTest, EngineNetworkFromItsSpecification) {
  std::unique_ptr<INetBackend> backend(createNetBackendTFlite(DEVICE_CPU, 0));
  backend->load(writeModelContainer(m_dir, engineNetwork(), specJson({"input"}, {"dense"})), {},
                {}, "", "");
  EXPECT_EQ(backend->inputNames(), (std::vector<std::string>{"input"}));
  EXPECT_EQ(backend->outputNames(), (std::vector<std::string>{"dense"}));
  const auto &impl = dynamic_cast<NetBackendTfLite &>(*backend).impl();
  EXPECT_EQ(impl.m_inputPositions, (std::vector<int32_t>{0}));
  EXPECT_EQ(impl.m_outputTensorIndexes, (std::vector<int32_t>{5}));
  EXPECT_EQ(impl.interpreterOutputIndexes(), (std::vector<int32_t>{5}));
  // The default m_numThreads of 1 passes through interpreterThreadCount unchanged.
  EXPECT_EQ(impl.m_interpreterThreads, 1);
}

// With model name "kws" load reads "tflite_kws" and "tflite_spec_kws"; without it, load looks for
// "tflite", which this container lacks, and readStream fails.
TEST_F(NetBackendLoadTest, ModelNameSelectsSuffixedKeys) {
  const std::string path = m_dir.file("variants.bin");
  writeContainer(path, {{"tflite_kws", engineNetwork()},
                        {"tflite_spec_kws", specJson({"input"}, {"dense"})}});
  NetBackendTfLite::Impl named(DEVICE_CPU);
  named.load(path, {}, {}, "kws", "");
  EXPECT_EQ(named.m_spec.outputs, (std::vector<std::string>{"dense"}));
  NetBackendTfLite::Impl unnamed(DEVICE_CPU);
  EXPECT_ZQ_THROW(unnamed.load(path, {}, {}, "", ""), ZQ_STATUS_INVALID_ARGUMENT,
                  "Container doesn't have stream with requested key.");
}

// The stream is read only when both given lists are empty; otherwise the specification is built
// from the given names.
TEST_F(NetBackendLoadTest, GivenNamesWinOverTheSpecificationStream) {
  // The stream names tensors that do not exist; it must not be read.
  auto impl = loadImpl(twoLayerNetwork(), specJson({"nope"}, {"nothing"}), {"input"}, {"hidden"});
  EXPECT_EQ(impl->m_spec.inputs, (std::vector<std::string>{"input"}));
  EXPECT_EQ(impl->m_spec.outputs, (std::vector<std::string>{"hidden"}));
  // A specification built from names always gets ORDER_NONE.
  EXPECT_EQ(impl->m_spec.channelOrder, ORDER_NONE);
  // Only outputs given is enough for the stream to be ignored.
  NetBackendTfLite::Impl only_outputs(DEVICE_CPU);
  // Outputs alone suppress the stream, so the specification has no inputs and 0 differs from the
  // interpreter's one input.
  EXPECT_ZQ_THROW(only_outputs.load(writeModelContainer(m_dir, twoLayerNetwork(),
                                                        specJson({"input"}, {"out"}), "b.bin"),
                                    {}, {"out"}, "", ""),
                  ZQ_STATUS_OPERATION_ERROR,
                  "Input tensors count doesn't equal to input tensors of the model");
}

// Properties read from the stream, such as the channel order, survive into m_spec.
TEST_F(NetBackendLoadTest, SpecificationPropertiesAreKept) {
  auto impl = loadImpl(engineNetwork(),
                       specJson({"input"}, {"dense"}, ", \"ch_order\": \"ORDER_RGB\""));
  EXPECT_EQ(impl->m_spec.channelOrder, ORDER_RGB);
}

// The scan collects graph_indexes in tensor order {2, 3}, while m_outputTensorIndexes keeps
// specification order {3, 2}; index 3 sits at interpreter position 1 and index 2 at position 0,
// giving positions {1, 0}.
TEST_F(NetBackendLoadTest, OutputsInSpecificationOrderAgainstIncreasingIndexes) {
  // "sum" is tensor 2, "total" tensor 3; the specification asks for total first.
  auto impl = loadImpl(twoInputNetwork(), specJson({"a", "b"}, {"total", "sum"}));
  EXPECT_EQ(impl->m_outputTensorIndexes, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(impl->interpreterOutputIndexes(), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(impl->m_outputPositions, (std::vector<int32_t>{1, 0}));
}

// "hidden" is tensor 2 and "out" tensor 4; the selection {2, 4} differs from the model's own
// outputs, so load rebuilds over a rewritten copy whose view reports {2, 4}.
TEST_F(NetBackendLoadTest, IntermediateTensorAsOutputRewritesTheModel) {
  auto impl = loadImpl(twoLayerNetwork(), specJson({"input"}, {"out", "hidden"}));
  EXPECT_EQ(impl->m_outputTensorIndexes, (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(impl->interpreterOutputIndexes(), (std::vector<int32_t>{2, 4}));
  ASSERT_NE(impl->m_view, nullptr);
  EXPECT_EQ(impl->m_view->outputs(), (std::vector<int32_t>{2, 4}));
}

// Spec order {"b", "a"}: "b" is found at interpreter input 1 and "a" at 0.
TEST_F(NetBackendLoadTest, InputsMapByNameToInterpreterPositions) {
  auto impl = loadImpl(twoInputNetwork(), specJson({"b", "a"}, {"sum"}));
  EXPECT_EQ(impl->m_inputPositions, (std::vector<int32_t>{1, 0}));
}

// Each setting is traced through interpreterThreadCount: 0 gives -1, 1 gives 1 and 4 gives 4.
TEST_F(NetBackendLoadTest, ThreadCountsHandedToTheInterpreter) {
  struct Case {
    int setting;
    int32_t expected;
  } cases[] = {{0, -1}, {1, 1}, {4, 4}};
  for (const Case &c : cases) {
    // A fresh backend per case, with the property set before load builds the interpreter.
    NetBackendTfLite backend(DEVICE_CPU);
    ASSERT_TRUE(backend.setProperty(PROPERTY_NUM_THREADS, c.setting));
    backend.load(writeModelContainer(m_dir, engineNetwork(), specJson({"input"}, {"dense"})), {},
                 {}, "", "");
    EXPECT_EQ(backend.impl().m_interpreterThreads, c.expected) << c.setting;
  }
}

// uint8 is, with float32, one of the two input types load accepts.
TEST_F(NetBackendLoadTest, Uint8InputIsAccepted) {
  auto impl = loadImpl(typedInputNetwork(ElementType::UINT8), specJson({"x"}, {"y"}));
  EXPECT_EQ(impl->m_inputPositions, (std::vector<int32_t>{0}));
}

// One row per failure of load, each on a model that fails at that step only.
struct LoadFailure {
  // Used as the test name by the instantiation's name generator and printed by PrintTo, so labels
  // must be unique identifiers.
  const char *p_label;
  std::string model;
  std::string spec;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Passed to createNetBackendTFlite, so GPU and DSP rows reach load's device checks.
  DeviceType device;
  int32_t code;
  const char *p_message;
};

// Test names and failure output show the row's label only.
void PrintTo(const LoadFailure &failure, std::ostream *p_out) { *p_out << failure.p_label; }

// The engine network written with a chosen file identifier; TfLiteModelCreate checks the
// identifier, so a different one is refused at model creation.
std::string modelWithIdentifier(const char *p_identifier) {
  tflite_writer::WriteOptions options;
  options.fileIdentifier = p_identifier;
  return tflite_writer::writeDenseNetwork(engineNetworkSpec(), options);
}

// The engine network with a chosen schema version; the row using it passes model creation and
// fails at runtime creation.
std::string modelWithSchemaVersion(uint32_t version) {
  tflite_writer::WriteOptions options;
  options.schemaVersion = version;
  return tflite_writer::writeDenseNetwork(engineNetworkSpec(), options);
}

// An int16 SOFTMAX whose output has a zero point: a graph the model check
// accepts and the runtime refuses when it prepares it.
std::string modelThatCannotAllocate() {
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::INT16, {1, 3});
  writer.setQuantization(x, 1.0f, 0);
  const int y = writer.addTensor("y", ElementType::INT16, {1, 3});
  // A non-zero zero point on the int16 output is what the runtime rejects when preparing SOFTMAX,
  // so only AllocateTensors fails.
  writer.setQuantization(y, 1.0f / 32768, 5);
  writer.addSoftmax(x, y);
  // These lists match the specification {"x"}, {"y"}, so no rewrite happens before allocation.
  writer.setInputs({x});
  writer.setOutputs({y});
  return writer.finish();
}

// Two tensors named "twin".
std::string modelWithDuplicateNames() {
  // The name scan in load breaks only out of its inner loop, so t1 and t2 both match the single
  // output "twin"; graph_indexes gets two entries against one output, and the size check fails.
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::FLOAT32, {1, 2});
  const int t1 = writer.addTensor("twin", ElementType::FLOAT32, {1, 2});
  const int t2 = writer.addTensor("twin", ElementType::FLOAT32, {1, 2});
  writer.addSoftmax(x, t1);
  writer.addSoftmax(t1, t2);
  writer.setInputs({x});
  writer.setOutputs({t2});
  return writer.finish();
}

std::vector<LoadFailure> loadFailures() {
  const std::string engine = engineNetwork();
  const std::string engine_spec = specJson({"input"}, {"dense"});
  // Rows follow load's order: BrokenModelBeforeGpu shows that model creation fails before the
  // device is checked. In OutputNameTwiceInSpecification each tensor fills at most one slot, so
  // two "dense" entries yield one index. TooManyInputNames and NoNamesAndNoSpecification compare
  // two and zero specification inputs with the interpreter's one. "flatten" exists but is not an
  // interpreter input. "Input" misses "input" because matching is exact. Int8, int16 and int32
  // fail because only float32 and uint8 pass.
  return {
      {"WrongFileIdentifier", modelWithIdentifier("TFL2"), engine_spec, {}, {}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't create FlatBufferModel from ZQ container."},
      {"EmptyModelStream", "", engine_spec, {}, {}, DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR,
       "Can't create FlatBufferModel from ZQ container."},
      {"NotAFlatbuffer", std::string(200, 'x'), engine_spec, {}, {}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't create FlatBufferModel from ZQ container."},
      {"BrokenModelBeforeGpu", modelWithIdentifier("ABCD"), engine_spec, {}, {}, DEVICE_GPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't create FlatBufferModel from ZQ container."},
      {"RuntimeRefusesSchemaVersion", modelWithSchemaVersion(2), engine_spec, {}, {}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't create TF-Lite runtime."},
      {"OutputNameMissing", engine, specJson({"input"}, {"nothing"}), {}, {}, DEVICE_CPU,
       ZQ_STATUS_ASSERTION, "Assertion failed: graph_indexes.size() == outputs.size()"},
      {"OutputNameOnTwoTensors", modelWithDuplicateNames(), specJson({"x"}, {"twin"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_ASSERTION, "Assertion failed: graph_indexes.size() == outputs.size()"},
      {"OutputNameTwiceInSpecification", engine, specJson({"input"}, {"dense", "dense"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_ASSERTION, "Assertion failed: graph_indexes.size() == outputs.size()"},
      {"GpuDevice", engine, engine_spec, {}, {}, DEVICE_GPU, ZQ_STATUS_OPERATION_ERROR,
       "Unsupported GPU delegate."},
      {"DspDevice", engine, engine_spec, {}, {}, DEVICE_DSP, ZQ_STATUS_OPERATION_ERROR,
       "Unsupported HEXAGON delegate."},
      {"AllocationFails", modelThatCannotAllocate(), specJson({"x"}, {"y"}), {}, {}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't allocate memory for tensors."},
      {"TooManyInputNames", engine, specJson({"input", "input"}, {"dense"}), {}, {}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR,
       "Input tensors count doesn't equal to input tensors of the model"},
      {"NoNamesAndNoSpecification", engine, "", {}, {}, DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR,
       "Input tensors count doesn't equal to input tensors of the model"},
      {"InputNameOfANonInputTensor", engine, specJson({"flatten"}, {"dense"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR, "Can't find input by name."},
      {"GivenInputNameUnknown", engine, engine_spec, {"Input"}, {"dense"}, DEVICE_CPU,
       ZQ_STATUS_OPERATION_ERROR, "Can't find input by name."},
      {"Int8Input", typedInputNetwork(ElementType::INT8), specJson({"x"}, {"y"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor"},
      {"Int16Input", typedInputNetwork(ElementType::INT16), specJson({"x"}, {"y"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor"},
      {"Int32Input", typedInputNetwork(ElementType::INT32), specJson({"x"}, {"y"}), {}, {},
       DEVICE_CPU, ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor"},
  };
}

class NetBackendLoadFailureTest : public ::testing::TestWithParam<LoadFailure> {};

// Every row goes through the public interface, then checks that the half-loaded backend still
// refuses to run.
TEST_P(NetBackendLoadFailureTest, FailsWithItsMessage) {
  const LoadFailure &failure = GetParam();
  // The parameterized fixture has no directory of its own, so each row makes one.
  ScratchDir dir;
  const std::string path = writeModelContainer(dir, failure.model, failure.spec);
  std::unique_ptr<INetBackend> backend(createNetBackendTFlite(failure.device, 0));
  // Also checks that the exception names kLoad as its function.
  EXPECT_ZQ_THROW_IN(backend->load(path, failure.inputs, failure.outputs, "", ""), failure.code,
                     failure.p_message, kLoad);
  // A backend whose load failed refuses to run and is destroyed safely.
  std::vector<Tensor> sources(backend->inputNames().size());
  std::vector<Tensor> destinations(backend->outputNames().size());
  EXPECT_THROW(backend->forward(sources, destinations), Exception);
  EXPECT_THROW(backend->srcLayout(0), Exception);
  EXPECT_THROW(backend->dstLayout(0), Exception);
}

// The generator turns each row's label into its test name.
INSTANTIATE_TEST_SUITE_P(Rows, NetBackendLoadFailureTest, ::testing::ValuesIn(loadFailures()),
                         [](const ::testing::TestParamInfo<LoadFailure> &info) {
                           return std::string(info.param.p_label);
                         });

// Failures from loading the container, reading its streams and parsing the specification keep
// their own codes. The same object is loaded three times, each load starting with reset.
TEST_F(NetBackendLoadTest, ContainerFailuresPassThrough) {
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  try {
    // A missing file fails at open with ZQ_STATUS_OPEN_ERROR.
    impl.load(m_dir.file("missing.bin"), {}, {}, "", "");
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_OPEN_ERROR);
  }
  const std::string path = m_dir.file("spec_only.bin");
  // The spec stream is present but the model stream "tflite" is not, so readStream fails before
  // the specification is read.
  writeContainer(path, {{"tflite_spec", specJson({"input"}, {"dense"})}});
  EXPECT_ZQ_THROW(impl.load(path, {}, {}, "", ""), ZQ_STATUS_INVALID_ARGUMENT,
                  "Container doesn't have stream with requested key.");
  // A stream specification with an empty input list fails inside NetSpec's own assertion, before
  // the model is built.
  const std::string bad_spec = writeModelContainer(m_dir, engineNetwork(), "{\"inputs\": []}",
                                                   "bad_spec.bin");
  EXPECT_ZQ_THROW(impl.load(bad_spec, {}, {}, "", ""), ZQ_STATUS_ASSERTION,
                  "Assertion failed: inputs.size() != 0");
}

// The subgraph's outputs field is left out when written. The selection {b} then differs from the
// outputs the view reports, so load reaches the rewrite, which refuses the model with
// ZQ_STATUS_UNSUPPORTED.
TEST_F(NetBackendLoadTest, ModelWithoutOutputsFieldNeedsNoRewriteOrIsRefused) {
  ModelWriter writer;
  const int a = writer.addTensor("a", ElementType::FLOAT32, {1, 2});
  const int b = writer.addTensor("b", ElementType::FLOAT32, {1, 2});
  writer.addSoftmax(a, b);
  writer.setInputs({a});
  writer.setOutputs({b});
  tflite_writer::WriteOptions options;
  options.omitOutputsField = true;
  const std::string model = writer.finish(options);
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  EXPECT_ZQ_THROW(impl.load(writeModelContainer(m_dir, model, specJson({"a"}, {"b"})), {}, {},
                            "", ""),
                  ZQ_STATUS_UNSUPPORTED,
                  "Can't select outputs: the model's subgraph has no outputs field.");
}

// The second load replaces the first model entirely: positions, indexes and layouts all come from
// the engine network.
TEST_F(NetBackendLoadTest, SecondLoadStartsAgain) {
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  impl.load(writeModelContainer(m_dir, twoInputNetwork(), specJson({"a", "b"}, {"sum"}), "1.bin"),
            {}, {}, "", "");
  impl.load(writeModelContainer(m_dir, engineNetwork(), specJson({"input"}, {"dense"}), "2.bin"),
            {}, {}, "", "");
  EXPECT_EQ(impl.m_inputPositions, (std::vector<int32_t>{0}));
  EXPECT_EQ(impl.m_outputTensorIndexes, (std::vector<int32_t>{5}));
  // The input layout is read from the second model, so no state from the two-input model leaks
  // into it.
  EXPECT_EQ(impl.srcLayout(0).size[1], 96);
}

// Converter-made files, used in place.
class NetBackendFixtureTest : public NetBackendLoadTest {
 protected:
  // Returns the fixture's bytes, or an empty string when the file cannot be read, which each test
  // turns into a skip.
  std::string fixture(const std::string &name) {
    const std::string bytes = readFileBytes(fixturePath(name));
    return bytes;
  }
};

TEST_F(NetBackendFixtureTest, HelloWorldWithIntermediateOutputs) {
  const std::string model = fixture("hello_world_float.tflite");
  // The fixture folder may be absent, in which case the test is skipped rather than failed.
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  // The view supplies the names of intermediate tensors 8 and 7, so the test needs no names of its
  // own.
  TfLiteModelView view(model.data(), model.size());
  auto impl = loadImpl(model, specJson({"serving_default_dense_input:0"},
                                       {"StatefulPartitionedCall:0", view.tensor(8).name,
                                        view.tensor(7).name}));
  EXPECT_EQ(impl->m_outputTensorIndexes[1], 8);
  EXPECT_EQ(impl->m_outputTensorIndexes[2], 7);
  // Two intermediate tensors plus the model output: the rewritten interpreter lists three outputs.
  EXPECT_EQ(impl->interpreterOutputIndexes().size(), 3u);
}

// Names are passed directly with no spec stream. Outputs and allocation succeed, so the int8 input
// fails only at the final type check.
TEST_F(NetBackendFixtureTest, MicroSpeechInt8InputIsRefused) {
  const std::string model = fixture("micro_speech_quantized.tflite");
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  TfLiteModelView view(model.data(), model.size());
  ASSERT_EQ(view.inputs().size(), 1u);
  ASSERT_EQ(view.outputs().size(), 1u);
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  EXPECT_ZQ_THROW(impl.load(writeModelContainer(m_dir, model, ""),
                            {view.tensor(view.inputs()[0]).name},
                            {view.tensor(view.outputs()[0]).name}, "", ""),
                  ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor");
}

// The model's only input is int16 and has no name.
TEST_F(NetBackendFixtureTest, KeywordInt16InputIsRefused) {
  const std::string model = fixture("keyword_scrambled.tflite");
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  TfLiteModelView view(model.data(), model.size());
  ASSERT_EQ(view.inputs().size(), 1u);
  EXPECT_EQ(view.tensor(view.inputs()[0]).type, kTfLiteInt16);
  EXPECT_EQ(view.tensor(view.inputs()[0]).name, "");
  // Unnamed tensors cannot be selected as outputs...
  NetBackendTfLite::Impl unnamed_output(DEVICE_CPU);
  // Empty names are skipped when outputs are matched, so zero indexes against one output trips the
  // size check.
  EXPECT_ZQ_THROW(unnamed_output.load(writeModelContainer(m_dir, model, "", "a.bin"), {""}, {""},
                                      "", ""),
                  ZQ_STATUS_ASSERTION, "Assertion failed: graph_indexes.size() == outputs.size()");
  // ...but the empty name finds the unnamed input, whose type is refused.
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  // Input matching is exact, so "" finds the unnamed input, which is then refused for its int16
  // type.
  EXPECT_ZQ_THROW(impl.load(writeModelContainer(m_dir, model, "", "b.bin"), {""}, {}, "", ""),
                  ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor");
}

// The view refuses the custom operator before any interpreter exists; load wraps that refusal
// under the runtime-creation message.
TEST_F(NetBackendFixtureTest, CustomOperatorsAreRefusedBeforeTheRuntimeIsBuilt) {
  const std::string model = fixture("audio_preprocessor_float.tflite");
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  NetBackendTfLite::Impl impl(DEVICE_CPU);
  try {
    impl.load(writeModelContainer(m_dir, model, ""), {"serving_default_audio_frame:0"},
              {"PartitionedCall:0"}, "", "");
    FAIL() << "loaded";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_OPERATION_ERROR);
    EXPECT_STREQ(e.what(), "Can't create TF-Lite runtime.");
    // The reason, naming the operator, stays in the description.
    EXPECT_NE(std::string(e.description()).find("(CUSTOM) is the custom operator"), std::string::npos)
        << e.description();
  }
  // buildInterpreter released the interpreter before the view threw, so none is left behind.
  EXPECT_FALSE(impl.m_interpreter);
}

TEST_F(NetBackendFixtureTest, TrainedLstmLoadsWithItsOwnNames) {
  const std::string model = fixture("trained_lstm.tflite");
  if (model.empty()) GTEST_SKIP() << "fixture folder not available";
  TfLiteModelView view(model.data(), model.size());
  // Counts taken from the model bytes by the view: 22 tensors and 4 operators.
  EXPECT_EQ(view.tensorCount(), 22u);
  EXPECT_EQ(view.operatorCount(), 4u);
  ASSERT_EQ(view.inputs().size(), 1u);
  ASSERT_EQ(view.outputs().size(), 1u);
  const std::string input = view.tensor(view.inputs()[0]).name;
  const std::string output = view.tensor(view.outputs()[0]).name;
  auto impl = loadImpl(model, specJson({input}, {output}));
  // The model's own output is selected, so it is the one recorded index.
  EXPECT_EQ(impl->m_outputTensorIndexes, (std::vector<int32_t>{view.outputs()[0]}));
  // The input layout has 3 axes with 28 in axis 1, tagged NHWC; the output layout is TENSOR_OTHER
  // with 10 in axis 1.
  const TensorLayout src = impl->srcLayout(0);
  EXPECT_EQ(src.size.axisCount(), 3);
  EXPECT_EQ(src.size[1], 28);
  EXPECT_EQ(src.format, TENSOR_NHWC);
  const TensorLayout dst = impl->dstLayout(0);
  EXPECT_EQ(dst.size[1], 10);
  EXPECT_EQ(dst.format, TENSOR_OTHER);
}

}  // namespace
}  // namespace zq
