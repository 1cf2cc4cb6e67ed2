/*
 * Tests zqMemoryAlloc for 64-byte alignment and a writable rounded size over a table of requests,
 * and for alignment across many small blocks. Other tests check null results for sizes that would
 * wrap or cannot be met, that freeing null does nothing, and the usage record's layout and writes.
 */
#include "zq_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

struct RoundingCase {
  size_t request;
  size_t usable;
};

class ZqMemoryRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(ZqMemoryRounding, BlockIsAlignedAndCoversRoundedSize) {
  const RoundingCase c = GetParam();
  auto *p = static_cast<unsigned char *>(zqMemoryAlloc(c.request));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  // The whole rounded size must be writable (ASan reports a short block).
  std::memset(p, 0xA5, c.usable);
  EXPECT_EQ(p[c.usable - 1], 0xA5);
  zqMemoryFree(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZqMemoryRounding,
                         ::testing::Values(RoundingCase{1, 64}, RoundingCase{63, 64},
                                           RoundingCase{64, 64}, RoundingCase{65, 128},
                                           RoundingCase{4608 * 4, 18432},
                                           RoundingCase{1000001, 1000064}));

TEST(ZqMemory, ManyBlocksAreAllAligned) {
  void *blocks[257];
  for (size_t i = 0; i < 257; ++i) {
    // The sizes run 1, 4, 7, … 769, crossing many multiples of 64.
    blocks[i] = zqMemoryAlloc(i * 3 + 1);
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 64, 0u) << i;
  }
  for (void *p : blocks) zqMemoryFree(p);
}

TEST(ZqMemory, SizesThatWouldWrapYieldNull) {
  const size_t max = std::numeric_limits<size_t>::max();
  // back runs from 0 to 62, covering exactly the 63 sizes above SIZE_MAX - 63 that the overflow
  // guard refuses.
  for (size_t back = 0; back < 63; ++back) {
    EXPECT_EQ(zqMemoryAlloc(max - back), nullptr) << back;
  }
}

TEST(ZqMemory, ImpossibleSizeYieldsNullWithoutAborting) {
  // SIZE_MAX / 2 passes the overflow guard, so null here comes from the runtime's allocator
  // failing.
  EXPECT_EQ(zqMemoryAlloc(std::numeric_limits<size_t>::max() / 2), nullptr);
}

TEST(ZqMemory, FreeOfNullDoesNothing) { zqMemoryFree(nullptr); }

TEST(ZqMemory, UsageInfoZeroesFieldsAndKeepsPadding) {
  static_assert(sizeof(zqMemoryUsageInfo) == 24, "record is 24 bytes");
  static_assert(offsetof(zqMemoryUsageInfo, reserved1) == 8, "reserved1 at 8");
  static_assert(offsetof(zqMemoryUsageInfo, reserved2) == 16, "reserved2 at 16");
  unsigned char raw[sizeof(zqMemoryUsageInfo)];
  // Every byte starts as 0xFF; afterwards bytes 4 to 7, the padding, must still be 0xFF and all
  // others 0.
  std::memset(raw, 0xFF, sizeof raw);
  zqMemoryUsageInfo info;
  // The fill is copied in as raw bytes because assigning to members would not set the padding.
  std::memcpy(&info, raw, sizeof raw);
  zqMemoryGetUsageInfo(&info);
  std::memcpy(raw, &info, sizeof raw);
  for (size_t i = 0; i < sizeof raw; ++i) {
    EXPECT_EQ(raw[i], (i >= 4 && i < 8) ? 0xFF : 0x00) << "byte " << i;
  }
  zqMemoryGetUsageInfo(nullptr);
}

}  // namespace
