// zq::INetBackend: the interface through which the analytics engine loads a
// neural network from a model container and runs it, without knowing which
// inference library does the work; its property codes; and the factory of
// the TensorFlow Lite implementation.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "zq_core/zq_device.h"
#include "zq_core/zq_tensor.h"
#include "zq_core/zq_tensor_layout.h"

namespace zq {

// Property codes of setProperty and getProperty. Code 3 (read-only, always
// 1) and code 9 (a flag that is only stored) have no names.
enum BackendProperty : int32_t {
  PROPERTY_NUM_THREADS = 2,   // thread count of the interpreter, read by load
  PROPERTY_DEBUG_OUTPUT = 6,  // debug files: description at load, dumps at forward
};

// A backend object is used by one thread at a time. Failures are thrown as
// zq::Exception.
class INetBackend {
 public:
  // Reads the model and its specification from the container file at
  // container_path and prepares it for forward. With both name lists empty
  // the names come from the container's specification stream; otherwise the
  // lists are the specification. model_name selects a model variant of the
  // container (empty for the default); options is not read. Call once.
  virtual void load(const std::string &container_path, const std::vector<std::string> &inputs,
                    const std::vector<std::string> &outputs, const std::string &model_name,
                    const std::string &options) = 0;
  // Input and output names of the specification; empty before load. The
  // references stay valid until the backend is destroyed.
  virtual const std::vector<std::string> &inputNames() const = 0;
  virtual const std::vector<std::string> &outputNames() const = 0;
  // Layout that source tensor index must have (shape of the network input,
  // TENSOR_NHWC, channel order of the specification).
  virtual TensorLayout srcLayout(uint64_t index) const = 0;
  // Layout of destination tensor index as forward produces it with batch 1
  // (shape of the network output, TENSOR_OTHER, ORDER_NONE).
  virtual TensorLayout dstLayout(uint64_t index) const = 0;
  // Runs the network once per batch item of sources (one tensor per input,
  // in specification order) and writes destinations (one per output),
  // refitting them with Tensor::reuse. Destinations keep their storage from
  // one call to the next while the layouts stay the same.
  virtual void forward(const std::vector<Tensor> &sources, std::vector<Tensor> &destinations) = 0;
  // True when code and value were accepted; never throws.
  virtual bool setProperty(int code, int value) = 0;
  // The property's value, -1 for a code the backend does not serve; never throws.
  virtual int getProperty(int code) const = 0;
  // A copy of the backend's context; it shares the backend's allocator.
  virtual DeviceContext deviceContext() const = 0;
  // Owners may delete any backend through this interface.
  virtual ~INetBackend() = 0;
};

inline INetBackend::~INetBackend() = default;

// A new TensorFlow Lite backend, owned by the caller (delete it through the
// interface). device_type must be DEVICE_DEFAULT (stored as DEVICE_CPU),
// DEVICE_CPU, DEVICE_GPU or DEVICE_DSP, and device_index 0; otherwise
// ZQ_STATUS_ASSERTION is thrown (the device kind is checked first). Only
// DEVICE_CPU backends load.
INetBackend *createNetBackendTFlite(DeviceType device_type, int device_index);

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_H_
