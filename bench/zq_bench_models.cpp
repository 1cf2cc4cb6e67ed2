/*
 * Generates TensorFlow Lite networks with fixed pseudo-random weights and packs each one, with a
 * "tflite_spec" stream, into a zq_audio.bin container inside a temporary folder. Each accessor
 * builds its folder once, on its first call, through a function-local static, so later calls
 * return the same reference and the file is written only once. analysisModel prefers a folder
 * chosen by environment variable, then the bundled one, and only then the generated model.
 * readModelBytes pulls the "tflite" stream back out of such a folder.
 */
#include "zq_bench_models.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace bench {

namespace {

// Removes its folder when the process ends normally.
class TemporaryFolder {
 public:
  // unique_path replaces each % with a random hex digit, so separate processes get distinct
  // folders under the system temp directory.
  TemporaryFolder()
      : m_path(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("zq_bench_%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(m_path);
  }
  ~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  std::string path() const { return m_path.string(); }

 private:
  boost::filesystem::path m_path;
};

std::string denseModel() {
  tflite_writer::DenseNetworkSpec spec;
  spec.units = 8;
  // One weight per input value per unit: 96*48 inputs times 8 units gives 36864 weights.
  spec.weights.resize(8 * 96 * 48);
  uint32_t state = 1;
  for (float &w : spec.weights) {
    // Linear congruential step in uint32_t, which wraps modulo 2^32, so the weights and the model
    // bytes are the same on every run.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 give [0,1); subtracting 0.5 and scaling by 0.02 puts every
    // weight in [-0.01, 0.01).
    w = (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f) * 0.02f;
  }
  return tflite_writer::writeDenseNetwork(spec);
}

std::vector<float> pseudoRandom(size_t count, uint32_t seed, float scale) {
  std::vector<float> values(count);
  uint32_t state = seed;
  for (float &v : values) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f) * scale;
  }
  return values;
}

std::string largeClassifier() {
  using tflite_writer::Activation;
  using tflite_writer::ElementType;
  using tflite_writer::Padding;
  tflite_writer::ModelWriter w;
  // Incremented after each use, so every filter or weight tensor draws its own sequence while the
  // model stays reproducible.
  uint32_t seed = 1;
  // Added first, so it gets index 0, which setInputs relies on below.
  int x = w.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
  const auto conv = [&](int input, int32_t in_ch, int32_t out_ch, int32_t k, int32_t stride, int32_t h,
                        int32_t wd) {
    const int filter = w.addConstantTensor("", {out_ch, k, k, in_ch},
                                           pseudoRandom(static_cast<size_t>(out_ch * k * k * in_ch), seed++, 0.1f));
    const int bias = w.addConstantTensor("", {out_ch}, std::vector<float>(static_cast<size_t>(out_ch), 0.0f));
    const int out = w.addTensor("", ElementType::FLOAT32, {1, h, wd, out_ch});
    w.addConv2D(input, filter, bias, out, Padding::SAME, stride, stride, Activation::RELU);
    return out;
  };
  const auto block = [&](int input, int32_t ch, int32_t h, int32_t wd) {
    const int filter = w.addConstantTensor("", {1, 3, 3, ch}, pseudoRandom(static_cast<size_t>(9 * ch), seed++, 0.1f));
    const int bias = w.addConstantTensor("", {ch}, std::vector<float>(static_cast<size_t>(ch), 0.0f));
    const int dw = w.addTensor("", ElementType::FLOAT32, {1, h, wd, ch});
    w.addDepthwiseConv2D(input, filter, bias, dw, Padding::SAME, 1, 1, 1, Activation::RELU6);
    // Each block is a 3x3 depthwise pass (multiplier 1, RELU6) followed by a 1x1 pointwise conv
    // that keeps the channel count.
    return conv(dw, ch, ch, 1, 1, h, wd);
  };
  x = conv(x, 1, 32, 3, 1, 96, 48);
  for (int i = 0; i < 8; ++i) x = block(x, 32, 96, 48);
  // Stride 2 with SAME padding halves the grid from 96x48 to 48x24, so the shape passed here has
  // to match.
  x = conv(x, 32, 64, 3, 2, 48, 24);
  for (int i = 0; i < 8; ++i) x = block(x, 64, 48, 24);
  // MEAN over axes 1 and 2 (height and width) collapses [1,48,24,64] to [1,64] because keep_dims
  // is false.
  const int axes = w.addConstantInt32Tensor("axes", {2}, {1, 2});
  const int pooled = w.addTensor("pooled", ElementType::FLOAT32, {1, 64});
  w.addMean(x, axes, pooled, false);
  const auto dense = [&](int input, int32_t in, int32_t out, const std::string &name) {
    const int weights = w.addConstantTensor("", {out, in}, pseudoRandom(static_cast<size_t>(out) * in, seed++, 0.05f));
    const int bias = w.addConstantTensor("", {out}, std::vector<float>(static_cast<size_t>(out), 0.0f));
    const int result = w.addTensor(name, ElementType::FLOAT32, {1, out});
    w.addFullyConnected(input, weights, bias, result);
    return result;
  };
  x = dense(pooled, 64, 4096, "hidden1");
  x = dense(x, 4096, 1024, "hidden2");
  dense(x, 1024, 8, "dense");
  w.setInputs({0});
  // The final dense call adds its result tensor last, so the highest index is the "dense" output
  // named in the spec.
  w.setOutputs({w.tensorCount() - 1});
  return w.finish();
}

}  // namespace

const ModelFolder &largeModel() {
  // Created on the first call, before the lambda below writes into it, and removed by its
  // destructor at normal exit.
  static TemporaryFolder temporary;
  static const ModelFolder model = [] {
    writeContainer((boost::filesystem::path(temporary.path()) / "zq_audio.bin").string(),
                   {ContainerEntry{"tflite", largeClassifier()},
                    ContainerEntry{"tflite_spec", "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"]}"}});
    return ModelFolder{temporary.path(), "large: generated classifier, 120 M multiply-accumulates"};
  }();
  return model;
}

const ModelFolder &generatedModel() {
  static TemporaryFolder temporary;
  static const ModelFolder model = [] {
    writeContainer((boost::filesystem::path(temporary.path()) / "zq_audio.bin").string(),
                   {ContainerEntry{"tflite", denseModel()},
                    ContainerEntry{"tflite_spec", "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"]}"}});
    return ModelFolder{temporary.path(),
                       "generated: input [1,96,48,1] -> RESHAPE -> FULLY_CONNECTED 8"};
  }();
  return model;
}

const ModelFolder &analysisModel() {
  static const ModelFolder model = [] {
    // A candidate network (the model recipe's architecture search) in place
    // of the bundled one.
    const char *p_folder = std::getenv("ZQ_BENCH_MODEL_FOLDER");
    // An empty value counts as unset, and the named folder is taken as it is, without checking
    // that it holds zq_audio.bin.
    if (p_folder != nullptr && *p_folder != '\0') {
      return ModelFolder{p_folder, std::string("ZQ_BENCH_MODEL_FOLDER: ") + p_folder};
    }
    const boost::filesystem::path bundled = boost::filesystem::path(ZQ_BENCH_SHARE_DIR) / "zq_audio.bin";
    if (boost::filesystem::exists(bundled)) {
      return ModelFolder{ZQ_BENCH_SHARE_DIR, std::string("bundled: ") + bundled.string() +
                                                 (ZQ_BENCH_MODEL_IS_PLACEHOLDER ? " (placeholder model)" : "")};
    }
    // Copies the generated model's folder and description into this static, so both accessors name
    // the same temporary folder.
    return generatedModel();
  }();
  return model;
}

std::vector<char> readModelBytes(const std::string &folder) {
  Container container;
  // The file name is fixed to zq_audio.bin, matching what the accessors above write.
  loadContainer((boost::filesystem::path(folder) / "zq_audio.bin").string(), container);
  std::vector<char> bytes;
  readStream(container, "tflite", bytes);
  return bytes;
}

}  // namespace bench
}  // namespace zq
