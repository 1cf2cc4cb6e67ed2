// Construction and small helpers of the TensorFlow Lite backend's state.
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"

namespace zq {

// Only the unsigned 8-bit type maps to FIXED_8; every other value, including float32 and int8,
// falls to FLOAT_32.
DataType dataTypeFromTfLiteType(int32_t tflite_type) {
  switch (tflite_type) {
    case kTfLiteInt32:
      return FIXED_32;
    case kTfLiteUInt8:
      return FIXED_8;
    case kTfLiteInt16:
      return FIXED_16;
    default:
      return FLOAT_32;
  }
}

// Zero and negative settings both become -1, so 0 gives -1 while 1 and 4 pass through; load stores
// the result in m_interpreterThreads.
int32_t interpreterThreadCount(int32_t num_threads) { return num_threads > 0 ? num_threads : -1; }

// DEVICE_DEFAULT is turned into DEVICE_CPU here, so load's GPU and DSP refusals fire only on an
// explicit request for those devices.
NetBackendTfLite::Impl::Impl(DeviceType device_type)
    : m_spec(),
      m_deviceType(device_type == DEVICE_DEFAULT ? DEVICE_CPU : device_type) {}

NetBackendTfLite::Impl::~Impl() {
  // The interpreter reads the model and the model reads m_modelData.
  m_interpreter.reset();
  m_model.reset();
}

void NetBackendTfLite::Impl::reset() {
  // Cleared first, so a load that throws anywhere below leaves srcLayout, dstLayout and forward
  // refusing.
  m_loaded = false;
  m_interpreter.reset();
  m_model.reset();
  m_view.reset();
  m_tensorSources.clear();
  m_outputPositions.clear();
  // Load appends input positions with push_back, so without this a second load would keep the
  // first model's positions.
  m_inputPositions.clear();
  m_outputTensorIndexes.clear();
  // Zero marks "before load"; buildInterpreter sets the real count.
  m_interpreterThreads = 0;
}

std::vector<int32_t> NetBackendTfLite::Impl::interpreterOutputIndexes() const {
  std::vector<int32_t> indexes;
  if (!m_interpreter) {
    return indexes;
  }
  // The result's order is the interpreter's output order; m_outputPositions holds indexes into
  // exactly this list.
  const int32_t count = TfLiteInterpreterGetOutputTensorCount(m_interpreter.get());
  for (int32_t i = 0; i < count; ++i) {
    indexes.push_back(TfLiteInterpreterGetOutputTensorIndex(m_interpreter.get(), i));
  }
  return indexes;
}

}  // namespace zq
