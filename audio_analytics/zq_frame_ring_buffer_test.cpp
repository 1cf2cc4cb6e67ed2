/*
 * Checks the ring's full flag, write index and readout order after a given number of pushes, using
 * frames whose samples encode their frame number so that the order of a window can be read off its
 * samples.
 */
#include "zq_frame_ring_buffer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

constexpr uint32_t kFrameSize = 4;

// Frame number n (counted from 1) holds n, n + 1000, n + 2000, n + 3000.
std::vector<int16_t> frame(int n) {
  std::vector<int16_t> samples(kFrameSize);
  for (uint32_t i = 0; i < kFrameSize; ++i) samples[i] = static_cast<int16_t>(n + 1000 * i);
  return samples;
}

struct RingCase {
  const char *name;
  uint32_t capacity;
  int pushes;
  int expectedFull;
  uint32_t expectedWriteIndex;
  int firstFrame;  // number of the oldest frame read out when full
};

void PrintTo(const RingCase &c, std::ostream *os) { *os << c.name; }

class FrameRingBufferTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(FrameRingBufferTest, ReadsFramesOldestFirst) {
  const RingCase &c = GetParam();
  zq::FrameRingBuffer ring;
  ASSERT_EQ(ring.init(kFrameSize, c.capacity), 1);
  for (int n = 1; n <= c.pushes; ++n) {
    ASSERT_EQ(ring.push(frame(n).data()), 1);
  }
  EXPECT_EQ(ring.isFull(), c.expectedFull);
  EXPECT_EQ(ring.writeIndex(), c.expectedWriteIndex);

  // A sentinel that no pushed frame contains, so any write by a refused readAll shows up in the
  // window.
  const int16_t kUntouched = -7;
  std::vector<int16_t> window(c.capacity * kFrameSize, kUntouched);
  if (c.expectedFull == 0) {
    EXPECT_EQ(ring.readAll(window.data()), 0);
    EXPECT_EQ(window, std::vector<int16_t>(window.size(), kUntouched));
    return;
  }
  ASSERT_EQ(ring.readAll(window.data()), 1);
  std::vector<int16_t> expected;
  for (uint32_t f = 0; f < c.capacity; ++f) {
    const std::vector<int16_t> samples = frame(c.firstFrame + static_cast<int>(f));
    expected.insert(expected.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(window, expected);
  // Reading empties the ring: a second read finds nothing.
  EXPECT_EQ(ring.isFull(), 0);
  EXPECT_EQ(ring.writeIndex(), 0u);
  EXPECT_EQ(ring.readAll(window.data()), 0);
}

// With capacity 25, TwoOverwritten wraps after push 25 and writes frames 26 and 27 to slots 0 and
// 1, so the index is 2 and frame 3 is oldest; WrappedTwice ends at 60 mod 25 = 10 with frame 60 -
// 25 + 1 = 36 oldest; a single slot is full after each push and holds only the last frame.
INSTANTIATE_TEST_SUITE_P(Cases, FrameRingBufferTest,
                         ::testing::Values(RingCase{"NoPush", 25, 0, 0, 0, 0},
                                           RingCase{"OneShortOfFull", 25, 24, 0, 24, 0},
                                           RingCase{"ExactlyFull", 25, 25, 1, 0, 1},
                                           RingCase{"TwoOverwritten", 25, 27, 1, 2, 3},
                                           RingCase{"WrappedTwice", 25, 60, 1, 10, 36},
                                           RingCase{"SingleSlot", 1, 5, 1, 0, 5},
                                           RingCase{"SingleSlotOnce", 1, 1, 1, 0, 1}),
                         [](const ::testing::TestParamInfo<RingCase> &info) {
                           return info.param.name;
                         });

TEST(FrameRingBufferTest, NeedsAFullSetOfNewFramesAfterARead) {
  zq::FrameRingBuffer ring;
  ring.init(kFrameSize, 25);
  for (int n = 1; n <= 25; ++n) ring.push(frame(n).data());
  std::vector<int16_t> window(25 * kFrameSize);
  ASSERT_EQ(ring.readAll(window.data()), 1);
  // Frames 26 to 49 are 24 pushes, one short of refilling the 25 slots.
  for (int n = 26; n < 50; ++n) {
    ring.push(frame(n).data());
    EXPECT_EQ(ring.isFull(), 0) << "after frame " << n;
  }
  ring.push(frame(50).data());
  ASSERT_EQ(ring.readAll(window.data()), 1);
  // Sample 0 of frame n is n, so the first and last frames of the second window are 26 and 50.
  EXPECT_EQ(window[0], 26);
  EXPECT_EQ(window[24 * kFrameSize], 50);
}

// Either zero count would leave no slot to read, so init throws before allocating anything.
TEST(FrameRingBufferTest, RefusesEmptyGeometry) {
  zq::FrameRingBuffer ring;
  EXPECT_THROW(ring.init(0, 25), std::invalid_argument);
  EXPECT_THROW(ring.init(640, 0), std::invalid_argument);
}

}  // namespace
