// The backend's debug files: model description at load, tensor dumps at forward.
#include "zq_backends/zq_backend_tflite/zq_tflite_debug_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "zq_backend_test_models.h"
#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"

namespace zq {
namespace {

using namespace testing_util;
namespace fs = std::filesystem;

// Reads the whole file into a string. A file that cannot be opened gives an empty string, so a
// missing dump compares unequal to any expected non-empty text instead of failing the read.
std::string readText(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test runs in its own scratch folder as working directory.
class DebugFilesTest : public ::testing::Test {
 protected:
  // m_cwd is built from m_dir's path. This works only because m_dir is declared before m_cwd, and
  // members are constructed in declaration order. Reordering the two fields would hand m_cwd an
  // unconstructed ScratchDir.
  DebugFilesTest() : m_cwd(m_dir.path()) {}

  std::string container(const std::string &model, const std::string &spec) {
    // Each call uses a fresh file name (m0.bin, m1.bin, ...), so two containers written in one
    // test never overwrite each other.
    return writeModelContainer(m_dir, model, spec, "m" + std::to_string(m_count++) + ".bin");
  }
  // Dumps go to tensors_value relative to the working directory, and the backend does not create
  // that folder. Tests that expect dumps must make it first.
  void makeDumpFolder() { fs::create_directories(m_dir.path() / "tensors_value"); }
  fs::path dump(const std::string &name) const { return m_dir.path() / "tensors_value" / name; }
  // The scratch folder is also the working directory, so this is where the backend writes the
  // description.
  bool hasDescription() const { return fs::exists(m_dir.path() / kModelDescriptionFileName); }
  std::string description() const { return readText(m_dir.path() / kModelDescriptionFileName); }

  ScratchDir m_dir;
  ScopedWorkingDir m_cwd;
  int m_count = 0;
};

// Copies raw float bits into the tensor's buffer. The caller must pass no more values than the
// tensor's layout holds.
void setFloats(Tensor &tensor, const std::vector<float> &values) {
  std::memcpy(tensor.data(), values.data(), values.size() * sizeof(float));
}

// The dump folder exists here, so an empty folder afterwards shows the clear flag suppresses
// dumps, not a missing folder.
TEST_F(DebugFilesTest, FlagClearWritesNothing) {
  makeDumpFolder();
  NetBackendTfLite backend(DEVICE_CPU);
  backend.load(container(twoLayerNetwork(), specJson({"input"}, {"out"})), {}, {}, "", "");
  std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
  std::vector<Tensor> destinations(1);
  backend.forward(sources, destinations);
  EXPECT_FALSE(hasDescription());
  EXPECT_TRUE(fs::is_empty(m_dir.path() / "tensors_value"));
}

// Each tensor line reads index, name, byte count, TfLiteType, scale and zero point; input's 8
// bytes at type 1 are two float32 values. The output names follow the interpreter's order, which
// here differs from the order given in the spec.
TEST_F(DebugFilesTest, DescriptionOfTheLoadedModel) {
  NetBackendTfLite backend(DEVICE_CPU);
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  backend.load(container(twoLayerNetwork(), specJson({"input"}, {"out", "hidden"})), {}, {}, "",
               "");
  EXPECT_EQ(description(),
            "------- Model info -------\n"
            "tensors size: 5\n"
            "nodes size: 2\n"
            "inputs: 1\n"
            "input(0) name: input\n"
            "outputs: 2\n"
            "output(0) name: hidden\n"
            "output(1) name: out\n"
            "0: input, 8, 1, 0, 0\n"
            "1: w1, 24, 1, 0, 0\n"
            "2: hidden, 12, 1, 0, 0\n"
            "3: w2, 24, 1, 0, 0\n"
            "4: out, 8, 1, 0, 0\n"
            "-------------------------\n");
}

// Scale and zero point are printed as set, including the negative zero point. The unnamed tensor
// leaves its name field empty, giving "1: , 4, ...".
TEST_F(DebugFilesTest, DescriptionShowsQuantisationAndUnnamedTensors) {
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::UINT8, {1, 4});
  writer.setQuantization(x, 0.5f, 3);
  const int y = writer.addTensor("", ElementType::UINT8, {4});
  writer.setQuantization(y, 0.25f, -1);
  writer.addReshape(x, -1, y, {4});
  writer.setInputs({x});
  writer.setOutputs({y});
  // The unnamed output cannot be selected by name; with outputs ["x"] the
  // input itself becomes the only output.
  NetBackendTfLite second(DEVICE_CPU);
  ASSERT_TRUE(second.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  second.load(container(writer.finish(), specJson({"x"}, {"x"})), {}, {}, "", "");
  EXPECT_EQ(description(),
            "------- Model info -------\n"
            "tensors size: 2\n"
            "nodes size: 1\n"
            "inputs: 1\n"
            "input(0) name: x\n"
            "outputs: 1\n"
            "output(0) name: x\n"
            "0: x, 4, 3, 0.5, 3\n"
            "1: , 4, 3, 0.25, -1\n"
            "-------------------------\n");
}

// "hidden" is not an interpreter input, so load throws. The description is already complete by
// then: its last 26 characters are the closing line of dashes plus its newline.
TEST_F(DebugFilesTest, DescriptionIsWrittenBeforeTheInputChecks) {
  NetBackendTfLite backend(DEVICE_CPU);
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  EXPECT_ZQ_THROW(backend.load(container(twoLayerNetwork(), specJson({"hidden"}, {"out"})), {},
                               {}, "", ""),
                  ZQ_STATUS_OPERATION_ERROR, "Can't find input by name.");
  ASSERT_TRUE(hasDescription());
  const std::string text = description();
  EXPECT_EQ(text.rfind("-------------------------\n"), text.size() - 26);
}

// Asking for an unknown output name makes load fail before the point where the description is
// written.
TEST_F(DebugFilesTest, NoDescriptionWhenLoadFailsEarlier) {
  NetBackendTfLite backend(DEVICE_CPU);
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  EXPECT_THROW(backend.load(container(twoLayerNetwork(), specJson({"input"}, {"nothing"})), {},
                            {}, "", ""),
               Exception);
  EXPECT_FALSE(hasDescription());
}

// The description is written only while loading, so a flag set afterwards yields dumps at forward
// but no description. Dump names read tensor_<batch item><tensor index>__<type>.
TEST_F(DebugFilesTest, FlagSetAfterLoadGivesDumpsButNoDescription) {
  makeDumpFolder();
  NetBackendTfLite backend(DEVICE_CPU);
  backend.load(container(twoLayerNetwork(), specJson({"input"}, {"out"})), {}, {}, "", "");
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
  // Traced through the expected dumps: input 1.5, -0.25 gives hidden 1.5, -0.25, 1.25, which gives
  // out 2.5, 1.
  setFloats(sources[0], {1.5f, -0.25f});
  std::vector<Tensor> destinations(1);
  backend.forward(sources, destinations);
  EXPECT_FALSE(hasDescription());
  // Input, constants and output hold values; the intermediate tensor is not exposed.
  EXPECT_EQ(readText(dump("tensor_00__1")), "1.5\n-0.25\n");
  EXPECT_EQ(readText(dump("tensor_01__1")), "1\n0\n0\n1\n1\n1\n");
  EXPECT_EQ(readText(dump("tensor_02__1")),
            "Skip tensor_02: its values are not exposed by the TensorFlow Lite C API\n");
  EXPECT_EQ(readText(dump("tensor_03__1")), "1\n1\n1\n-1\n0\n2\n");
  EXPECT_EQ(readText(dump("tensor_04__1")), "2.5\n1\n");

  // Switched off again: the next call leaves the folder alone.
  fs::remove_all(m_dir.path() / "tensors_value");
  // Removing and recreating the folder leaves it empty, so the next assertion sees only what the
  // second forward writes.
  makeDumpFolder();
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 0));
  backend.forward(sources, destinations);
  EXPECT_TRUE(fs::is_empty(m_dir.path() / "tensors_value"));
}

// A {2,2} source runs as two batch items of two values each. Item 0 (1, 2) gives hidden 1, 2, 3
// and item 1 (3, 4) gives 3, 4, 7. Each item gets its own five dumps.
TEST_F(DebugFilesTest, DumpsPerBatchItemAndTensor) {
  makeDumpFolder();
  NetBackendTfLite backend(DEVICE_CPU);
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  backend.load(container(twoLayerNetwork(), specJson({"input"}, {"out", "hidden"})), {}, {}, "",
               "");
  std::vector<Tensor> sources = {Tensor(TensorLayout(FLOAT_32, TENSOR_OTHER, {2, 2}))};
  setFloats(sources[0], {1.0f, 2.0f, 3.0f, 4.0f});
  std::vector<Tensor> destinations(2);
  backend.forward(sources, destinations);
  // Batch item 1, tensor 2 (hidden, now an output): dump name tensor_12.
  EXPECT_EQ(readText(dump("tensor_12__1")), "3\n4\n7\n");
  EXPECT_EQ(readText(dump("tensor_02__1")), "1\n2\n3\n");
  EXPECT_EQ(readText(dump("tensor_10__1")), "3\n4\n");
  // Counts every entry, so a stray or extra file would also break the expected count.
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(m_dir.path() / "tensors_value")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 10u);  // 5 tensors x 2 batch items
}

// The type suffixes are TfLiteType numbers: 9 int8, 2 int32, 7 int16, 3 uint8. Quantising with
// scale 0.5 and zero point 0 doubles the inputs, so -64 becomes -128. int16 has no dump format and
// gets the Skip line. The bytes 0xff, 0x07 print as unsigned 255 and 7.
TEST_F(DebugFilesTest, DumpsOfIntegerTypes) {
  makeDumpFolder();
  ModelWriter writer;
  const int x = writer.addTensor("x", ElementType::FLOAT32, {1, 4});
  const int q = writer.addTensor("q", ElementType::INT8, {1, 4});
  writer.setQuantization(q, 0.5f, 0);
  writer.addQuantize(x, q);
  writer.addConstantInt32Tensor("shape32", {2}, {1, -2});
  writer.addConstantRawTensor("table16", ElementType::INT16, {3}, std::string(6, '\1'));
  writer.addConstantRawTensor("bytes", ElementType::UINT8, {2}, std::string("\xff\x07", 2));
  writer.setInputs({x});
  writer.setOutputs({q});
  NetBackendTfLite backend(DEVICE_CPU);
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  backend.load(container(writer.finish(), specJson({"x"}, {"q"})), {}, {}, "", "");
  std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
  setFloats(sources[0], {1.0f, -1.0f, 2.5f, -64.0f});
  std::vector<Tensor> destinations(1);
  backend.forward(sources, destinations);
  EXPECT_EQ(readText(dump("tensor_01__9")), "2\n-2\n5\n-128\n");
  EXPECT_EQ(readText(dump("tensor_02__2")), "1\n-2\n");
  EXPECT_EQ(readText(dump("tensor_03__7")), "Skip tensor_03with data type 7\n");
  EXPECT_EQ(readText(dump("tensor_04__3")), "255\n7\n");
}

TEST_F(DebugFilesTest, WithoutTheDumpFolderForwardWritesNothing) {
  NetBackendTfLite backend(DEVICE_CPU);
  backend.load(container(twoLayerNetwork(), specJson({"input"}, {"out"})), {}, {}, "", "");
  ASSERT_TRUE(backend.setProperty(PROPERTY_DEBUG_OUTPUT, 1));
  std::vector<Tensor> sources = {Tensor(backend.srcLayout(0))};
  setFloats(sources[0], {1.0f, 1.0f});
  std::vector<Tensor> destinations(1);
  // The entries are counted before forward, so the comparison ignores container files already in
  // the scratch folder.
  const size_t entries_before = std::distance(fs::directory_iterator(m_dir.path()),
                                              fs::directory_iterator());
  backend.forward(sources, destinations);
  EXPECT_FALSE(fs::exists(m_dir.path() / "tensors_value"));
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(m_dir.path()),
                                              fs::directory_iterator())),
            entries_before);
  std::vector<float> out(2);
  std::memcpy(out.data(), destinations[0].data(), sizeof(float) * 2);
  // Shows that writing no dumps does not disturb the computed outputs.
  EXPECT_EQ(out, twoLayerOut(1.0f, 1.0f));
}

// dumpTensor is noexcept, so any throw would terminate the test. Passing means it returned quietly
// for a path whose folder does not exist.
TEST(TensorDumpTest, PathAndUnwritableFile) {
  EXPECT_EQ(tensorDumpPath("tensor_012", 1), "tensors_value/tensor_012__1");
  // No folder in the working directory of this test: nothing happens.
  const float values[2] = {1.0f, 2.0f};
  TensorValues dump;
  dump.type = 1;
  dump.p_data = values;
  dump.bytes = sizeof(values);
  dumpTensor(dump, "nowhere/../../no_such_folder/x");
}

}  // namespace
}  // namespace zq
