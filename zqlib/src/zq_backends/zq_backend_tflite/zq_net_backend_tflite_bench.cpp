// Costs of the TensorFlow Lite backend: load with and without the output
// rewrite (which builds the interpreter twice), and forward of the engine's
// network per batch size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"

namespace {

// Writes a container holding a generated dense network with softmax. outputs_json becomes the
// "outputs" list of its specification. Each benchmark calls this once, outside its timed loop.
std::string benchContainer(const std::string &name, const std::string &outputs_json) {
  const std::filesystem::path folder =
      std::filesystem::path(ZQ_BUILD_DIR) / "tests" / "backend_bench";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / name).string();
  zq::tflite_writer::DenseNetworkSpec spec;
  spec.withSoftmax = true;
  zq::writeContainer(path, {{"tflite", zq::tflite_writer::writeDenseNetwork(spec)},
                            {"tflite_spec", "{\"inputs\": [\"input\"], \"outputs\": " +
                                                outputs_json + "}"}});
  return path;
}

void BM_LoadModelOutputs(benchmark::State &state) {
  // Names only the softmax output, so load needs no output rewrite.
  const std::string path = benchContainer("model_outputs.bin", "[\"softmax\"]");
  for (auto _ : state) {
    // Constructing inside the loop makes each iteration time construction, load and destruction
    // together.
    zq::NetBackendTfLite backend(zq::DEVICE_CPU);
    backend.load(path, {}, {}, "", "");
  }
}
BENCHMARK(BM_LoadModelOutputs);

void BM_LoadSelectedOutputs(benchmark::State &state) {
  // Adding "dense" as an output makes load build the interpreter a second time for the rewrite,
  // which is the extra cost measured here.
  const std::string path = benchContainer("selected_outputs.bin", "[\"dense\", \"softmax\"]");
  for (auto _ : state) {
    zq::NetBackendTfLite backend(zq::DEVICE_CPU);
    backend.load(path, {}, {}, "", "");
  }
}
BENCHMARK(BM_LoadSelectedOutputs);

void BM_Forward(benchmark::State &state) {
  const std::string path = benchContainer("forward.bin", "[\"softmax\"]");
  zq::NetBackendTfLite backend(zq::DEVICE_CPU);
  backend.load(path, {}, {}, "", "");
  // The batch count comes from Arg, either 1 or 3. Each batch item is one 96x48x1 float input of
  // the engine network.
  const int batch = static_cast<int>(state.range(0));
  std::vector<zq::Tensor> sources = {
      zq::Tensor(zq::TensorLayout(zq::FLOAT_32, zq::TENSOR_NHWC, {batch, 96, 48, 1}))};
  // One empty destination. The first forward refits it, and later iterations reuse its storage
  // because the layout stays the same.
  std::vector<zq::Tensor> destinations(1);
  for (auto _ : state) {
    backend.forward(sources, destinations);
  }
  // Throughput is counted in batch items, so a batch of 3 counts three items per iteration.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Forward)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
