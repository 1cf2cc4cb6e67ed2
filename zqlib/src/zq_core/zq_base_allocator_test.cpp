/*
 * Covers the fixed device and copy-kind enum values and the shared default allocator. It also
 * tests how the generic alloc/dealloc wrappers treat their hooks, using CountingAllocator, which
 * counts hook calls and can round sizes, omit the device address or return null. Finally it checks
 * BaseAllocator's copies, zeroing and error reporting. Each failure is checked for its status
 * code, exact message text and the function name the exception carries.
 */
#include "zq_core/zq_base_allocator.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zq_core_test_util.h"
#include "zq_core/zq_device.h"

namespace zq {
namespace {

using test::CountingAllocator;

// A block over caller-owned bytes, for the copy and zeroing operations.
MemoryBlock blockOver(std::vector<unsigned char> &bytes) {
  // The block only views the caller's vector and owns nothing, so it must never be passed to
  // dealloc. Both addresses are set because the copy checks treat a block as empty otherwise.
  MemoryBlock block;
  block.cpuPtr = bytes.data();
  block.devicePtr = bytes.data();
  block.size = bytes.size();
  return block;
}

// The enum values are fixed numbers that code may depend on, so they are pinned here.
TEST(DeviceEnumerations, HaveTheirFixedValues) {
  EXPECT_EQ(static_cast<int>(DEVICE_DEFAULT), -1);
  EXPECT_EQ(static_cast<int>(DEVICE_CPU), 0);
  EXPECT_EQ(static_cast<int>(DEVICE_GPU), 1);
  EXPECT_EQ(static_cast<int>(DEVICE_DSP), 2);
  EXPECT_EQ(static_cast<int>(MemcpyHostToHost), 0);
  EXPECT_EQ(static_cast<int>(MemcpyDeviceToDevice), 3);
  EXPECT_TRUE(MemoryBlock().empty());
}

TEST(DefaultAllocator, TwoDefaultContextsShareOneObject) {
  const boost::shared_ptr<IDeviceAllocator> observer = defaultAllocator();
  // The count is taken as a baseline because other holders of the default allocator may exist
  // before this test.
  const long base_count = observer.use_count();
  {
    const DeviceContext first;
    const DeviceContext second = defaultContext();
    EXPECT_EQ(first.deviceType, DEVICE_CPU);
    EXPECT_EQ(first.deviceIndex, 0);
    EXPECT_EQ(first.allocator.get(), second.allocator.get());
    EXPECT_EQ(first.allocator.get(), observer.get());
    // Each of the two contexts holds one extra share of the same allocator object.
    EXPECT_EQ(observer.use_count(), base_count + 2);
    EXPECT_NE(dynamic_cast<BaseAllocator *>(first.allocator.get()), nullptr);
  }
  EXPECT_EQ(observer.use_count(), base_count);
  // The process keeps its own share: the object outlives every context.
  EXPECT_GE(observer.use_count(), 2);
}

// Equality compares only device type and index. A different allocator object does not make
// contexts unequal.
TEST(DeviceContext, SameContextComparesTypeAndIndexOnly) {
  const boost::shared_ptr<IDeviceAllocator> other = boost::make_shared<CountingAllocator>();
  EXPECT_TRUE(DeviceContext() == DeviceContext(DEVICE_CPU, 0, other));
  EXPECT_FALSE(DeviceContext() == DeviceContext(DEVICE_CPU, 1, other));
  EXPECT_FALSE(DeviceContext() == DeviceContext(DEVICE_GPU, 0, defaultAllocator()));
  EXPECT_TRUE(DeviceContext() != DeviceContext(DEVICE_DSP, 0, defaultAllocator()));
}

// A zero-byte request returns an empty block without calling the allocation hook.
TEST(IDeviceAllocator, AllocOfZeroNeverCallsTheHook) {
  CountingAllocator allocator;
  const MemoryBlock block = allocator.alloc(0);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.devicePtr, nullptr);
  EXPECT_EQ(block.size, 0u);
  EXPECT_EQ(allocator.allocCalls, 0);
}

TEST(IDeviceAllocator, AllocFillsTheBlockAndDeallocClearsIt) {
  CountingAllocator allocator;
  MemoryBlock block = allocator.alloc(100);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block.devicePtr, block.cpuPtr);
  EXPECT_EQ(block.size, 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.cpuPtr) % allocator.alignment(), 0u);
  allocator.dealloc(block);
  EXPECT_EQ(allocator.deallocCalls, 1);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.devicePtr, nullptr);
  EXPECT_EQ(block.size, 0u);
  allocator.dealloc(block);  // an empty block is left alone
  EXPECT_EQ(allocator.deallocCalls, 1);
}

// The hook rounds 100 up to 256 and reports that through its size reference; the block records the
// raised size. With no device address from the hook, the block's device address falls back to the
// CPU pointer.
TEST(IDeviceAllocator, AllocTakesTheRaisedSizeAndDefaultsTheDeviceAddress) {
  CountingAllocator allocator;
  allocator.roundTo = 256;
  allocator.withoutDevicePtr = true;
  MemoryBlock block = allocator.alloc(100);
  EXPECT_EQ(block.size, 256u);
  EXPECT_EQ(block.devicePtr, block.cpuPtr);
  allocator.dealloc(block);
}

// A null from the hook is not an error at this level; the caller just gets an empty block.
TEST(IDeviceAllocator, AllocReturningNullGivesAnEmptyBlock) {
  CountingAllocator allocator;
  allocator.returnNull = true;
  const MemoryBlock block = allocator.alloc(64);
  EXPECT_EQ(allocator.allocCalls, 1);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.size, 0u);
}

// A block with a CPU address but no device address is skipped: the hook is not called and the
// block keeps its fields.
TEST(IDeviceAllocator, DeallocNeedsBothAddresses) {
  CountingAllocator allocator;
  int byte = 0;
  MemoryBlock half;
  half.cpuPtr = &byte;
  half.size = 4;
  allocator.dealloc(half);
  EXPECT_EQ(allocator.deallocCalls, 0);
  EXPECT_EQ(half.cpuPtr, &byte);
}

TEST(BaseAllocator, AlignsTo64AndReportsZeroUsage) {
  BaseAllocator allocator;
  EXPECT_EQ(allocator.alignment(), 64u);
  const MemoryUsage usage = allocator.usageInfo();
  EXPECT_EQ(usage.reserved2, 0u);
  EXPECT_EQ(usage.reserved1, 0u);
}

TEST(BaseAllocator, BlocksAreAlignedAndHoldTheRoundedSize) {
  BaseAllocator allocator;
  for (uint64_t size : {1u, 63u, 64u, 65u, 1000u}) {
    MemoryBlock block = allocator.alloc(size);
    ASSERT_FALSE(block.empty());
    // BaseAllocator does not raise the size, so the block records exactly the requested bytes.
    EXPECT_EQ(block.size, size) << "the size stays as requested";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.cpuPtr) % 64, 0u);
    // The memory library rounds up to whole 64-byte lines: writing the
    // whole last line is inside the block (ASan checks this).
    const uint64_t rounded = (size + 63) / 64 * 64;
    // The rounded size is the requested size padded to the next multiple of 64, e.g. 65 becomes
    // 128 and 1000 becomes 1024.
    std::memset(block.cpuPtr, 0xAB, static_cast<size_t>(rounded));
    allocator.dealloc(block);
  }
}

TEST(BaseAllocator, FailedAllocationThrowsOutOfMemory) {
  BaseAllocator allocator;
  // UINT64_MAX - 10 is 18446744073709551605. This request fails either the SIZE_MAX check or the
  // allocation itself, and the message prints it in full as unsigned long long.
  const uint64_t impossible = UINT64_MAX - 10;
  const Exception e = test::captureException([&] { allocator.alloc(impossible); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(e.what(), "Failed to allocate 18446744073709551605 bytes");
  EXPECT_EQ(test::functionOf(e), "zq::BaseAllocator::alloc_");
}

TEST(BaseAllocator, DeallocRefusesMismatchedPointers) {
  CountingAllocator allocator;
  MemoryBlock block = allocator.alloc(64);
  int other = 0;
  struct Case {
    void *cpu;
    void *device;
  } cases[] = {{nullptr, block.devicePtr}, {block.cpuPtr, &other}, {nullptr, nullptr}};
  for (const Case &c : cases) {
    // callDealloc goes straight to the dealloc_ hook. The dealloc wrapper would skip these blocks
    // without calling it.
    const Exception e = test::captureException([&] { allocator.callDealloc(c.cpu, c.device, 64); });
    EXPECT_EQ(e.code(), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Different CPU and device pointers");
    EXPECT_EQ(test::functionOf(e), "zq::BaseAllocator::dealloc_");
  }
  // The real block is still intact after the refused calls and is released normally.
  allocator.dealloc(block);
  EXPECT_TRUE(block.empty());
}

TEST(BaseAllocator, CopyMovesTheBytes) {
  BaseAllocator allocator;
  std::vector<unsigned char> from = {1, 2, 3, 4, 5, 6};
  std::vector<unsigned char> to(6, 0);
  // A size of 4 copies only the first four bytes; the copy with kind device-to-device then copies
  // all six.
  allocator.copy(blockOver(to), blockOver(from), 4, MemcpyHostToHost);
  EXPECT_EQ(to, (std::vector<unsigned char>{1, 2, 3, 4, 0, 0}));
  allocator.copy(blockOver(to), blockOver(from), 6, MemcpyDeviceToDevice);
  EXPECT_EQ(to, from);
}

struct AssertionCase {
  const char *name;
  bool emptyDst;
  bool emptySrc;
  int32_t kind;
  const char *condition;
};

class BaseAllocatorAssertions : public ::testing::TestWithParam<AssertionCase> {};

TEST_P(BaseAllocatorAssertions, CopyAndCopy2dCheckBlocksThenKind) {
  const AssertionCase &c = GetParam();
  BaseAllocator allocator;
  std::vector<unsigned char> from(16, 1);
  std::vector<unsigned char> to(16, 0);
  const MemoryBlock dst = c.emptyDst ? MemoryBlock() : blockOver(to);
  const MemoryBlock src = c.emptySrc ? MemoryBlock() : blockOver(from);
  const MemcpyKind kind = static_cast<MemcpyKind>(c.kind);
  // An assertion's message is "Assertion failed: " followed by the literal condition text.
  const std::string expected = std::string("Assertion failed: ") + c.condition;

  const Exception copy_error =
      test::captureException([&] { allocator.copy(dst, src, 16, kind); });
  EXPECT_EQ(copy_error.code(), ZQ_STATUS_ASSERTION);
  EXPECT_EQ(copy_error.what(), expected);
  EXPECT_EQ(test::functionOf(copy_error), "zq::BaseAllocator::copy");

  const Exception copy2d_error =
      test::captureException([&] { allocator.copy2d(dst, 8, src, 8, 8, 2, kind); });
  EXPECT_EQ(copy2d_error.code(), ZQ_STATUS_ASSERTION);
  EXPECT_EQ(copy2d_error.what(), expected);
  EXPECT_EQ(test::functionOf(copy2d_error), "zq::BaseAllocator::copy2d");
  EXPECT_EQ(to, std::vector<unsigned char>(16, 0)) << "nothing is copied";
}

// These strings must match the condition expressions in checkCopyArguments character for
// character.
const char kBlocks[] = "!p_dst.empty() && !p_src.empty()";
const char kKind[] = "kind == zq::MemcpyHostToHost || kind == zq::MemcpyDeviceToDevice";

// The both_empty_and_bad_kind case shows the block check wins over the kind check. Kinds 1, 2 and
// -1 are every value used here other than the accepted 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseAllocatorAssertions,
    ::testing::Values(AssertionCase{"empty_destination", true, false, 0, kBlocks},
                      AssertionCase{"empty_source", false, true, 0, kBlocks},
                      AssertionCase{"both_empty_and_bad_kind", true, true, 1, kBlocks},
                      AssertionCase{"kind_one", false, false, 1, kKind},
                      AssertionCase{"kind_two", false, false, 2, kKind},
                      AssertionCase{"kind_minus_one", false, false, -1, kKind}),
    [](const ::testing::TestParamInfo<AssertionCase> &info) { return std::string(info.param.name); });

TEST(BaseAllocator, Copy2dWithEqualPitchesCopiesTheWholeAreaInOnePiece) {
  BaseAllocator allocator;
  std::vector<unsigned char> from(192);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i + 1);
  std::vector<unsigned char> to(256, 0);
  // Equal pitches of 64 with a row width of 48 and 3 rows take the single-move path.
  allocator.copy2d(blockOver(to), 64, blockOver(from), 64, 48, 3, MemcpyHostToHost);
  // The gaps between the 48-byte rows are copied too: 192 bytes in all.
  for (size_t i = 0; i < 192; ++i) ASSERT_EQ(to[i], from[i]) << i;
  // Everything past 3 * 64 = 192 bytes must stay zero.
  for (size_t i = 192; i < to.size(); ++i) ASSERT_EQ(to[i], 0) << i;
}

TEST(BaseAllocator, Copy2dWithDifferentPitchesCopiesRowByRow) {
  BaseAllocator allocator;
  std::vector<unsigned char> from(192);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<unsigned char>(i + 1);
  std::vector<unsigned char> to(200, 0);
  // Source pitch 64 and destination pitch 48 differ, so each 48-byte row is copied on its own and
  // the rows are packed together in the destination.
  allocator.copy2d(blockOver(to), 48, blockOver(from), 64, 48, 3, MemcpyHostToHost);
  for (size_t row = 0; row < 3; ++row) {
    for (size_t column = 0; column < 48; ++column) {
      ASSERT_EQ(to[row * 48 + column], from[row * 64 + column]) << row << "," << column;
    }
  }
  // 3 rows of 48 bytes end at 144; nothing beyond that is written.
  for (size_t i = 144; i < to.size(); ++i) ASSERT_EQ(to[i], 0) << i;
}

TEST(BaseAllocator, Copy2dIntoAWiderPitchLeavesTheGapsAlone) {
  BaseAllocator allocator;
  std::vector<unsigned char> from(6, 9);
  std::vector<unsigned char> to(12, 0);
  // Rows of 2 bytes are placed every 4 bytes, so bytes 2-3, 6-7 and 10-11 keep their zeros.
  allocator.copy2d(blockOver(to), 4, blockOver(from), 2, 2, 3, MemcpyDeviceToDevice);
  EXPECT_EQ(to, (std::vector<unsigned char>{9, 9, 0, 0, 9, 9, 0, 0, 9, 9, 0, 0}));
}

TEST(BaseAllocator, SetZeroClearsTheBytesAndRefusesAnEmptyBlock) {
  BaseAllocator allocator;
  std::vector<unsigned char> bytes(8, 0xFF);
  // Only the first 5 of the 8 bytes are cleared.
  allocator.setZero(blockOver(bytes), 5);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));

  const Exception e = test::captureException([&] { allocator.setZero(MemoryBlock(), 8); });
  EXPECT_EQ(e.code(), ZQ_STATUS_ASSERTION);
  EXPECT_STREQ(e.what(), "Assertion failed: !p_dst.empty()");
  EXPECT_EQ(test::functionOf(e), "zq::BaseAllocator::setZero");
}

}  // namespace
}  // namespace zq
