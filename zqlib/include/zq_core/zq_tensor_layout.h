// Tensor shapes and memory layouts: zq::TensorSize (up to four axis values,
// outermost first) and zq::TensorLayout (element type, axis order, shape,
// byte strides and the bytes they cover), with the text names of the
// layout enumerations. Plain values without shared state.
#ifndef ZQ_CORE_ZQ_TENSOR_LAYOUT_H_
#define ZQ_CORE_ZQ_TENSOR_LAYOUT_H_

#include <cstdint>
#include <initializer_list>

#include "zq_core/zq_static_vector.h"

namespace zq {

enum DataType : int32_t {
  NONE = 0,  // not initialised
  FIXED_8 = 1,
  FIXED_16 = 2,
  FLOAT_16 = 3,
  FIXED_32 = 4,
  FLOAT_32 = 5,
};

enum TensorFormat : int32_t {
  TENSOR_NCHW = 0,
  TENSOR_NHWC = 1,
  TENSOR_OTHER = 2,
};

// Colour channel order; carried along, never interpreted by the core library.
enum ChannelOrder : int32_t {
  ORDER_NONE = 0,
  ORDER_BGR = 1,
  ORDER_RGB = 2,
};

// Up to four axis values (sizes or byte strides), axis 0 outermost.
class TensorSize : public StaticVector<int, 4> {
 public:
  // Explicitly requested strides must be below this.
  static constexpr int MAX_DIM_SIZE = 0xFFFFFF;

  TensorSize() noexcept = default;
  // count axes of the same value (note the parentheses: braces list axes).
  TensorSize(size_t count, int value) : StaticVector(count, value) {}
  // The axes in order; more than four throw ZQ_STATUS_CAPACITY_EXCEEDED.
  TensorSize(std::initializer_list<int> axes) {
    for (int axis : axes) pushBack(axis);
  }

  int axisCount() const noexcept { return static_cast<int>(count()); }

  // The value of axis index, or 1 for an index outside the axes (shapes are
  // padded with 1 on the right; a negative index also reads 1).
  int operator[](int index) const noexcept {
    return index >= 0 && index < axisCount() ? StaticVector::operator[](static_cast<size_t>(index))
                                             : 1;
  }

  // Writable axis index; outside the axes throws ZQ_STATUS_OUT_OF_RANGE.
  int &operator[](int index);
};

class TensorLayout {
 public:
  // The uninitialised layout: NONE, TENSOR_OTHER, ORDER_NONE, no axes,
  // nothing covered, contiguous.
  TensorLayout() noexcept;

  // Validates and computes the strides (see updateStride). An empty
  // requested stride, or non-positive values in it, mean packed row-major.
  // The format is stored as TENSOR_OTHER when size has fewer than three axes.
  // Failures: ZQ_STATUS_ASSERTION for a format outside the enumeration or an
  // empty size; those of updateStride and dataTypeToBytes; and
  // ZQ_STATUS_OUT_OF_RANGE when a stride or the data size is outside
  // 0..2147483647 (negative axis sizes end up here).
  TensorLayout(DataType data_type, TensorFormat format, const TensorSize &size,
               const TensorSize &stride = TensorSize(), ChannelOrder channel_order = ORDER_NONE);

  // Computes this->stride and this->contiguous for the given data type and
  // shape from the requested stride (empty, or one value per axis; values
  // <= 0 take the packed default). Explicit values must be below
  // MAX_DIM_SIZE and at least the packed default, so positions never
  // overlap. Throws ZQ_STATUS_ASSERTION, ZQ_STATUS_OUT_OF_RANGE or the
  // failures of dataTypeToBytes; on failure the layout is unchanged.
  void updateStride(DataType data_type, const TensorSize &size, const TensorSize &stride);

  // Bytes per element: 1, 2 or 4. NONE throws ZQ_STATUS_UNINITIALIZED, any
  // value outside the enumeration ZQ_STATUS_UNSUPPORTED.
  static int dataTypeToBytes(DataType data_type);

  // Text names of the enumerations, as static texts. Values outside them
  // read "UNKNOWN", "OTHER" and "ORDER_NONE" respectively.
  static const char *dataTypeName(int32_t value) noexcept;
  static const char *formatName(int32_t value) noexcept;
  static const char *channelOrderName(int32_t value) noexcept;

  // Equal data type, format, size and stride.
  bool operator==(const TensorLayout &other) const noexcept;
  bool operator!=(const TensorLayout &other) const noexcept { return !(*this == other); }

  DataType dataType;
  TensorFormat format;
  ChannelOrder channelOrder;
  TensorSize size;
  TensorSize stride;      // bytes between neighbouring positions of each axis
  int64_t elementCount;   // product of the axis sizes
  uint64_t dataSize;      // size[0] * stride[0] bytes
  bool contiguous;        // every stride is the packed default
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_TENSOR_LAYOUT_H_
