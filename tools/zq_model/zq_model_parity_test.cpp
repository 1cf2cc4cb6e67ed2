// Checks each bundled classifier (the street model in model/, the home model
// in model/home/) against the training framework: the model that zq-model
// builds from the committed weights, run by TensorFlow Lite, must give
// PyTorch's logits (saved with the weights) on saved windows, and the
// committed container must hold that model with its labels, thresholds and
// input settings. Also checks the layer kinds the graph builder knows
// (plain, size-keeping and depthwise-separable convolutions) and how the
// weights reader and the graph builder reject bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tensorflow/lite/c/c_api.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"
#include "zq_classifier_graph.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"
#include "zq_exported_weights.h"

namespace zq {
namespace {

constexpr int kWindowValues = 96 * 48;
constexpr int kScores = 8;

// One bundled model: its folder below the source tree and the label of its
// class 2, where the models differ.
struct BundledModel {
  const char *name;
  const char *folder;
  const char *label2;
};

const BundledModel kBundledModels[] = {{"Street", "model", "siren"}, {"Home", "model/home", "baby_cry"}};

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<float> readFloats(const std::string &path) {
  const std::string bytes = readFile(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// One TensorFlow Lite interpreter over a model held in memory.
class Interpreter {
 public:
  explicit Interpreter(const std::string &model) : m_model(model) {
    m_p_model = TfLiteModelCreate(m_model.data(), m_model.size());
    if (m_p_model == nullptr) return;
    m_p_options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(m_p_options, 1);
    m_p_interpreter = TfLiteInterpreterCreate(m_p_model, m_p_options);
    if (m_p_interpreter != nullptr && TfLiteInterpreterAllocateTensors(m_p_interpreter) != kTfLiteOk) {
      TfLiteInterpreterDelete(m_p_interpreter);
      m_p_interpreter = nullptr;
    }
  }
  ~Interpreter() {
    if (m_p_interpreter) TfLiteInterpreterDelete(m_p_interpreter);
    if (m_p_options) TfLiteInterpreterOptionsDelete(m_p_options);
    if (m_p_model) TfLiteModelDelete(m_p_model);
  }
  bool ok() const { return m_p_interpreter != nullptr; }
  TfLiteInterpreter *get() { return m_p_interpreter; }

  // Runs one window; false when TensorFlow Lite fails.
  bool run(const float *p_window, std::vector<float> *p_scores) {
    TfLiteTensor *p_in = TfLiteInterpreterGetInputTensor(m_p_interpreter, 0);
    if (TfLiteTensorCopyFromBuffer(p_in, p_window, kWindowValues * sizeof(float)) != kTfLiteOk ||
        TfLiteInterpreterInvoke(m_p_interpreter) != kTfLiteOk) {
      return false;
    }
    const TfLiteTensor *p_out = TfLiteInterpreterGetOutputTensor(m_p_interpreter, 0);
    p_scores->assign(TfLiteTensorByteSize(p_out) / sizeof(float), 0.0f);
    return TfLiteTensorCopyToBuffer(p_out, p_scores->data(), TfLiteTensorByteSize(p_out)) ==
           kTfLiteOk;
  }

 private:
  std::string m_model;
  TfLiteModel *m_p_model = nullptr;
  TfLiteInterpreterOptions *m_p_options = nullptr;
  TfLiteInterpreter *m_p_interpreter = nullptr;
};

class ClassifierExport : public ::testing::TestWithParam<BundledModel> {
 protected:
  std::string modelDir() const { return std::string(ZQ_SOURCE_DIR) + "/" + GetParam().folder; }
};

TEST_P(ClassifierExport, TfLiteMatchesPyTorchOnSavedWindows) {
  const ExportedWeights weights = ExportedWeights::load(modelDir() + "/zq_weights.bin");
  const std::vector<float> windows = readFloats(modelDir() + "/fixtures/parity_windows.f32");
  const std::vector<float> expected = readFloats(modelDir() + "/fixtures/parity_logits.f32");
  ASSERT_GT(windows.size(), 0u);
  ASSERT_EQ(windows.size() % kWindowValues, 0u);
  const size_t count = windows.size() / kWindowValues;
  ASSERT_EQ(expected.size(), count * kScores);

  Interpreter interpreter(buildClassifierModel(weights));
  ASSERT_TRUE(interpreter.ok());
  const TfLiteTensor *p_in = TfLiteInterpreterGetInputTensor(interpreter.get(), 0);
  ASSERT_EQ(TfLiteTensorType(p_in), kTfLiteFloat32);
  ASSERT_EQ(TfLiteTensorNumDims(p_in), 4);
  EXPECT_EQ(TfLiteTensorDim(p_in, 1), 96);
  EXPECT_EQ(TfLiteTensorDim(p_in, 2), 48);
  EXPECT_STREQ(TfLiteTensorName(p_in), kClassifierInputName);
  EXPECT_STREQ(TfLiteTensorName(TfLiteInterpreterGetOutputTensor(interpreter.get(), 0)),
               kClassifierOutputName);

  for (size_t w = 0; w < count; ++w) {
    std::vector<float> scores;
    ASSERT_TRUE(interpreter.run(windows.data() + w * kWindowValues, &scores));
    ASSERT_EQ(scores.size(), static_cast<size_t>(kScores));
    for (int k = 0; k < kScores; ++k) {
      EXPECT_NEAR(scores[k], expected[w * kScores + k], 1e-4) << "window " << w << " score " << k;
    }
  }
}

TEST_P(ClassifierExport, BundledContainerHoldsTheModelOfTheCommittedWeights) {
  // The container and the weights are committed together; a container
  // packed from other weights would ship a model the parity test never saw.
  const std::string model =
      buildClassifierModel(ExportedWeights::load(modelDir() + "/zq_weights.bin"));
  Container container;
  loadContainer(modelDir() + "/zq_audio.bin", container);
  std::vector<char> tflite, labels;
  readStream(container, "tflite", tflite);
  EXPECT_TRUE(std::string(tflite.begin(), tflite.end()) == model)
      << GetParam().folder << "/zq_audio.bin was not packed from " << GetParam().folder << "/zq_weights.bin";
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, std::vector<std::string>{kClassifierInputName});
  EXPECT_EQ(spec.outputs, std::vector<std::string>{kClassifierOutputName});
  readStream(container, "labels", labels);
  const std::string text(labels.begin(), labels.end());
  EXPECT_EQ(text, readFile(modelDir() + "/zq_audio_labels.json"));
  const std::string label2 = std::string("\"") + GetParam().label2 + "\"";
  for (const std::string &label : {std::string("\"background\""), std::string("\"alarm\""), label2,
                                   std::string("\"speech\"")}) {
    EXPECT_NE(text.find(label), std::string::npos) << text;
  }
}

TEST_P(ClassifierExport, BundledContainerCarriesItsThresholdsAndInputSettings) {
  // zq-detect applies these streams when the user gives no threshold: a
  // container packed without them, or from other files than the committed
  // ones, would silently change what the tool reports.
  Container container;
  loadContainer(modelDir() + "/zq_audio.bin", container);
  const struct {
    const char *p_key;
    const char *p_file;
  } kStreams[] = {{"thresholds", "zq_audio_thresholds.json"},
                  {"model_info", "zq_audio_model_info.json"}};
  for (const auto &stream : kStreams) {
    std::vector<char> bytes;
    readStream(container, stream.p_key, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              readFile(modelDir() + "/" + stream.p_file))
        << stream.p_key;
  }
  // One probability per event class (1..7), each a usable threshold.
  const std::string text = readFile(modelDir() + "/zq_audio_thresholds.json");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.front(), '[');
  std::vector<double> values;
  const char *p = text.c_str() + 1;
  while (*p != '\0' && *p != ']') {
    char *p_end = nullptr;
    values.push_back(std::strtod(p, &p_end));
    ASSERT_NE(p_end, p) << text;
    p = p_end;
    while (*p == ',' || *p == ' ') ++p;
  }
  ASSERT_EQ(values.size(), 7u) << text;
  for (double v : values) {
    EXPECT_GT(v, 0.0) << text;
    EXPECT_LT(v, 1.0) << text;
  }
  const std::string info = readFile(modelDir() + "/zq_audio_model_info.json");
  EXPECT_NE(info.find("\"sample_rate\": 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("\"frame_ms\": 40"), std::string::npos) << info;
}

TEST_P(ClassifierExport, LevelOfTheWindowDoesNotChangeTheScores) {
  // Adding a constant to every log-mel value is a gain change of the audio;
  // the network removes the window mean first.
  const ExportedWeights weights = ExportedWeights::load(modelDir() + "/zq_weights.bin");
  std::vector<float> window = readFloats(modelDir() + "/fixtures/parity_windows.f32");
  window.resize(kWindowValues);
  Interpreter interpreter(buildClassifierModel(weights));
  ASSERT_TRUE(interpreter.ok());
  std::vector<float> base, shifted;
  ASSERT_TRUE(interpreter.run(window.data(), &base));
  for (float &v : window) v += 3.0f;
  ASSERT_TRUE(interpreter.run(window.data(), &shifted));
  for (int k = 0; k < kScores; ++k) EXPECT_NEAR(base[k], shifted[k], 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Bundled, ClassifierExport, ::testing::ValuesIn(kBundledModels),
                         [](const ::testing::TestParamInfo<BundledModel> &info) {
                           return std::string(info.param.name);
                         });

// Serialises tensors in the exported weights layout.
std::string weightsFile(const std::vector<std::pair<std::string, WeightTensor>> &tensors) {
  std::string out = "ZQW1";
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  u32(static_cast<uint32_t>(tensors.size()));
  for (const auto &t : tensors) {
    u32(static_cast<uint32_t>(t.first.size()));
    out += t.first;
    u32(static_cast<uint32_t>(t.second.shape.size()));
    for (int32_t d : t.second.shape) u32(static_cast<uint32_t>(d));
    for (float v : t.second.values) {
      uint32_t raw;
      std::memcpy(&raw, &v, 4);
      u32(raw);
    }
  }
  return out;
}

WeightTensor filled(std::vector<int32_t> shape, float value) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return WeightTensor{shape, std::vector<float>(n, value)};
}

// A two-convolution network with constant weights: small enough to check by
// hand that the graph builder chains shapes.
std::vector<std::pair<std::string, WeightTensor>> tinyNetwork() {
  return {{"conv0/filter", filled({4, 3, 3, 1}, 0.1f)},
          {"conv0/bias", filled({4}, 0.5f)},
          {"conv1/filter", filled({6, 3, 3, 4}, 0.01f)},
          {"conv1/bias", filled({6}, 0.0f)},
          {"dense/weights", filled({8, 6}, 1.0f)},
          {"dense/bias", filled({8}, 0.25f)}};
}

TEST(ClassifierGraph, ConstantNetworkGivesItsBiasOnAFlatWindow) {
  // A flat window is all zero after mean removal: conv0 gives relu(0.5),
  // conv1 sums 9 x 4 x 0.01 x 0.5 (inside; less at the borders), and the
  // dense layer adds the channel means to 0.25. All scores are equal.
  Interpreter interpreter(buildClassifierModel(ExportedWeights::parse(weightsFile(tinyNetwork()))));
  ASSERT_TRUE(interpreter.ok());
  std::vector<float> window(kWindowValues, -20.0f), scores;
  ASSERT_TRUE(interpreter.run(window.data(), &scores));
  ASSERT_EQ(scores.size(), 8u);
  for (float s : scores) {
    EXPECT_GT(s, 0.25f);
    EXPECT_LT(s, 0.25f + 6 * 0.18f + 1e-4f);
    EXPECT_FLOAT_EQ(s, scores[0]);
  }
}

TEST(ClassifierGraph, InputFloorMakesDigitalSilenceTheQuietestSound) {
  // Half the window is loud; the other half holds digital silence (the
  // front end's log(2^-126)) or a sound right at the floor. With the floor
  // the two read alike; without it they do not.
  std::vector<float> silent(kWindowValues, 10.0f), at_floor(kWindowValues, 10.0f);
  for (int v = kWindowValues / 2; v < kWindowValues; ++v) {
    silent[v] = -87.33655f;
    at_floor[v] = 0.0f;
  }
  std::vector<std::pair<std::string, WeightTensor>> floored = tinyNetwork();
  floored.insert(floored.begin(), {"input/floor", filled({1}, 0.0f)});
  // An uneven filter, so that the window's shape reaches the scores.
  floored[1].second.values[4] = 1.0f;
  std::vector<std::pair<std::string, WeightTensor>> plain(floored.begin() + 1, floored.end());
  std::vector<float> a, b;
  Interpreter with_floor(buildClassifierModel(ExportedWeights::parse(weightsFile(floored))));
  ASSERT_TRUE(with_floor.ok());
  ASSERT_TRUE(with_floor.run(silent.data(), &a));
  ASSERT_TRUE(with_floor.run(at_floor.data(), &b));
  for (int k = 0; k < kScores; ++k) EXPECT_NEAR(a[k], b[k], 1e-4);
  Interpreter without(buildClassifierModel(ExportedWeights::parse(weightsFile(plain))));
  ASSERT_TRUE(without.ok());
  ASSERT_TRUE(without.run(silent.data(), &a));
  ASSERT_TRUE(without.run(at_floor.data(), &b));
  EXPECT_GT(std::fabs(a[0] - b[0]), 1e-2);
}

// tinyNetwork with its second layer depthwise-separable (3x3 per channel,
// then 1x1 across channels) and, when keep_size, without the pooling before it.
std::vector<std::pair<std::string, WeightTensor>> separableNetwork(bool keep_size) {
  std::vector<std::pair<std::string, WeightTensor>> tensors = {
      {"conv0/filter", filled({4, 3, 3, 1}, 0.1f)},
      {"conv0/bias", filled({4}, 0.5f)},
      {"conv1/depthwise", filled({1, 3, 3, 4}, 0.1f)},
      {"conv1/depthwise_bias", filled({4}, 0.0f)},
      {"conv1/filter", filled({6, 1, 1, 4}, 0.01f)},
      {"conv1/bias", filled({6}, 0.0f)},
      {"dense/weights", filled({8, 6}, 1.0f)},
      {"dense/bias", filled({8}, 0.25f)}};
  if (keep_size) tensors.push_back({"conv1/keep_size", filled({1}, 1.0f)});
  return tensors;
}

TEST(ClassifierGraph, SeparableLayerComputesWhatItsTensorsSay) {
  // A flat window is zero after mean removal, so conv0 gives 0.5 everywhere.
  // The depthwise 3x3 of 0.1 sums 0.05 per neighbour inside the map (SAME
  // padding: 3n-2 neighbour pairs along a side of n), the 1x1 sums four
  // channels times 0.01, and the dense layer adds six channels to 0.25. With
  // keep_size the map stays 48x24, else it is pooled to 24x12 first. The
  // engine's graph check accepts both graphs.
  for (const bool keep_size : {true, false}) {
    const int32_t h = keep_size ? 48 : 24, w = keep_size ? 24 : 12;
    const double mean_dw = 0.05 * (3 * h - 2) * (3 * w - 2) / (h * w);
    const float expected = static_cast<float>(0.25 + 6 * 4 * 0.01 * mean_dw);
    const std::string model =
        buildClassifierModel(ExportedWeights::parse(weightsFile(separableNetwork(keep_size))));
    const GraphCost cost = checkModelGraph(model.data(), model.size());
    EXPECT_GT(cost.macs, 0u);
    Interpreter interpreter(model);
    ASSERT_TRUE(interpreter.ok());
    std::vector<float> window(kWindowValues, -20.0f), scores;
    ASSERT_TRUE(interpreter.run(window.data(), &scores));
    ASSERT_EQ(scores.size(), 8u);
    for (float s : scores) EXPECT_NEAR(s, expected, 1e-5) << "keep_size " << keep_size;
  }
}

struct BadWeightsCase {
  const char *name;
  std::string bytes;
  int32_t status;
};

class BadWeights : public ::testing::TestWithParam<BadWeightsCase> {};

TEST_P(BadWeights, AreRejectedWithAClearError) {
  try {
    buildClassifierModel(ExportedWeights::parse(GetParam().bytes));
    FAIL() << "accepted";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), GetParam().status) << e.what();
  }
}

std::vector<BadWeightsCase> badWeightsCases() {
  const std::string good = weightsFile(tinyNetwork());
  auto without = [](const std::string &name) {
    auto tensors = tinyNetwork();
    for (auto it = tensors.begin(); it != tensors.end(); ++it) {
      if (it->first == name) {
        tensors.erase(it);
        break;
      }
    }
    return weightsFile(tensors);
  };
  auto reshaped = [](const std::string &name, std::vector<int32_t> shape) {
    auto tensors = tinyNetwork();
    for (auto &t : tensors) {
      if (t.first == name) t.second = filled(shape, 0.0f);
    }
    return weightsFile(tensors);
  };
  std::string bad_magic = good;
  bad_magic[3] = '2';
  std::string zero_dim = weightsFile({{"conv0/bias", WeightTensor{{0}, {}}}});
  auto twice = tinyNetwork();
  twice.push_back(twice.front());
  auto marker_wrong = tinyNetwork();
  marker_wrong.push_back({"global_pool/time_max", filled({2}, 1.0f)});
  auto floor_wide = tinyNetwork();
  floor_wide.push_back({"input/floor", filled({2}, 0.0f)});
  auto separable = [](const std::string &name, std::vector<int32_t> shape) {
    auto tensors = separableNetwork(true);
    for (auto it = tensors.begin(); it != tensors.end(); ++it) {
      if (it->first != name) continue;
      if (shape.empty()) {
        tensors.erase(it);
      } else {
        it->second = filled(shape, 0.0f);
      }
      break;
    }
    return weightsFile(tensors);
  };
  auto floor_nan = tinyNetwork();
  floor_nan.push_back({"input/floor", filled({1}, std::nanf(""))});
  return {
      {"Empty", "", ZQ_STATUS_PARSE_ERROR},
      {"BadMagic", bad_magic, ZQ_STATUS_PARSE_ERROR},
      {"Truncated", good.substr(0, good.size() - 3), ZQ_STATUS_PARSE_ERROR},
      {"TrailingBytes", good + "x", ZQ_STATUS_PARSE_ERROR},
      {"ZeroDimension", zero_dim, ZQ_STATUS_PARSE_ERROR},
      {"RepeatedName", weightsFile(twice), ZQ_STATUS_PARSE_ERROR},
      {"NoFirstConvolution", without("conv0/filter"), ZQ_STATUS_NO_DATA},
      {"FloorNotOneValue", weightsFile(floor_wide), ZQ_STATUS_INCOMPATIBLE},
      {"FloorNotANumber", weightsFile(floor_nan), ZQ_STATUS_INVALID_ARGUMENT},
      {"NoBias", without("conv1/bias"), ZQ_STATUS_NO_DATA},
      {"NoDense", without("dense/weights"), ZQ_STATUS_NO_DATA},
      {"ChannelsDoNotChain", reshaped("conv1/filter", {6, 3, 3, 5}), ZQ_STATUS_INCOMPATIBLE},
      {"FilterNot3x3", reshaped("conv0/filter", {4, 5, 5, 1}), ZQ_STATUS_INCOMPATIBLE},
      {"DenseDepthWrong", reshaped("dense/weights", {8, 7}), ZQ_STATUS_INCOMPATIBLE},
      {"BiasRankWrong", reshaped("dense/bias", {1, 8}), ZQ_STATUS_INCOMPATIBLE},
      {"TimeMaxMarkerWrongShape", weightsFile(marker_wrong), ZQ_STATUS_INCOMPATIBLE},
      {"DepthwiseForOtherChannels", separable("conv1/depthwise", {1, 3, 3, 5}),
       ZQ_STATUS_INCOMPATIBLE},
      {"DepthwiseNot3x3", separable("conv1/depthwise", {1, 5, 5, 4}), ZQ_STATUS_INCOMPATIBLE},
      {"DepthwiseWithoutBias", separable("conv1/depthwise_bias", {}), ZQ_STATUS_NO_DATA},
      {"DepthwiseBiasForOtherChannels", separable("conv1/depthwise_bias", {6}),
       ZQ_STATUS_INCOMPATIBLE},
      {"PointwiseFilterNotSquare", separable("conv1/filter", {6, 1, 3, 4}),
       ZQ_STATUS_INCOMPATIBLE},
      {"KeepSizeMarkerWrongShape", separable("conv1/keep_size", {2}), ZQ_STATUS_INCOMPATIBLE},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, BadWeights, ::testing::ValuesIn(badWeightsCases()),
                         [](const ::testing::TestParamInfo<BadWeightsCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(ClassifierGraph, OddSizeBeforePoolingIsUnsupported) {
  // Six convolutions would pool 48x24 down through 3x... : 48x24 -> 24x12 ->
  // 12x6 -> 6x3, and the next pool meets width 3.
  auto tensors = tinyNetwork();
  tensors.resize(4);
  for (int layer = 2; layer <= 4; ++layer) {
    const std::string prefix = "conv" + std::to_string(layer);
    tensors.push_back({prefix + "/filter", filled({6, 3, 3, 6}, 0.0f)});
    tensors.push_back({prefix + "/bias", filled({6}, 0.0f)});
  }
  tensors.push_back({"dense/weights", filled({8, 6}, 0.0f)});
  tensors.push_back({"dense/bias", filled({8}, 0.0f)});
  try {
    buildClassifierModel(ExportedWeights::parse(weightsFile(tensors)));
    FAIL() << "accepted";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_UNSUPPORTED) << e.what();
  }
}

}  // namespace
}  // namespace zq
