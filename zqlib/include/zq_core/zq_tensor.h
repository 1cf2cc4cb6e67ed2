// zq::Tensor: an n-dimensional array, a zq::TensorLayout over a zq::Buffer
// shared by all copies of the tensor. Network inputs and outputs travel
// between the engine and the inference backend as tensors. One thread uses a
// tensor at a time; copies may be destroyed in different threads.
#ifndef ZQ_CORE_ZQ_TENSOR_H_
#define ZQ_CORE_ZQ_TENSOR_H_

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "zq_core/zq_buffer.h"
#include "zq_core/zq_device.h"
#include "zq_core/zq_tensor_layout.h"

namespace zq {

class Tensor {
 public:
  // With an initialised layout: memory of exactly layout.dataSize bytes in
  // context, set to zero (see reuse, whose failures propagate). With the
  // default layout: no memory, just an empty buffer bound to context.
  explicit Tensor(const TensorLayout &layout = TensorLayout(),
                  const DeviceContext &context = DeviceContext());

  // Copies share the buffer; each copy has its own layout.
  Tensor(const Tensor &) = default;
  Tensor &operator=(const Tensor &) = default;
  ~Tensor() = default;

  // Binds the tensor to layout in context. The current memory is kept, with
  // its contents, when it is in the same context (device type and index)
  // and large enough; otherwise a new buffer of layout.dataSize zeroed bytes
  // replaces this tensor's share of the old one. An uninitialised layout
  // throws ZQ_STATUS_UNINITIALIZED and changes nothing. When making the new
  // buffer fails, the tensor is left empty (default layout, no buffer) and
  // an exception with the same code and message, chained onto the original,
  // is thrown.
  void reuse(const TensorLayout &layout, const DeviceContext &context = DeviceContext());

  // Address of the element at the given axis indices (trailing indices
  // beyond the layout's axes are 0): the sum of stride times index over the
  // axes. Indices are not checked against the axis sizes. Null when the
  // tensor has no memory. Throws ZQ_STATUS_UNINITIALIZED when the memory
  // belongs to another context than (DEVICE_CPU, 0).
  void *data(int32_t i0 = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t i3 = 0);
  const void *data(int32_t i0 = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t i3 = 0) const;
  void *operator()(int32_t i0 = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t i3 = 0) {
    return data(i0, i1, i2, i3);
  }
  const void *operator()(int32_t i0 = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t i3 = 0) const {
    return data(i0, i1, i2, i3);
  }

  const TensorLayout &layout() const noexcept { return _layout; }

  // The context of the memory when there is memory, else the default context.
  DeviceContext context() const;

  // The shared buffer; null in the empty state.
  const boost::shared_ptr<Buffer> &buffer() const noexcept { return _buffer; }

 private:
  bool hasMemory() const noexcept { return _buffer && _buffer->cpuPtr() != nullptr; }
  unsigned char *elementAddress(int32_t i0, int32_t i1, int32_t i2, int32_t i3) const;

  TensorLayout _layout;
  boost::shared_ptr<Buffer> _buffer;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_TENSOR_H_
