// Cost of the engine's per-frame work and of one analysis, at 16 kHz with
// 40 ms frames (640 samples):
//   BM_SumOfSquaresBaseline  a plain single-precision sum of squares over a frame
//   BM_NonAnalysisFrame      one processFrame that runs no analysis
//   BM_FeatureExtraction     the 96 log-mel blocks of one analysis
//   BM_NetworkRun/<net>      the backend's forward for one analysis
//   BM_AnalysisCycle/<net>   25 frames: trigger, 23 counted frames, the analysis
// Networks: "dense" (4608 -> 8, the smallest usable), "cnn" (two strided 3x3
// convolutions, mean, dense, softmax) and, when present, the bundled model
// of this build tree ("bundled", <build>/share/zq_audio.bin).
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zq_audio_analytics_engine.h"
#include "zq_audio_test_support.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_pffft_wrapper.h"

namespace {

// Samples per frame at the benchmarks' configuration: 16000 Hz times 40 ms is 640, the same size
// makeEngine asks the engine for.
constexpr int kFrameSize = 640;

// Builds a small TensorFlow Lite model in memory whose input has the 1 x 96 x 48 x 1 shape of one
// analysis and whose output is 8 softmax probabilities, the engine's class 0 plus its seven
// thresholded classes.
std::string cnnModel() {
  using namespace zq::tflite_writer;
  ModelWriter writer;
  auto constant = [&](const std::string &name, std::vector<int32_t> shape) {
    size_t count = 1;
    for (int32_t axis : shape) count *= static_cast<size_t>(axis);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 37 % 101) - 50) * 0.001f;
    return writer.addConstantTensor(name, shape, values);
  };
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
  // SAME padding with stride 2 gives ceil(96 / 2) = 48 by ceil(48 / 2) = 24; the second
  // convolution halves again to 24 by 12.
  const int c1 = writer.addTensor("conv1", ElementType::FLOAT32, {1, 48, 24, 16});
  writer.addConv2D(input, constant("conv1/w", {16, 3, 3, 1}), constant("conv1/b", {16}), c1,
                   Padding::SAME, 2, 2, Activation::RELU);
  const int c2 = writer.addTensor("conv2", ElementType::FLOAT32, {1, 24, 12, 32});
  writer.addConv2D(c1, constant("conv2/w", {32, 3, 3, 16}), constant("conv2/b", {32}), c2,
                   Padding::SAME, 2, 2, Activation::RELU);
  // Axes 1 and 2 are the two spatial dimensions, so the mean leaves one value per channel, and
  // keep-dims false makes it 1 x 32.
  const int axes = writer.addConstantInt32Tensor("mean/axes", {2}, {1, 2});
  const int pooled = writer.addTensor("mean", ElementType::FLOAT32, {1, 32});
  writer.addMean(c2, axes, pooled, false);
  const int logits = writer.addTensor("logits", ElementType::FLOAT32, {1, 8});
  writer.addFullyConnected(pooled, constant("dense/w", {8, 32}), constant("dense/b", {8}), logits);
  const int probabilities = writer.addTensor("dense", ElementType::FLOAT32, {1, 8});
  writer.addSoftmax(logits, probabilities);
  writer.setInputs({input});
  writer.setOutputs({probabilities});
  return writer.finish();
}

// A model folder per network, made once for the whole run.
struct Networks {
  zq::test::TempFolder dense;
  zq::test::TempFolder cnn;
  // Folder of the bundled container, or empty when the build tree has none; main then registers
  // only two networks.
  std::string bundled;
  Networks() {
    zq::test::writeModelContainer(dense.path(), zq::test::featureDependentModel(),
                                  zq::test::denseSpecJson());
    zq::test::writeModelContainer(cnn.path(), cnnModel(), zq::test::denseSpecJson());
    const boost::filesystem::path share = boost::filesystem::path(ZQ_BUILD_DIR) / "share";
    // Keeps the folder rather than the file, since modelPath appends zq_audio.bin itself.
    if (boost::filesystem::exists(share / "zq_audio.bin")) bundled = share.string();
  }
  // 0 selects dense, 1 cnn, any other value the bundled folder.
  std::string folder(int64_t which) const {
    return which == 0 ? dense.path() : (which == 1 ? cnn.path() : bundled);
  }
};

const Networks &networks() {
  // Built on first use; main calls networks() before registering, so the model files exist before
  // any benchmark runs.
  static const Networks instance;
  return instance;
}

const char *networkName(int64_t which) {
  return which == 0 ? "dense" : (which == 1 ? "cnn" : "bundled");
}

std::unique_ptr<zq::AudioAnalyticsEngine> makeEngine(const std::string &folder) {
  auto engine = std::make_unique<zq::AudioAnalyticsEngine>();
  // Fields in declaration order: sample rate, channels, frame length in ms, model folder. init
  // throws when the configuration or model is unusable, which ends the run.
  const zqAudioInitParams params = {16000, 1, 40, folder.c_str()};
  engine->init(params);
  return engine;
}

void BM_SumOfSquaresBaseline(benchmark::State &state) {
  const std::vector<int16_t> frame = zq::test::noiseFrame(kFrameSize, 100, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    float sum = 0.0f;
    for (int i = 0; i < kFrameSize; ++i) {
      // Widening to 32 bits keeps the square exact: the largest, 32768 squared, is 2^30.
      const int32_t s = frame[i];
      sum += static_cast<float>(s * s);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SumOfSquaresBaseline);

void BM_NonAnalysisFrame(benchmark::State &state) {
  std::unique_ptr<zq::AudioAnalyticsEngine> engine = makeEngine(networks().folder(0));
  // Quiet enough never to trigger, so every frame is a plain frame.
  const std::vector<int16_t> frame = zq::test::noiseFrame(kFrameSize, 100, 1);
  zqAudioResult result;
  for (auto _ : state) {
    // Each call still measures RMS and feeds the calibration block, so the periodic noise-floor
    // median is averaged into the per-frame time.
    engine->processFrame(0, frame.data(), &result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NonAnalysisFrame);

void BM_FeatureExtraction(benchmark::State &state) {
  // Same arguments as the engine's own wrapper: 48 bands, the sample rate and the frame size.
  zq::PffftWrapper wrapper(48, 16000, kFrameSize);
  std::vector<int16_t> window;
  for (int f = 0; f < 25; ++f) {
    const std::vector<int16_t> frame =
        zq::test::noiseFrame(kFrameSize, 3000, static_cast<uint32_t>(f));
    window.insert(window.end(), frame.begin(), frame.end());
  }
  std::vector<float> features(96 * 48);
  for (auto _ : state) {
    // Hop 161 is what analysisWindow gives for 16000 Hz and 640 samples: 15360 / 96 + 16000 / 9600
    // = 160 + 1; the last block starts at 95 x 161 = 15295 and ends inside the window.
    for (int b = 0; b < 96; ++b)
      wrapper.computeLogMel(window.data() + 161 * b, features.data() + 48 * b);
    benchmark::DoNotOptimize(features.data());
  }
}
BENCHMARK(BM_FeatureExtraction)->Unit(benchmark::kMicrosecond);

void BM_NetworkRun(benchmark::State &state) {
  // Loads the same container the engine would, but times only the forward pass, without feature
  // extraction, softmax or class picking.
  const std::string folder = networks().folder(state.range(0));
  state.SetLabel(networkName(state.range(0)));
  std::unique_ptr<zq::INetBackend> backend(zq::createNetBackendTFlite(zq::DEVICE_CPU, 0));
  backend->load(zq::AudioAnalyticsEngine::modelPath(folder), {}, {}, "", "");
  std::vector<zq::Tensor> inputs, outputs;
  for (size_t i = 0; i < backend->inputNames().size(); ++i)
    inputs.emplace_back(backend->srcLayout(i));
  for (size_t i = 0; i < backend->outputNames().size(); ++i)
    outputs.emplace_back(backend->dstLayout(i));
  for (auto _ : state) {
    backend->forward(inputs, outputs);
    benchmark::ClobberMemory();
  }
}

void BM_AnalysisCycle(benchmark::State &state) {
  const std::string folder = networks().folder(state.range(0));
  state.SetLabel(networkName(state.range(0)));
  std::unique_ptr<zq::AudioAnalyticsEngine> engine = makeEngine(folder);
  const std::vector<int16_t> trigger = zq::test::noiseFrame(kFrameSize, 5000, 1);
  const std::vector<int16_t> quiet = zq::test::noiseFrame(kFrameSize, 100, 2);
  zqAudioResult result;
  for (auto _ : state) {
    // Per iteration: frame 0 raises the countdown from -1 to 25 and counts itself down to 24,
    // frames 1 to 24 count to 0, and frame 24 runs the analysis and sets the countdown back to -1,
    // so the next iteration triggers again.
    engine->processFrame(0, trigger.data(), &result);
    for (int f = 1; f < 25; ++f) engine->processFrame(f, quiet.data(), &result);
    benchmark::DoNotOptimize(result);
  }
}
}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Calling networks() here also writes the model folders before any benchmark is run.
  const int64_t network_count = networks().bundled.empty() ? 2 : 3;
  for (int64_t which = 0; which < network_count; ++which) {
    // Registered at run time, after Initialize has parsed the flags, so the bundled network is
    // added only when its container exists.
    benchmark::RegisterBenchmark("BM_NetworkRun", BM_NetworkRun)
        ->Arg(which)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int64_t which = 0; which < network_count; ++which) {
    benchmark::RegisterBenchmark("BM_AnalysisCycle", BM_AnalysisCycle)
        ->Arg(which)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
