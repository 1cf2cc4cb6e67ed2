// The public TensorFlow Lite backend object, its properties and its factory.
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"

#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_core/zq_exception.h"

namespace zq {

namespace {
// Code 3 has only a read path: getProperty returns 1 for it, and setProperty refuses it through
// its default case.
constexpr int kPropertyReadOnlyOne = 3;
// Code 9 is kept in Impl::m_auxFlag. setProperty stores any nonzero value as true, and getProperty
// returns it as 1 or 0.
constexpr int kPropertyAuxFlag = 9;
}  // namespace

// All model state lives in Impl, which receives the device type. m_context starts
// default-constructed and is what deviceContext hands out.
NetBackendTfLite::NetBackendTfLite(DeviceType device_type)
    : m_impl(new Impl(device_type)), m_context() {}

// Defined here, where Impl is a complete type, because std::unique_ptr<Impl> needs the complete
// type to delete it.
NetBackendTfLite::~NetBackendTfLite() = default;

void NetBackendTfLite::load(const std::string &container_path,
                            const std::vector<std::string> &inputs,
                            const std::vector<std::string> &outputs,
                            const std::string &model_name, const std::string &options) {
  m_impl->load(container_path, inputs, outputs, model_name, options);
}

const std::vector<std::string> &NetBackendTfLite::inputNames() const {
  // Returns references into the Impl's specification, so they stay valid as long as this object
  // lives.
  return m_impl->m_spec.inputs;
}

const std::vector<std::string> &NetBackendTfLite::outputNames() const {
  return m_impl->m_spec.outputs;
}

TensorLayout NetBackendTfLite::srcLayout(uint64_t index) const {
  return m_impl->srcLayout(index);
}

TensorLayout NetBackendTfLite::dstLayout(uint64_t index) const {
  return m_impl->dstLayout(index);
}

void NetBackendTfLite::forward(const std::vector<Tensor> &sources,
                               std::vector<Tensor> &destinations) {
  m_impl->forward(sources, destinations);
}

bool NetBackendTfLite::setProperty(int code, int value) {
  switch (code) {
    case PROPERTY_NUM_THREADS:
      // Negative thread counts are refused and leave the stored count unchanged. Zero is accepted.
      if (value < 0) {
        return false;
      }
      // Only stored here. load reads the count when it builds the interpreter, so setting it after
      // load does not change a loaded network.
      m_impl->m_numThreads = value;
      return true;
    case PROPERTY_DEBUG_OUTPUT:
      // Any nonzero value switches dumps on, so setProperty(6, 5) reads back as 1.
      m_impl->m_debugOutput = value != 0;
      return true;
    case kPropertyAuxFlag:
      m_impl->m_auxFlag = value != 0;
      return true;
    default:
      // Code 3 also ends here, which makes the read-only property refuse writes.
      return false;
  }
}

int NetBackendTfLite::getProperty(int code) const {
  switch (code) {
    case PROPERTY_NUM_THREADS:
      return m_impl->m_numThreads;
    case kPropertyReadOnlyOne:
      return 1;
    case PROPERTY_DEBUG_OUTPUT:
      return m_impl->m_debugOutput ? 1 : 0;
    case kPropertyAuxFlag:
      return m_impl->m_auxFlag ? 1 : 0;
    default:
      return -1;
  }
}

DeviceContext NetBackendTfLite::deviceContext() const { return m_context; }

INetBackend *createNetBackendTFlite(DeviceType device_type, int device_index) {
  // The kind is checked before the index, so an unknown kind with index 1 reports the kind
  // assertion.
  if (!(device_type == DEVICE_DSP || device_type == DEVICE_CPU || device_type == DEVICE_GPU ||
        device_type == DEVICE_DEFAULT)) {
    throw Exception(nullptr, ZQ_STATUS_ASSERTION, "createNetBackendTFlite", __FILE__, __LINE__,
                    "Assertion failed: %s",
                    "device_type == zq::DEVICE_DSP || device_type == zq::DEVICE_CPU || "
                    "device_type == zq::DEVICE_GPU || device_type == zq::DEVICE_DEFAULT");
  }
  if (!(device_index == 0)) {
    throw Exception(nullptr, ZQ_STATUS_ASSERTION, "createNetBackendTFlite", __FILE__, __LINE__,
                    "Assertion failed: %s", "device_index == 0");
  }
  // The caller owns the result. Kinds other than DEVICE_CPU are created here but cannot load.
  return new NetBackendTfLite(device_type);
}

}  // namespace zq
