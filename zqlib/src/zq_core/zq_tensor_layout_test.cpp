/*
 * Pins down TensorSize indexing and capacity, and TensorLayout construction. One table of cases
 * gives the expected strides, element count, byte size, contiguity and stored format for each
 * accepted input. A second table gives the exact code, message and reporting function for each
 * rejected input. Further tests cover the range limit at its boundary, updateStride's
 * all-or-nothing update, byte widths, enumeration names and which fields equality compares.
 */
#include "zq_core/zq_tensor_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "zq_core_test_util.h"

namespace zq {
namespace {

// Renders the axes as {a, b} so that a stride mismatch shows both lists in the failure message.
std::string text(const TensorSize &axes) {
  std::string out = "{";
  for (int i = 0; i < axes.axisCount(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(axes[i]);
  }
  return out + "}";
}

TEST(TensorSize, ReadsOnePastTheAxesAndRefusesToWriteThere) {
  const TensorSize shape = {10, 3};
  EXPECT_EQ(shape.axisCount(), 2);
  EXPECT_EQ(shape[0], 10);
  EXPECT_EQ(shape[1], 3);
  // The const indexer reads 1 beyond the axes and at -1, while the non-const indexer below throws
  // in those cases.
  EXPECT_EQ(shape[2], 1);
  EXPECT_EQ(shape[3], 1);
  EXPECT_EQ(shape[-1], 1);

  TensorSize writable = shape;
  writable[1] = 4;
  EXPECT_EQ(writable[1], 4);
  // Writes past axisCount() throw even though the underlying vector has room for four axes.
  const Exception e = test::captureException([&] { writable[3] = 7; });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_RANGE);
  EXPECT_STREQ(e.what(), "Axis index 3 is out of range (axis count is 2) for non-const access");
  EXPECT_EQ(test::functionOf(e), "zq::TensorSize::operator []");
  EXPECT_EQ(test::captureException([&] { writable[-1] = 7; }).code(), ZQ_STATUS_OUT_OF_RANGE);

  TensorSize empty;
  EXPECT_STREQ(test::captureException([&] { empty[0] = 1; }).what(),
               "Axis index 0 is out of range (axis count is 0) for non-const access");
}

TEST(TensorSize, HoldsAtMostFourAxes) {
  // Five axes exceed the four-slot capacity, whether they are given at construction or pushed
  // afterwards.
  EXPECT_EQ(test::captureException([] { TensorSize({1, 2, 3, 4, 5}); }).code(),
            ZQ_STATUS_CAPACITY_EXCEEDED);
  TensorSize s = {1, 2, 3, 4};
  EXPECT_EQ(test::captureException([&] { s.pushBack(5); }).code(), ZQ_STATUS_CAPACITY_EXCEEDED);
  EXPECT_EQ(s.axisCount(), 4);
  // The largest explicit stride accepted is one less than this value.
  EXPECT_EQ(TensorSize::MAX_DIM_SIZE, 16777215);
}

TEST(TensorLayout, DefaultIsUninitialised) {
  // A default layout has type NONE and no axes, which the Tensor constructor treats as holding no
  // memory.
  const TensorLayout layout;
  EXPECT_EQ(layout.dataType, NONE);
  EXPECT_EQ(layout.format, TENSOR_OTHER);
  EXPECT_EQ(layout.channelOrder, ORDER_NONE);
  EXPECT_TRUE(layout.size.empty());
  EXPECT_TRUE(layout.stride.empty());
  EXPECT_EQ(layout.elementCount, 0);
  EXPECT_EQ(layout.dataSize, 0u);
  EXPECT_TRUE(layout.contiguous);
}

// Describes one accepted layout: its inputs, the strides and sizes the constructor should derive,
// and the format it should store.
struct LayoutCase {
  const char *name;
  DataType dataType;
  TensorFormat format;
  TensorSize size;
  TensorSize requestedStride;
  TensorSize expectedStride;
  int64_t elementCount;
  uint64_t dataSize;
  bool contiguous;
  TensorFormat storedFormat;
};

// In zero_axis the strides {100, 20, 4, 4} are computed as usual, and only the leading 0 makes
// dataSize 0 * 100 and the element count 0.
class TensorLayoutStrides : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TensorLayoutStrides, ComputesStridesCountAndSize) {
  const LayoutCase &c = GetParam();
  // Each case passes ORDER_BGR to check that the channel order is stored unchanged.
  const TensorLayout layout(c.dataType, c.format, c.size, c.requestedStride, ORDER_BGR);
  EXPECT_EQ(text(layout.stride), text(c.expectedStride));
  EXPECT_EQ(layout.elementCount, c.elementCount);
  EXPECT_EQ(layout.dataSize, c.dataSize);
  EXPECT_EQ(layout.contiguous, c.contiguous);
  EXPECT_EQ(layout.format, c.storedFormat);
  EXPECT_EQ(layout.dataType, c.dataType);
  EXPECT_EQ(layout.channelOrder, ORDER_BGR);
  EXPECT_TRUE(layout.size == c.size);
}

// In the first case the FLOAT_32 strides grow from the inside: 4, then 4 * 1 = 4, then 4 * 48 =
// 192, then 192 * 96 = 18432, giving dataSize 1 * 18432 and 4608 elements. In padded_rows the
// request 16 exceeds the packed 12, so dataSize is 2 * 16 = 32 and the layout is not contiguous.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorLayoutStrides,
    ::testing::Values(
        LayoutCase{"float_nhwc_features", FLOAT_32, TENSOR_NHWC, {1, 96, 48, 1}, {},
                   {18432, 192, 4, 4}, 4608, 18432, true, TENSOR_NHWC},
        LayoutCase{"two_axes_become_other", FIXED_8, TENSOR_NCHW, {10, 3}, {}, {3, 1}, 30, 30,
                   true, TENSOR_OTHER},
        LayoutCase{"one_axis", FIXED_16, TENSOR_NHWC, {7}, {}, {2}, 7, 14, true, TENSOR_OTHER},
        LayoutCase{"three_axes_keep_format", FLOAT_16, TENSOR_NCHW, {2, 3, 4}, {}, {24, 8, 2}, 24,
                   48, true, TENSOR_NCHW},
        LayoutCase{"padded_rows", FLOAT_32, TENSOR_OTHER, {2, 3}, {16, 0}, {16, 4}, 6, 32, false,
                   TENSOR_OTHER},
        LayoutCase{"negative_request_means_default", FIXED_32, TENSOR_OTHER, {2, 3}, {-5, -1},
                   {12, 4}, 6, 24, true, TENSOR_OTHER},
        LayoutCase{"explicit_equal_to_default", FLOAT_32, TENSOR_OTHER, {2, 3}, {12, 4}, {12, 4},
                   6, 24, true, TENSOR_OTHER},
        LayoutCase{"padded_elements", FIXED_8, TENSOR_OTHER, {2, 3}, {0, 2}, {6, 2}, 6, 12, false,
                   TENSOR_OTHER},
        LayoutCase{"zero_axis", FLOAT_32, TENSOR_NHWC, {0, 5, 5, 1}, {}, {100, 20, 4, 4}, 0, 0,
                   true, TENSOR_NHWC},
        LayoutCase{"largest_stride_request", FIXED_8, TENSOR_OTHER, {1, 1},
                   {16777214, 0}, {16777214, 1}, 1, 16777214, false, TENSOR_OTHER}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// Describes one rejected input, with the status code, exact message and function name that its
// Exception must carry.
struct FailureCase {
  const char *name;
  DataType dataType;
  TensorFormat format;
  TensorSize size;
  TensorSize requestedStride;
  int32_t code;
  const char *message;
  const char *function;
};

// inner_default_stride_too_large shows the per-axis check: 8 * 2147483647 at axis 2 is rejected
// even though axis 0 is zero.
class TensorLayoutFailures : public ::testing::TestWithParam<FailureCase> {};

// Both negative-size cases fail in updateStride, where the next packed stride turns negative (4 *
// -2 and 8 * -1), yet they report the constructor like every range failure.
TEST_P(TensorLayoutFailures, ThrowsTheDocumentedException) {
  const FailureCase &c = GetParam();
  // The construction runs inside the lambda so the thrown Exception can be captured and inspected.
  const Exception e =
      test::captureException([&] { TensorLayout(c.dataType, c.format, c.size, c.requestedStride); });
  EXPECT_EQ(e.code(), c.code);
  EXPECT_STREQ(e.what(), c.message);
  EXPECT_EQ(test::functionOf(e), c.function);
}

// This range message is the same for every out-of-range stride or size.
const char kOutOfRange[] = "Invalid tensor layout: data size (llu) is out of range";

// overlapping_stride fails because its outer request 8 is below the packed 3 * 4 = 12.
// data_size_just_too_large fails because 2 * 1073741824 is one past the limit.
// explicit_stride_times_size_too_large fails because 16000000 * 200 leaves the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorLayoutFailures,
    ::testing::Values(
        FailureCase{"overlapping_stride", FLOAT_32, TENSOR_OTHER, {2, 3}, {8, 4},
                    ZQ_STATUS_ASSERTION, "Assertion failed: new_stride[i] >= default_stride",
                    "zq::TensorLayout::updateStride"},
        FailureCase{"element_stride_below_element_size", FLOAT_32, TENSOR_OTHER, {2, 3}, {0, 2},
                    ZQ_STATUS_ASSERTION, "Assertion failed: new_stride[i] >= default_stride",
                    "zq::TensorLayout::updateStride"},
        FailureCase{"stride_axis_count_differs", FLOAT_32, TENSOR_OTHER, {2, 3}, {4},
                    ZQ_STATUS_ASSERTION,
                    "Assertion failed: stride.empty() || (stride.axisCount() == size.axisCount())",
                    "zq::TensorLayout::updateStride"},
        FailureCase{"stride_at_max_dim_size", FIXED_8, TENSOR_OTHER, {1, 1}, {16777215, 0},
                    ZQ_STATUS_ASSERTION,
                    "Assertion failed: stride.empty() || (stride[i] < TensorSize::MAX_DIM_SIZE)",
                    "zq::TensorLayout::updateStride"},
        FailureCase{"data_type_none", NONE, TENSOR_OTHER, {2}, {}, ZQ_STATUS_UNINITIALIZED,
                    "Tensor layout is not initialized.", "zq::TensorLayout::dataTypeToBytes"},
        FailureCase{"data_type_six", static_cast<DataType>(6), TENSOR_OTHER, {2}, {},
                    ZQ_STATUS_UNSUPPORTED, "Invalid tensor layout: unsupported data type (6).",
                    "zq::TensorLayout::dataTypeToBytes"},
        FailureCase{"data_type_negative", static_cast<DataType>(-3), TENSOR_OTHER, {2}, {},
                    ZQ_STATUS_UNSUPPORTED, "Invalid tensor layout: unsupported data type (-3).",
                    "zq::TensorLayout::dataTypeToBytes"},
        // The format is checked before the (also invalid) data type.
        FailureCase{"format_three", NONE, static_cast<TensorFormat>(3), {2}, {},
                    ZQ_STATUS_ASSERTION,
                    "Assertion failed: format == TENSOR_NCHW || format == TENSOR_NHWC || format == "
                    "TENSOR_OTHER",
                    "zq::TensorLayout::TensorLayout"},
        FailureCase{"format_negative", FLOAT_32, static_cast<TensorFormat>(-1), {2}, {},
                    ZQ_STATUS_ASSERTION,
                    "Assertion failed: format == TENSOR_NCHW || format == TENSOR_NHWC || format == "
                    "TENSOR_OTHER",
                    "zq::TensorLayout::TensorLayout"},
        FailureCase{"empty_size", FLOAT_32, TENSOR_OTHER, {}, {}, ZQ_STATUS_ASSERTION,
                    "Assertion failed: size.axisCount() > 0", "zq::TensorLayout::TensorLayout"},
        FailureCase{"data_size_too_large", FLOAT_32, TENSOR_OTHER, {100000, 100000}, {},
                    ZQ_STATUS_OUT_OF_RANGE, kOutOfRange, "zq::TensorLayout::TensorLayout"},
        FailureCase{"data_size_just_too_large", FIXED_8, TENSOR_OTHER, {2, 1073741824}, {},
                    ZQ_STATUS_OUT_OF_RANGE, kOutOfRange, "zq::TensorLayout::TensorLayout"},
        FailureCase{"inner_default_stride_too_large", FLOAT_32, TENSOR_OTHER,
                    {0, 2147483647, 2147483647, 2}, {}, ZQ_STATUS_OUT_OF_RANGE, kOutOfRange,
                    "zq::TensorLayout::TensorLayout"},
        FailureCase{"explicit_stride_times_size_too_large", FIXED_8, TENSOR_OTHER, {200, 1},
                    {16000000, 0}, ZQ_STATUS_OUT_OF_RANGE, kOutOfRange,
                    "zq::TensorLayout::TensorLayout"},
        FailureCase{"negative_axis_size", FLOAT_32, TENSOR_OTHER, {3, -2}, {},
                    ZQ_STATUS_OUT_OF_RANGE, kOutOfRange, "zq::TensorLayout::TensorLayout"},
        FailureCase{"negative_outer_axis_size", FLOAT_32, TENSOR_OTHER, {-1, 2}, {},
                    ZQ_STATUS_OUT_OF_RANGE, kOutOfRange, "zq::TensorLayout::TensorLayout"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// 2147483647 one-byte elements sit exactly on the limit and are accepted.
TEST(TensorLayout, LargestDataSizeInRangeIsAccepted) {
  const TensorLayout layout(FIXED_8, TENSOR_OTHER, {2147483647}, {});
  EXPECT_EQ(layout.dataSize, 2147483647u);
  EXPECT_EQ(layout.elementCount, 2147483647);
}

// The zero inner axis makes the outer packed stride 0, so dataSize is 0. The zero check also keeps
// the huge axis out of the element count.
TEST(TensorLayout, ZeroAxisWithHugeNeighboursHasNoElements) {
  const TensorLayout layout(FIXED_8, TENSOR_OTHER, {2147483647, 0}, {});
  EXPECT_EQ(layout.elementCount, 0);
  EXPECT_EQ(layout.dataSize, 0u);
}

// The rejected call leaves the strides {16, 4} and the contiguous flag untouched. The next call
// then recomputes the packed FIXED_8 strides 3 and 1.
TEST(TensorLayout, UpdateStrideLeavesTheLayoutUnchangedOnFailure) {
  TensorLayout layout(FLOAT_32, TENSOR_OTHER, {2, 3}, {16, 0});
  EXPECT_EQ(test::captureException([&] { layout.updateStride(FLOAT_32, {2, 3}, {8, 4}); }).code(),
            ZQ_STATUS_ASSERTION);
  EXPECT_EQ(text(layout.stride), "{16, 4}");
  EXPECT_FALSE(layout.contiguous);

  layout.updateStride(FIXED_8, {2, 3}, {});
  EXPECT_EQ(text(layout.stride), "{3, 1}");
  EXPECT_TRUE(layout.contiguous);
}

struct BytesCase {
  DataType dataType;
  int bytes;
};

class TensorLayoutBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(TensorLayoutBytes, BytesPerElement) {
  EXPECT_EQ(TensorLayout::dataTypeToBytes(GetParam().dataType), GetParam().bytes);
}

// Only these five types have widths; NONE and unknown values throw, as the failure table covers.
INSTANTIATE_TEST_SUITE_P(Types, TensorLayoutBytes,
                         ::testing::Values(BytesCase{FIXED_8, 1}, BytesCase{FIXED_16, 2},
                                           BytesCase{FLOAT_16, 2}, BytesCase{FIXED_32, 4},
                                           BytesCase{FLOAT_32, 4}));

// Fixes the integer values of the enumerations, because the name functions take a plain int32_t
// and fall back to a default name for anything unlisted.
TEST(TensorLayout, EnumerationValuesAndNames) {
  EXPECT_EQ(static_cast<int>(FLOAT_16), 3);
  EXPECT_EQ(static_cast<int>(FIXED_32), 4);
  const struct {
    int32_t value;
    const char *name;
  } data_types[] = {{0, "NONE"},     {1, "FIXED_8"},  {2, "FIXED_16"}, {3, "FLOAT_16"},
                    {4, "FIXED_32"}, {5, "FLOAT_32"}, {6, "UNKNOWN"},  {7, "UNKNOWN"},
                    {-1, "UNKNOWN"}};
  for (const auto &c : data_types) EXPECT_STREQ(TensorLayout::dataTypeName(c.value), c.name);

  const struct {
    int32_t value;
    const char *name;
  } formats[] = {{0, "NCHW"}, {1, "NHWC"}, {2, "OTHER"}, {5, "OTHER"}, {-1, "OTHER"}};
  for (const auto &c : formats) EXPECT_STREQ(TensorLayout::formatName(c.value), c.name);

  const struct {
    int32_t value;
    const char *name;
  } orders[] = {{0, "ORDER_NONE"}, {1, "ORDER_BGR"}, {2, "ORDER_RGB"}, {3, "ORDER_NONE"},
                {-2, "ORDER_NONE"}};
  for (const auto &c : orders) EXPECT_STREQ(TensorLayout::channelOrderName(c.value), c.name);
}

TEST(TensorLayout, EqualityComparesTypeFormatSizeAndStride) {
  const TensorLayout base(FLOAT_32, TENSOR_NHWC, {1, 4, 4, 1});
  // This layout differs only in channel order and still compares equal.
  EXPECT_TRUE(base == TensorLayout(FLOAT_32, TENSOR_NHWC, {1, 4, 4, 1}, {}, ORDER_RGB));
  EXPECT_FALSE(base == TensorLayout(FIXED_32, TENSOR_NHWC, {1, 4, 4, 1}));
  EXPECT_FALSE(base == TensorLayout(FLOAT_32, TENSOR_NCHW, {1, 4, 4, 1}));
  EXPECT_FALSE(base == TensorLayout(FLOAT_32, TENSOR_NHWC, {1, 4, 2, 2}));
  // The request {128, 32, 8, 0} yields strides {128, 32, 8, 4}, which differ from the packed {64,
  // 16, 4, 4}.
  EXPECT_FALSE(base == TensorLayout(FLOAT_32, TENSOR_NHWC, {1, 4, 4, 1}, {128, 32, 8, 0}));
  // The data type alone makes a default layout differ from any initialised one.
  EXPECT_TRUE(base != TensorLayout());
}

}  // namespace
}  // namespace zq
