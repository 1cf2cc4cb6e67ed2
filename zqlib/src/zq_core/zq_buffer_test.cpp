/*
 * Tests Buffer against a CountingAllocator whose call counters and switches (returnNull,
 * failAllocations) show which allocator operations a buffer operation makes. The BufferTest
 * fixture hands out contexts that share one allocator, so use_count also shows the share a buffer
 * holds. BufferGrow repeats the growth test over device types and keep-data choices. A separate
 * test without the fixture covers memory supplied by the caller.
 */
#include "zq_core/zq_buffer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstring>

#include "zq_core_test_util.h"

namespace zq {
namespace {

using test::CountingAllocator;

class BufferTest : public ::testing::Test {
 protected:
  // Device index 0 and the fixture's allocator, CPU unless a type is given.
  DeviceContext context(DeviceType type = DEVICE_CPU) const {
    return DeviceContext(type, 0, allocator);
  }
  // Writes bytes 1, 2, 3 and so on, wrapping after 255. For count 100 no byte is zero, so a copy
  // that was skipped or shifted shows up.
  void fill(Buffer &buffer, uint64_t count) {
    unsigned char *p_bytes = static_cast<unsigned char *>(buffer.cpuPtr());
    for (uint64_t i = 0; i < count; ++i) p_bytes[i] = static_cast<unsigned char>(i + 1);
  }

  // Shared with every buffer built from context(), which lets the tests count shares and calls.
  boost::shared_ptr<CountingAllocator> allocator = boost::make_shared<CountingAllocator>();
};

TEST_F(BufferTest, DefaultBufferHasNoMemoryInTheDefaultContext) {
  Buffer buffer;
  EXPECT_EQ(buffer.cpuPtr(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_FALSE(buffer.userProvided());
  // A default-built buffer still has an allocator, the default one.
  EXPECT_EQ(buffer.context().allocator.get(), defaultAllocator().get());
  EXPECT_TRUE(buffer.context() == DeviceContext());
}

TEST_F(BufferTest, SizeZeroAllocatesNothing) {
  Buffer buffer(context(), 0);
  EXPECT_EQ(buffer.cpuPtr(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(allocator->allocCalls, 0);
  // setZero is guarded by _size != 0, so the counter stays at zero.
  buffer.setZero();  // nothing in use: the allocator is not asked
  EXPECT_EQ(allocator->setZeroCalls, 0);
}

TEST_F(BufferTest, ConstructionAllocatesAndDestructionFrees) {
  {
    Buffer buffer(context(), 100);
    EXPECT_NE(buffer.cpuPtr(), nullptr);
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_EQ(allocator->allocCalls, 1);
    // One share belongs to the fixture and one to the context copy inside the buffer; the
    // temporary from context() is already gone.
    EXPECT_EQ(allocator.use_count(), 2) << "the buffer holds a share of the allocator";
  }
  EXPECT_EQ(allocator->deallocCalls, 1);
  EXPECT_EQ(allocator.use_count(), 1);
}

TEST_F(BufferTest, ConstructionWithAnAllocatorReturningNullLeavesItEmpty) {
  // The allocator now returns an empty block; the constructor keeps size 0 rather than throwing.
  allocator->returnNull = true;
  Buffer buffer(context(), 100);
  EXPECT_EQ(buffer.cpuPtr(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(BufferTest, ContextWithoutAllocatorIsRefused) {
  const DeviceContext broken(DEVICE_CPU, 0, boost::shared_ptr<IDeviceAllocator>());
  // The constructor throws before any allocation is attempted.
  const Exception e = test::captureException([&] { Buffer buffer(broken, 10); });
  EXPECT_EQ(e.code(), ZQ_STATUS_NULL);
}

TEST_F(BufferTest, ShrinkingAndRegrowingWithinCapacityKeepTheBlock) {
  Buffer buffer(context(), 100);
  void *p_block = buffer.cpuPtr();
  buffer.resize(50, true);
  EXPECT_EQ(buffer.cpuPtr(), p_block);
  EXPECT_EQ(buffer.size(), 50u);
  EXPECT_EQ(buffer.capacity(), 100u);
  // Going back up to 100 stays within capacity, so keep_data has nothing to decide.
  buffer.resize(100, false);
  EXPECT_EQ(buffer.cpuPtr(), p_block);
  EXPECT_EQ(buffer.size(), 100u);
  buffer.resize(0, false);
  EXPECT_EQ(buffer.cpuPtr(), p_block);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(allocator->allocCalls, 1);
  // No call beyond the first allocation: shrinking and regrowing within capacity only change the
  // size in use.
  EXPECT_EQ(allocator->copyCalls, 0);
}

// name becomes the test-name suffix through the generator lambda of the instantiation.
struct GrowCase {
  const char *name;
  DeviceType deviceType;
  bool keepData;
};

class BufferGrow : public BufferTest, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(BufferGrow, GrowingReallocatesAndCopiesOnlyWhenAsked) {
  const GrowCase &c = GetParam();
  Buffer buffer(context(c.deviceType), 100);
  fill(buffer, 100);
  // 200 exceeds the capacity of 100, so a second block is allocated.
  buffer.resize(200, c.keepData);
  EXPECT_EQ(allocator->allocCalls, 2);
  EXPECT_EQ(allocator->deallocCalls, 1) << "the old block is freed";
  EXPECT_EQ(buffer.size(), 200u);
  EXPECT_EQ(buffer.capacity(), 200u);
  if (c.keepData) {
    EXPECT_EQ(allocator->copyCalls, 1);
    // The copy covers _size (100), not the new size of 200.
    EXPECT_EQ(allocator->lastCopySize, 100u) << "exactly the bytes in use";
    const unsigned char *p_bytes = static_cast<const unsigned char *>(buffer.cpuPtr());
    // ASSERT stops at the first wrong byte and reports its index.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p_bytes[i], static_cast<unsigned char>(i + 1)) << i;
  } else {
    EXPECT_EQ(allocator->copyCalls, 0);
  }
}

// Growing on another device type copies device to device; the counting
// allocator accepts both kinds, so only the path through copy is visible.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferGrow,
    ::testing::Values(GrowCase{"cpu_keep", DEVICE_CPU, true}, GrowCase{"cpu_drop", DEVICE_CPU, false},
                      GrowCase{"gpu_keep", DEVICE_GPU, true}),
    [](const ::testing::TestParamInfo<GrowCase> &info) { return std::string(info.param.name); });

TEST_F(BufferTest, GrowingCopiesOnlyTheBytesInUse) {
  Buffer buffer(context(), 100);
  buffer.resize(30, false);
  // Capacity is still 100 but the size in use is 30, so only 30 bytes are copied into the 400-byte
  // block.
  buffer.resize(400, true);
  EXPECT_EQ(allocator->lastCopySize, 30u);
}

TEST_F(BufferTest, GrowingAnEmptyBufferCopiesNothing) {
  Buffer buffer(context(), 0);
  // keep_data is true but _size is 0, so the copy is skipped while the block is still allocated.
  buffer.resize(64, true);
  EXPECT_EQ(allocator->copyCalls, 0);
  EXPECT_EQ(buffer.size(), 64u);
  EXPECT_NE(buffer.cpuPtr(), nullptr);
}

TEST_F(BufferTest, FailedGrowthLeavesTheBufferUnchanged) {
  Buffer buffer(context(), 100);
  void *p_block = buffer.cpuPtr();
  allocator->failAllocations = true;
  const Exception e = test::captureException([&] { buffer.resize(4096, true); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(e.what(), "Failed to allocate 4096 bytes");
  EXPECT_EQ(buffer.cpuPtr(), p_block);
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_EQ(buffer.capacity(), 100u);
  // Nothing is freed, because the old block is freed only after a fresh one exists.
  EXPECT_EQ(allocator->deallocCalls, 0);
}

TEST_F(BufferTest, GrowthWithAnAllocatorReturningNullFailsInsteadOfLying) {
  Buffer buffer(context(), 100);
  // Switched on only after construction, so it is the growth that meets the empty block.
  allocator->returnNull = true;
  const Exception e = test::captureException([&] { buffer.resize(200, false); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(test::functionOf(e), "zq::Buffer::resize");
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_EQ(buffer.capacity(), 100u);
}

TEST_F(BufferTest, SetZeroClearsTheBytesInUseOnly) {
  Buffer buffer(context(), 64);
  // The whole capacity is filled with 0x5A; after shrinking to 10, bytes 10 to 63 must keep it.
  std::memset(buffer.cpuPtr(), 0x5A, 64);
  buffer.resize(10, false);
  buffer.setZero();
  EXPECT_EQ(allocator->lastSetZeroSize, 10u);
  const unsigned char *p_bytes = static_cast<const unsigned char *>(buffer.cpuPtr());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p_bytes[i], 0);
  for (int i = 10; i < 64; ++i) EXPECT_EQ(p_bytes[i], 0x5A);
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

TEST(UserProvidedBuffer, NeverGrowsAndNeverFrees) {
  boost::shared_ptr<test::CountingAllocator> allocator =
      boost::make_shared<test::CountingAllocator>();
  unsigned char memory[32] = {0};
  {
    // Wraps a 32-byte stack array; the buffer's capacity is that given size.
    Buffer buffer(DeviceContext(DEVICE_CPU, 0, allocator), memory, sizeof memory);
    EXPECT_TRUE(buffer.userProvided());
    EXPECT_EQ(buffer.cpuPtr(), memory);
    EXPECT_EQ(buffer.size(), 32u);
    // Shrinking works, because the capacity check in resize comes before the user-provided check.
    buffer.resize(16, false);
    EXPECT_EQ(buffer.size(), 16u);

    // 33 is one byte over the capacity of 32, so growth is refused and size and pointer stay at 16
    // and memory.
    const Exception e = test::captureException([&] { buffer.resize(33, true); });
    EXPECT_EQ(e.code(), ZQ_STATUS_INVALID_OPERATION);
    EXPECT_STREQ(e.what(), "Can't increase user provided buffer");
    EXPECT_EQ(test::functionOf(e), "zq::Buffer::resize");
    EXPECT_EQ(buffer.cpuPtr(), memory);
    EXPECT_EQ(buffer.size(), 16u);
    EXPECT_EQ(allocator->allocCalls, 0);
  }
  // After destruction the allocator was never asked to free the caller's array.
  EXPECT_EQ(allocator->deallocCalls, 0);
}

}  // namespace
}  // namespace zq
