/*
 * Tensor pairs a TensorLayout with a shared Buffer in a device context. reuse() refits that buffer
 * to a new layout and allocates only when the current buffer is missing, too small or in another
 * context. Construction goes through reuse(), except for an uninitialised layout, which gets an
 * empty buffer. Element addresses are computed on the CPU from the layout's byte strides. Copies
 * of a Tensor share one Buffer through the shared pointer, while each copy keeps its own layout.
 */
#include "zq_core/zq_tensor.h"

#include <boost/make_shared.hpp>

#include "zq_core/zq_exception.h"

namespace zq {

// A NONE layout would make reuse() throw, so the tensor instead gets a zero-byte buffer in the
// given context and keeps the default layout.
Tensor::Tensor(const TensorLayout &layout, const DeviceContext &context) : _layout(), _buffer() {
  if (layout.dataType != NONE) {
    reuse(layout, context);
  } else {
    _buffer = boost::make_shared<Buffer>(context, 0);
  }
}

void Tensor::reuse(const TensorLayout &layout, const DeviceContext &context) {
  if (layout.dataType == NONE) {
    throw Exception(nullptr, ZQ_STATUS_UNINITIALIZED, "zq::Tensor::reuse", __FILE__, __LINE__,
                    "Failure in Tensor::reuse(...): requested layout is not initialized.");
  }
  const DeviceContext current = this->context();
  // A request whose layout and context both equal the current ones changes nothing. TensorLayout
  // equality does not compare channelOrder, so a request differing only in channel order leaves
  // _layout as it is.
  if (!(layout == _layout && context == current)) {
    // A buffer with enough capacity in the same context is kept along with its contents, and it
    // stays shared with any copies of the tensor.
    const bool needs_buffer = !_buffer || _buffer->capacity() < layout.dataSize || context != current;
    if (needs_buffer) {
      try {
        boost::shared_ptr<Buffer> fresh = boost::make_shared<Buffer>(context, layout.dataSize);
        if (fresh->size() != layout.dataSize) {
          // An allocator that returns null instead of throwing.
          throw Exception(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "zq::Tensor::reuse", __FILE__,
                          __LINE__, "Failed to allocate %llu bytes",
                          static_cast<unsigned long long>(layout.dataSize));
        }
        // Only freshly allocated memory is zeroed; a kept buffer is not cleared.
        fresh->setZero();
        _buffer = fresh;
      } catch (const Exception &e) {
        // On any failure the tensor is emptied and drops its share of the old buffer. The
        // Exception is rethrown chained to the original, with the same code and message.
        _layout = TensorLayout();
        _buffer.reset();
        throw Exception(&e, e.code(), "zq::Tensor::reuse", __FILE__, __LINE__, "%s", e.what());
      } catch (...) {
        _layout = TensorLayout();
        _buffer.reset();
        throw;
      }
    }
    _layout = layout;
  }
  // Sets the buffer size to the layout's dataSize within the existing capacity, for example from
  // 18432 down to 40 bytes for a {1, 10} FLOAT_32 layout.
  if (_buffer) _buffer->resize(_layout.dataSize, false);
}

DeviceContext Tensor::context() const {
  if (hasMemory()) return _buffer->context();
  return DeviceContext();
}

unsigned char *Tensor::elementAddress(int32_t i0, int32_t i1, int32_t i2, int32_t i3) const {
  if (hasMemory()) {
    const DeviceContext &memory_context = _buffer->context();
    // Only CPU device 0 can be addressed, and the error names Tensor::data as its function.
    if (memory_context.deviceType != DEVICE_CPU || memory_context.deviceIndex != 0) {
      throw Exception(nullptr, ZQ_STATUS_UNINITIALIZED, "zq::Tensor::data", __FILE__, __LINE__,
                      "Access over Tensor::operator() avaliable only for CPU context");
    }
  } else {
    return nullptr;
  }
  const int32_t indices[4] = {i0, i1, i2, i3};
  int64_t offset = 0;
  // Sums stride times index over the layout's axes only, so indices past axisCount() are ignored.
  // With strides {18432, 192, 4, 4}, indices (0, 1, 2, 0) give 192 + 8 = 200 bytes.
  for (int axis = _layout.size.axisCount() - 1; axis >= 0; --axis) {
    offset += static_cast<int64_t>(_layout.stride[axis]) * indices[axis];
  }
  return static_cast<unsigned char *>(_buffer->cpuPtr()) + offset;
}

void *Tensor::data(int32_t i0, int32_t i1, int32_t i2, int32_t i3) {
  return elementAddress(i0, i1, i2, i3);
}

const void *Tensor::data(int32_t i0, int32_t i1, int32_t i2, int32_t i3) const {
  return elementAddress(i0, i1, i2, i3);
}

}  // namespace zq
