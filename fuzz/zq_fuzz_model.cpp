// Fuzz target: model loading and forward through the TensorFlow Lite
// backend. The input is a network description and a model:
//   bytes 0-1   length L of the description (little-endian, at most 4096)
//   bytes 2..   L bytes of JSON description ("tflite_spec"), then the model
//               bytes ("tflite").
// Both are packed into a container file with the project's container
// writer, loaded with INetBackend::load, and when that succeeds every input
// tensor is filled and forward runs twice (the second run reuses the
// destinations). Models beyond the limits of zq_fuzz_model_limits.h are
// skipped. Rejections (zq::Exception, allocation failures) are expected;
// crashes and sanitizer reports are findings.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_exception.h"
#include "zq_fuzz_model_limits.h"
#include "zq_fuzz_scratch.h"
#include "zq_fuzz_target.h"

namespace {

constexpr size_t kMaxSpecBytes = 4096;
// Networks whose tensors need more are skipped: they would only test the
// allocator. The engine's own network needs far less.
constexpr uint64_t kMaxTensorBytes = 64u << 20;

void fillTensor(zq::Tensor &tensor) {
  const zq::TensorLayout &layout = tensor.layout();
  if (layout.dataSize == 0 || !tensor.buffer()) return;
  unsigned char *p_bytes = static_cast<unsigned char *>(tensor.data(0, 0, 0, 0));
  for (uint64_t i = 0; i < layout.dataSize; ++i) p_bytes[i] = static_cast<unsigned char>(i * 31u + 7u);
}

void run(const std::string &container_path) {
  std::unique_ptr<zq::INetBackend> backend(zq::createNetBackendTFlite(zq::DEVICE_CPU, 0));
  backend->load(container_path, {}, {}, "", "");
  std::vector<zq::Tensor> inputs, outputs;
  for (size_t i = 0; i < backend->inputNames().size(); ++i) {
    const zq::TensorLayout layout = backend->srcLayout(i);
    if (layout.dataSize > kMaxTensorBytes) return;
    inputs.emplace_back(layout, zq::DeviceContext());
    fillTensor(inputs.back());
  }
  for (size_t i = 0; i < backend->outputNames().size(); ++i) {
    const zq::TensorLayout layout = backend->dstLayout(i);
    if (layout.dataSize > kMaxTensorBytes) return;
    outputs.emplace_back(layout, zq::DeviceContext());
  }
  backend->forward(inputs, outputs);
  backend->forward(inputs, outputs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size) {
  if (size < 2) return 0;
  const size_t spec_size = static_cast<size_t>(p_data[0]) | (static_cast<size_t>(p_data[1]) << 8);
  if (spec_size > kMaxSpecBytes || spec_size > size - 2) return 0;
  const std::string spec(reinterpret_cast<const char *>(p_data + 2), spec_size);
  const std::string model(reinterpret_cast<const char *>(p_data + 2 + spec_size), size - 2 - spec_size);
  if (!zq::fuzz::modelWithinFuzzLimits(std::vector<char>(model.begin(), model.end()))) return 0;
  const std::string path = zq::fuzz::scratchFolder("zq_fuzz_model") + "/zq_audio.bin";
  try {
    zq::writeContainer(path, {zq::ContainerEntry{"tflite", model}, zq::ContainerEntry{"tflite_spec", spec}});
    run(path);
  } catch (const zq::Exception &) {
    // Rejected model or description.
  } catch (const std::bad_alloc &) {
    // A tensor layout too large to allocate.
  }
  return 0;
}
