/*
 * Rejects, with a std::runtime_error, a network whose first input cannot take the feature matrix
 * or whose first output is not float32. The generic layout checks run first for every backend.
 * Only for a TensorFlow Lite backend is the interpreter then asked for the real element types of
 * those same first tensors, found through the recorded input and output positions.
 */
#include "zq_network_check.h"

#include <stdexcept>

#include "zq_audio_analytics.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"

namespace zq {

void checkAnalysableNetwork(const INetBackend &backend, const std::vector<Tensor> &inputs,
                            const std::vector<Tensor> &outputs) {
  if (inputs.empty() || outputs.empty()) {
    throw std::runtime_error("The network needs at least one input and one output");
  }
  const TensorLayout &input = inputs[0].layout();
  // Byte size of one feature matrix: with 96 x 48 as the message states, this is 4 x 4608 = 18432
  // bytes. Any larger input also passes.
  const uint64_t feature_bytes =
      sizeof(float) * static_cast<uint64_t>(kFeatureBlocks) * static_cast<uint64_t>(kFeatureBands);
  if (input.dataType != FLOAT_32 || input.dataSize < feature_bytes) {
    throw std::runtime_error("The network's first input cannot hold 96 x 48 float32 features");
  }
  if (outputs[0].layout().dataType != FLOAT_32) {
    throw std::runtime_error("The network's first output is not float32");
  }
  // Any other backend is accepted on the layout checks alone.
  const auto *p_tflite = dynamic_cast<const NetBackendTfLite *>(&backend);
  if (p_tflite == nullptr) {
    return;
  }
  const NetBackendTfLite::Impl &impl = p_tflite->impl();
  if (!impl.m_interpreter || impl.m_inputPositions.empty() || impl.m_outputPositions.empty()) {
    throw std::runtime_error("The network is not loaded");
  }
  const TfLiteTensor *p_input =
      TfLiteInterpreterGetInputTensor(impl.m_interpreter.get(), impl.m_inputPositions[0]);
  if (p_input == nullptr || TfLiteTensorType(p_input) != kTfLiteFloat32) {
    throw std::runtime_error("The network's first input is not float32");
  }
  const TfLiteTensor *p_output =
      TfLiteInterpreterGetOutputTensor(impl.m_interpreter.get(), impl.m_outputPositions[0]);
  if (p_output == nullptr || TfLiteTensorType(p_output) != kTfLiteFloat32) {
    throw std::runtime_error("The network's first output is not float32");
  }
}

}  // namespace zq
