/*
 * Tests Tensor allocation and refitting through a fixture whose device contexts share a
 * CountingAllocator, so each test can count allocations, zeroing and releases. It checks element
 * addresses against the layout strides and when reuse() keeps or replaces the buffer. It also
 * covers how copies share a buffer while keeping their own layouts, and how failed or null
 * allocations empty the tensor and chain the exception. Element access is confirmed to work only
 * on CPU device 0.
 */
#include "zq_core/zq_tensor.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <string>

#include "zq_core_test_util.h"

namespace zq {
namespace {

using test::CountingAllocator;

// Its packed strides are {18432, 192, 4, 4}, and it holds 4608 floats.
const TensorLayout kFeatures(FLOAT_32, TENSOR_NHWC, {1, 96, 48, 1});  // 18432 bytes

// Reads dataSize bytes from the start address, so the tensor must hold memory on CPU device 0.
bool allZero(const Tensor &tensor) {
  const unsigned char *p_bytes = static_cast<const unsigned char *>(tensor.data());
  for (uint64_t i = 0; i < tensor.layout().dataSize; ++i) {
    if (p_bytes[i] != 0) return false;
  }
  return true;
}

class TensorTest : public ::testing::Test {
 protected:
  // Every context made here carries the fixture's allocator, so its counters see all of a test's
  // allocations.
  DeviceContext counted(DeviceType type = DEVICE_CPU, int32_t index = 0) const {
    return DeviceContext(type, index, allocator);
  }

  boost::shared_ptr<CountingAllocator> allocator = boost::make_shared<CountingAllocator>();
};

TEST_F(TensorTest, ConstructionAllocatesZeroedMemoryOfTheDataSize) {
  const Tensor tensor(kFeatures, counted());
  ASSERT_TRUE(tensor.buffer());
  EXPECT_EQ(tensor.buffer()->capacity(), 18432u);
  EXPECT_EQ(tensor.buffer()->size(), 18432u);
  EXPECT_EQ(allocator->allocCalls, 1);
  EXPECT_TRUE(allZero(tensor));
  EXPECT_TRUE(tensor.layout() == kFeatures);
  EXPECT_EQ(tensor.layout().elementCount, 4608);
}

struct OffsetCase {
  int32_t i0, i1, i2, i3;
  ptrdiff_t offset;
};

class TensorOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(TensorOffsets, AddressIsStrideTimesIndexSummedOverTheAxes) {
  const OffsetCase &c = GetParam();
  Tensor tensor(kFeatures);
  const unsigned char *p_start = static_cast<const unsigned char *>(tensor.buffer()->cpuPtr());
  EXPECT_EQ(static_cast<unsigned char *>(tensor.data(c.i0, c.i1, c.i2, c.i3)) - p_start, c.offset);
  EXPECT_EQ(static_cast<unsigned char *>(tensor(c.i0, c.i1, c.i2, c.i3)) - p_start, c.offset);
  const Tensor &read_only = tensor;
  EXPECT_EQ(static_cast<const unsigned char *>(read_only.data(c.i0, c.i1, c.i2, c.i3)) - p_start,
            c.offset);
}

// 95 * 192 + 47 * 4 = 18428 is the last float of kFeatures, and (0, 0, 1, 0) moves by one float,
// which is 4 bytes.
INSTANTIATE_TEST_SUITE_P(Features, TensorOffsets,
                         ::testing::Values(OffsetCase{0, 0, 0, 0, 0}, OffsetCase{0, 1, 2, 0, 200},
                                           OffsetCase{0, 95, 47, 0, 18428},
                                           OffsetCase{0, 0, 1, 0, 4}));

TEST(TensorAddressing, ExplicitStridesAndMissingAxes) {
  Tensor padded(TensorLayout(FLOAT_32, TENSOR_OTHER, {2, 3}, {16, 0}));
  const unsigned char *p_start = static_cast<const unsigned char *>(padded.data());
  // With the explicit outer stride 16, the offset is 1 * 16 + 2 * 4 = 24.
  EXPECT_EQ(static_cast<unsigned char *>(padded.data(1, 2)) - p_start, 24);
  // Indices beyond the layout's axes do not move the address.
  EXPECT_EQ(static_cast<unsigned char *>(padded.data(1, 2, 5, 7)) - p_start, 24);
}

TEST(TensorAddressing, DefaultLayoutHasAnEmptyBufferAndNullData) {
  // The NONE layout still gets a buffer, but it has no memory behind it.
  Tensor tensor;
  ASSERT_TRUE(tensor.buffer());
  EXPECT_EQ(tensor.buffer()->cpuPtr(), nullptr);
  EXPECT_EQ(tensor.buffer()->size(), 0u);
  EXPECT_EQ(tensor.layout().dataType, NONE);
  EXPECT_EQ(tensor.data(0, 0, 0, 0), nullptr);
  EXPECT_TRUE(tensor.context() == DeviceContext());
}

TEST_F(TensorTest, ReuseWithTheSameLayoutAndContextAllocatesNothing) {
  Tensor tensor(kFeatures, counted());
  static_cast<float *>(tensor.data(0, 3, 4, 0))[0] = 2.5f;
  void *p_memory = tensor.buffer()->cpuPtr();
  tensor.reuse(kFeatures, counted());
  // A context with another allocator on the same device compares equal, since neither call
  // reallocates and the pointer stays the same.
  tensor.reuse(kFeatures, DeviceContext(DEVICE_CPU, 0, defaultAllocator()));
  EXPECT_EQ(allocator->allocCalls, 1);
  // Zeroing happened only once, at construction, so the written 2.5 survives both calls.
  EXPECT_EQ(allocator->setZeroCalls, 1);
  EXPECT_EQ(tensor.buffer()->cpuPtr(), p_memory);
  EXPECT_EQ(static_cast<float *>(tensor.data(0, 3, 4, 0))[0], 2.5f);
}

TEST_F(TensorTest, ReuseWithASmallerLayoutKeepsMemoryAndContents) {
  Tensor tensor(kFeatures, counted());
  float *p_first = static_cast<float *>(tensor.data());
  p_first[0] = 1.0f;
  p_first[9] = 10.0f;
  const TensorLayout small(FLOAT_32, TENSOR_OTHER, {1, 10});
  // The 18432 bytes of capacity cover the 40 bytes needed, so the buffer is resized rather than
  // reallocated or cleared.
  tensor.reuse(small, counted());
  EXPECT_EQ(allocator->allocCalls, 1);
  EXPECT_EQ(tensor.data(), p_first);
  EXPECT_EQ(tensor.buffer()->size(), 40u);
  EXPECT_EQ(tensor.buffer()->capacity(), 18432u);
  EXPECT_TRUE(tensor.layout() == small);
  EXPECT_EQ(static_cast<float *>(tensor.data(0, 9))[0], 10.0f);
  // And back to the original size: still no allocation.
  tensor.reuse(kFeatures, counted());
  EXPECT_EQ(allocator->allocCalls, 1);
  // Growing within the capacity restores the size and keeps the old value at index 0.
  EXPECT_EQ(tensor.buffer()->size(), 18432u);
  EXPECT_EQ(p_first[0], 1.0f);
}

TEST_F(TensorTest, ReuseWithALargerLayoutGivesFreshZeroedMemory) {
  Tensor tensor(kFeatures, counted());
  std::memset(tensor.data(), 0x7F, 18432);
  const TensorLayout larger(FLOAT_32, TENSOR_NHWC, {2, 96, 48, 1});  // 36864 bytes
  // 36864 bytes exceed the 18432-byte capacity, so a fresh zeroed buffer replaces the one filled
  // with 0x7F.
  tensor.reuse(larger, counted());
  EXPECT_EQ(allocator->allocCalls, 2);
  EXPECT_EQ(allocator->deallocCalls, 1) << "no copy shares the old buffer";
  EXPECT_EQ(tensor.buffer()->size(), 36864u);
  EXPECT_TRUE(allZero(tensor));
}

TEST_F(TensorTest, ReuseInAnotherContextReallocatesEvenWhenLargeEnough) {
  Tensor tensor(kFeatures, counted());
  const TensorLayout small(FLOAT_32, TENSOR_OTHER, {1, 10});
  // A different device index forces a new buffer, sized exactly to the 40 bytes needed.
  tensor.reuse(small, counted(DEVICE_CPU, 1));
  EXPECT_EQ(allocator->allocCalls, 2);
  EXPECT_EQ(tensor.buffer()->capacity(), 40u);
  EXPECT_EQ(tensor.context().deviceIndex, 1);
}

TEST_F(TensorTest, CopyBeforeAReallocatingReuseKeepsTheOldBufferAndLayout) {
  Tensor tensor(kFeatures, counted());
  static_cast<float *>(tensor.data())[0] = 4.0f;
  const Tensor copy = tensor;
  EXPECT_EQ(copy.buffer(), tensor.buffer());
  // 10000 floats need 40000 bytes, which is more than 18432, so only the tensor moves to a new
  // buffer while the copy keeps the old buffer and layout.
  tensor.reuse(TensorLayout(FLOAT_32, TENSOR_OTHER, {10000}), counted());
  EXPECT_NE(copy.buffer(), tensor.buffer());
  EXPECT_TRUE(copy.layout() == kFeatures);
  EXPECT_EQ(static_cast<const float *>(copy.data())[0], 4.0f);
  EXPECT_EQ(static_cast<float *>(tensor.data())[0], 0.0f);
  EXPECT_EQ(allocator->deallocCalls, 0) << "the copy still shares the old buffer";
}

TEST_F(TensorTest, CopyBeforeAKeepingReuseSharesMemoryWithItsOwnLayout) {
  Tensor tensor(kFeatures, counted());
  const Tensor copy = tensor;
  const TensorLayout small(FLOAT_32, TENSOR_OTHER, {1, 10});
  tensor.reuse(small, counted());
  // The kept buffer stays shared, but each tensor reads it through its own strides.
  EXPECT_EQ(copy.buffer(), tensor.buffer());
  EXPECT_TRUE(copy.layout() == kFeatures);
  EXPECT_TRUE(tensor.layout() == small);
  static_cast<float *>(tensor.data(0, 1))[0] = 6.0f;
  // Both addresses are byte 4: (0, 1) with strides {40, 4}, and (0, 0, 1, 0) with the strides of
  // kFeatures.
  EXPECT_EQ(static_cast<const float *>(copy.data(0, 0, 1, 0))[0], 6.0f);
}

TEST_F(TensorTest, ReuseWithAnUninitialisedLayoutChangesNothing) {
  Tensor tensor(kFeatures, counted());
  const boost::shared_ptr<Buffer> buffer = tensor.buffer();
  // The NONE check runs before any state changes, so the buffer and layout stay as they were.
  const Exception e = test::captureException([&] { tensor.reuse(TensorLayout(), counted()); });
  EXPECT_EQ(e.code(), ZQ_STATUS_UNINITIALIZED);
  EXPECT_STREQ(e.what(), "Failure in Tensor::reuse(...): requested layout is not initialized.");
  EXPECT_EQ(test::functionOf(e), "zq::Tensor::reuse");
  EXPECT_EQ(tensor.buffer(), buffer);
  EXPECT_TRUE(tensor.layout() == kFeatures);
}

TEST_F(TensorTest, FailedAllocationLeavesTheTensorEmptyWithAChainedException) {
  Tensor tensor(TensorLayout(FLOAT_32, TENSOR_OTHER, {10}), counted());
  const boost::shared_ptr<Buffer> old_buffer = tensor.buffer();
  allocator->failAllocations = true;
  const TensorLayout larger(FLOAT_32, TENSOR_OTHER, {1024});  // 4096 bytes
  // 4096 bytes exceed the 40-byte capacity, so reuse must allocate, and the counting allocator
  // throws.
  const Exception e = test::captureException([&] { tensor.reuse(larger, counted()); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(e.what(), "Failed to allocate 4096 bytes");

  // description() lists the outer exception from reuse first and the allocator's inner exception
  // second, one line each.
  const std::string description = e.description();
  const size_t first_end = description.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = description.substr(0, first_end + 1);
  const std::string second = description.substr(first_end + 1);
  EXPECT_EQ(first.rfind("Exception ZQ_STATUS_OUT_OF_MEMORY (code 18) in function zq::Tensor::reuse, "
                        "file ",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find(", message Failed to allocate 4096 bytes\n"), std::string::npos) << first;
  EXPECT_EQ(second.rfind("Exception ZQ_STATUS_OUT_OF_MEMORY (code 18) in function "
                         "zq::BaseAllocator::alloc_, file ",
                         0),
            0u)
      << second;
  EXPECT_NE(second.find(", message Failed to allocate 4096 bytes\n"), std::string::npos);
  EXPECT_EQ(second.find('\n'), second.size() - 1) << "exactly two lines";

  // After the failure the tensor holds neither a buffer nor a layout.
  EXPECT_FALSE(tensor.buffer());
  EXPECT_EQ(tensor.layout().dataType, NONE);
  EXPECT_TRUE(tensor.layout() == TensorLayout());
  EXPECT_EQ(tensor.data(), nullptr);
  // Only old_buffer still owns the old memory.
  EXPECT_EQ(old_buffer.use_count(), 1) << "the tensor released its share";

  // Once memory is available again the tensor can be refitted.
  allocator->failAllocations = false;
  tensor.reuse(kFeatures, counted());
  EXPECT_EQ(tensor.buffer()->size(), 18432u);
}

TEST_F(TensorTest, AllocatorReturningNullIsAnAllocationFailure) {
  allocator->returnNull = true;
  // reuse's own size check catches the short buffer, so the reporting function is reuse rather
  // than the allocator.
  const Exception e = test::captureException([&] { Tensor tensor(kFeatures, counted()); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(e.what(), "Failed to allocate 18432 bytes");
  EXPECT_EQ(test::functionOf(e), "zq::Tensor::reuse");
}

TEST_F(TensorTest, ConstructionFailurePropagates) {
  allocator->failAllocations = true;
  EXPECT_EQ(test::captureException([&] { Tensor tensor(kFeatures, counted()); }).code(),
            ZQ_STATUS_OUT_OF_MEMORY);
}

struct ContextCase {
  const char *name;
  DeviceType deviceType;
  int32_t deviceIndex;
};

class TensorForeignContext : public TensorTest,
                             public ::testing::WithParamInterface<ContextCase> {};

TEST_P(TensorForeignContext, ElementAccessThrowsUninitialised) {
  const ContextCase &c = GetParam();
  // Construction in a foreign context succeeds; only element access is refused.
  const Tensor tensor(kFeatures, counted(c.deviceType, c.deviceIndex));
  EXPECT_EQ(tensor.context().deviceType, c.deviceType);
  EXPECT_EQ(tensor.context().deviceIndex, c.deviceIndex);
  const Exception e = test::captureException([&] { tensor.data(0, 0, 0, 0); });
  EXPECT_EQ(e.code(), ZQ_STATUS_UNINITIALIZED);
  EXPECT_STREQ(e.what(), "Access over Tensor::operator() avaliable only for CPU context");
  EXPECT_EQ(test::functionOf(e), "zq::Tensor::data");
}

// GPU device 0, CPU device 1 and DSP device 0 all fail, so only CPU device 0 passes the check.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorForeignContext,
    ::testing::Values(ContextCase{"gpu0", DEVICE_GPU, 0}, ContextCase{"cpu1", DEVICE_CPU, 1},
                      ContextCase{"dsp0", DEVICE_DSP, 0}),
    [](const ::testing::TestParamInfo<ContextCase> &info) { return std::string(info.param.name); });

TEST_F(TensorTest, ContextWithoutMemoryIsTheDefaultContext) {
  // The NONE layout gets a zero-byte buffer on GPU 3, but context() reports the default context
  // because no memory is held.
  const Tensor tensor(TensorLayout(), counted(DEVICE_GPU, 3));
  EXPECT_TRUE(tensor.context() == DeviceContext());
  EXPECT_EQ(tensor.data(), nullptr);
}

TEST_F(TensorTest, ZeroSizedLayoutHoldsNoMemory) {
  Tensor tensor(TensorLayout(FLOAT_32, TENSOR_OTHER, {0, 4}), counted());
  // A zero-byte layout makes no allocator call.
  EXPECT_EQ(allocator->allocCalls, 0);
  EXPECT_EQ(tensor.data(), nullptr);
  EXPECT_EQ(tensor.layout().elementCount, 0);
}

TEST_F(TensorTest, LastCopyReleasesTheBufferAndTheAllocator) {
  {
    Tensor tensor(kFeatures, counted());
    Tensor copy(tensor);
    // The copy still holds the buffer, so assigning an empty tensor releases nothing yet.
    tensor = Tensor();
    EXPECT_EQ(allocator->deallocCalls, 0);
  }
  EXPECT_EQ(allocator->deallocCalls, 1);
  // Once the last tensor is gone, the buffer is freed and only the fixture still holds the
  // allocator.
  EXPECT_EQ(allocator.use_count(), 1);
}

}  // namespace
}  // namespace zq
