/*
 * Builds tensor layouts from a data type and per-axis sizes, deriving byte strides, the element
 * count and the byte size. Layouts whose strides or size fall outside the signed 32-bit range are
 * rejected. The constructor checks the format and axis count, has updateStride fill in and check
 * the strides from the innermost axis outward, and then derives the sizes from the outermost
 * stride. Non-const TensorSize indexing is range-checked here, and static helpers map data types
 * to byte widths and enumeration values to names.
 */
#include "zq_core/zq_tensor_layout.h"

#include <cstdint>

#include "zq_core/zq_exception.h"

namespace zq {

namespace {

// Equal to the largest signed 32-bit int.
constexpr int64_t kMaxLayoutValue = 2147483647;

// Strides and the data size must fit the 32-bit offsets tensors use.
void checkRange(int64_t value) {
  // Negative values fail too, which is how negative axis sizes get rejected. The reported function
  // is always the constructor, even when updateStride is the caller.
  if (value < 0 || value > kMaxLayoutValue) {
    throw Exception(nullptr, ZQ_STATUS_OUT_OF_RANGE, "zq::TensorLayout::TensorLayout", __FILE__,
                    __LINE__, "Invalid tensor layout: data size (llu) is out of range");
  }
}

}  // namespace

int &TensorSize::operator[](int index) {
  // Writes are allowed only to existing axes, so an empty TensorSize rejects even index 0.
  if (index < 0 || index >= axisCount()) {
    throw Exception(nullptr, ZQ_STATUS_OUT_OF_RANGE, "zq::TensorSize::operator []", __FILE__,
                    __LINE__, "Axis index %d is out of range (axis count is %d) for non-const access",
                    index, axisCount());
  }
  return StaticVector::operator[](static_cast<size_t>(index));
}

TensorLayout::TensorLayout() noexcept
    : dataType(NONE),
      format(TENSOR_OTHER),
      channelOrder(ORDER_NONE),
      size(),
      stride(),
      elementCount(0),
      dataSize(0),
      contiguous(true) {}

TensorLayout::TensorLayout(DataType data_type, TensorFormat format, const TensorSize &size,
                           const TensorSize &stride, ChannelOrder channel_order)
    : TensorLayout() {
  // The format is asserted before the data type is looked at, so a bad format is reported even
  // when the type is NONE.
  ZQ_ASSERT_IN("zq::TensorLayout::TensorLayout",
               format == TENSOR_NCHW || format == TENSOR_NHWC || format == TENSOR_OTHER);
  ZQ_ASSERT_IN("zq::TensorLayout::TensorLayout", size.axisCount() > 0);
  updateStride(data_type, size, stride);

  // updateStride has range-checked every stride; the covered bytes too.
  const int64_t data_size = static_cast<int64_t>(size[0]) * this->stride[0];
  // For size {2, 3} with strides {16, 4}, the covered bytes are 2 * 16 = 32. FIXED_8 with size {2,
  // 1073741824} gives 2147483648, one past the limit.
  checkRange(data_size);

  // With every axis non-zero the range rule bounds the product; a zero axis
  // makes it zero however large the others are.
  int64_t element_count = 1;
  for (int i = 0; i < size.axisCount(); ++i) {
    if (size[i] == 0) {
      element_count = 0;
      break;
    }
  }
  if (element_count != 0) {
    // Every stride is at least the packed one, so this product times the element width cannot
    // exceed dataSize.
    for (int i = 0; i < size.axisCount(); ++i) element_count *= size[i];
  }

  this->dataType = data_type;
  // Fewer than three axes cannot be NCHW or NHWC, so such layouts store TENSOR_OTHER.
  this->format = size.axisCount() < 3 ? TENSOR_OTHER : format;
  this->channelOrder = channel_order;
  this->size = size;
  this->elementCount = element_count;
  this->dataSize = static_cast<uint64_t>(data_size);
}

// Only stride and contiguous change, and only after every axis has passed its checks, so a failing
// call leaves the layout as it was. The data type is used only for the element width and is not
// stored.
void TensorLayout::updateStride(DataType data_type, const TensorSize &size,
                                const TensorSize &stride) {
  // An explicit stride list must match the axis count, while an empty list asks for packed
  // strides.
  ZQ_ASSERT_IN("zq::TensorLayout::updateStride",
               stride.empty() || (stride.axisCount() == size.axisCount()));
  const int element_bytes = dataTypeToBytes(data_type);

  TensorSize new_stride(static_cast<size_t>(size.axisCount()), 0);
  // default_stride is the packed stride of the current axis: the element width at the innermost
  // axis, then the previous stride times the previous axis size.
  int64_t default_stride = element_bytes;
  bool is_contiguous = true;
  for (int i = size.axisCount() - 1; i >= 0; --i) {
    // Requests of zero or less fall back to the packed stride, so {-5, -1} behaves the same as {}.
    if (stride.empty() || stride[i] <= 0) {
      // default_stride was range-checked when it was computed.
      new_stride[i] = static_cast<int>(default_stride);
    } else {
      ZQ_ASSERT_IN("zq::TensorLayout::updateStride",
                   stride.empty() || (stride[i] < TensorSize::MAX_DIM_SIZE));
      new_stride[i] = stride[i];
    }
    // A stride below the packed one would make rows overlap. For example, size {2, 3} FLOAT_32
    // with the request {8, 4} fails at axis 0, where the packed stride is 12.
    ZQ_ASSERT_IN("zq::TensorLayout::updateStride", new_stride[i] >= default_stride);
    // Any stride that differs from the packed one marks the layout non-contiguous, such as 16
    // instead of 12 for padded rows.
    if (new_stride[i] != default_stride) is_contiguous = false;
    default_stride = static_cast<int64_t>(new_stride[i]) * size[i];
    // This is checked on every axis, so an oversized inner product fails even when an outer axis
    // is zero.
    checkRange(default_stride);
  }
  this->stride = new_stride;
  this->contiguous = is_contiguous;
}

int TensorLayout::dataTypeToBytes(DataType data_type) {
  // There is no default label, so values outside the listed cases leave the switch and reach the
  // unsupported-type throw below.
  switch (data_type) {
    case NONE:
      throw Exception(nullptr, ZQ_STATUS_UNINITIALIZED, "zq::TensorLayout::dataTypeToBytes",
                      __FILE__, __LINE__, "Tensor layout is not initialized.");
    case FIXED_8:
      return 1;
    case FIXED_16:
    case FLOAT_16:
      return 2;
    case FIXED_32:
    case FLOAT_32:
      return 4;
  }
  throw Exception(nullptr, ZQ_STATUS_UNSUPPORTED, "zq::TensorLayout::dataTypeToBytes", __FILE__,
                  __LINE__, "Invalid tensor layout: unsupported data type (%d).",
                  static_cast<int>(data_type));
}

// The name lookups never throw, and any unlisted value maps to a fallback name.
const char *TensorLayout::dataTypeName(int32_t value) noexcept {
  switch (value) {
    case NONE:
      return "NONE";
    case FIXED_8:
      return "FIXED_8";
    case FIXED_16:
      return "FIXED_16";
    case FLOAT_16:
      return "FLOAT_16";
    case FIXED_32:
      return "FIXED_32";
    case FLOAT_32:
      return "FLOAT_32";
    default:
      return "UNKNOWN";
  }
}

const char *TensorLayout::formatName(int32_t value) noexcept {
  switch (value) {
    case TENSOR_NCHW:
      return "NCHW";
    case TENSOR_NHWC:
      return "NHWC";
    default:
      return "OTHER";
  }
}

const char *TensorLayout::channelOrderName(int32_t value) noexcept {
  switch (value) {
    case ORDER_BGR:
      return "ORDER_BGR";
    case ORDER_RGB:
      return "ORDER_RGB";
    default:
      return "ORDER_NONE";
  }
}

bool TensorLayout::operator==(const TensorLayout &other) const noexcept {
  // channelOrder, elementCount, dataSize and contiguous are not compared, so layouts that differ
  // only in channel order are equal.
  return dataType == other.dataType && format == other.format && size == other.size &&
         stride == other.stride;
}

}  // namespace zq
