/*
 * Tests StaticVector<int, 4>, a fixed-capacity vector whose slots all exist from construction. A
 * fresh vector reads zero in every slot, and growing past the capacity throws
 * ZQ_STATUS_CAPACITY_EXCEEDED while leaving the contents unchanged. Equality and copying look only
 * at the first count() elements. Several tests write to slots beyond the count through operator[]
 * to show that those slots are ignored.
 */
#include "zq_core/zq_static_vector.h"

#include <gtest/gtest.h>

#include "zq_core_test_util.h"

namespace zq {
namespace {

using IntVector = StaticVector<int, 4>;

TEST(StaticVector, StartsEmptyWithZeroedSlots) {
  IntVector v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.count(), 0u);
  // Reads every slot up to kCapacity, not just up to count(), so the slots beyond the count must
  // also start as zero.
  for (size_t i = 0; i < IntVector::kCapacity; ++i) EXPECT_EQ(v[i], 0);
}

TEST(StaticVector, FifthPushBackThrowsCapacityExceededAndKeepsFour) {
  IntVector v;
  for (int i = 0; i < 4; ++i) v.pushBack(10 + i);
  ASSERT_EQ(v.count(), 4u);

  const Exception e = test::captureException([&] { v.pushBack(99); });
  EXPECT_EQ(e.code(), ZQ_STATUS_CAPACITY_EXCEEDED);
  EXPECT_STREQ(e.what(), "No room for new element. StaticVector is full.");
  // The reported function name includes the template arguments of the instantiation.
  EXPECT_EQ(test::functionOf(e), "zq::StaticVector<int,4>::pushBack");
  // The failed push leaves the count and all four stored values unchanged.
  EXPECT_EQ(v.count(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], 10 + i);
}

struct FillCase {
  size_t n;
  bool fits;
};

class StaticVectorFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(StaticVectorFill, CopiesOfAValueFailOnTheFifth) {
  const FillCase c = GetParam();
  if (c.fits) {
    IntVector v(c.n, 7);
    EXPECT_EQ(v.count(), c.n);
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(v[i], 7);
  } else {
    const Exception e = test::captureException([&] { IntVector v(c.n, 7); });
    EXPECT_EQ(e.code(), ZQ_STATUS_CAPACITY_EXCEEDED);
  }
}

// Counts 0, 1 and 4 fit the capacity of 4, while 5 and 100 must make the count-and-value
// constructor throw.
INSTANTIATE_TEST_SUITE_P(Counts, StaticVectorFill,
                         ::testing::Values(FillCase{0, true}, FillCase{1, true}, FillCase{4, true},
                                           FillCase{5, false}, FillCase{100, false}));

TEST(StaticVector, EqualityIgnoresSlotsBeyondTheCount) {
  IntVector a(4, 9);
  IntVector b(4, 1);
  // Rebuild both as {3, 5} over different stale slots.
  a = IntVector();
  a.pushBack(3);
  a.pushBack(5);
  a[2] = 1234;  // slot beyond the count
  b = IntVector();
  b.pushBack(3);
  b.pushBack(5);
  b[3] = -8;
  // These compare equal although a[2] holds 1234 and b[3] holds -8, because only the two counted
  // elements are compared.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);

  IntVector shorter;
  shorter.pushBack(3);
  // A different count alone makes the vectors unequal, even though their shared prefix matches.
  EXPECT_FALSE(a == shorter);
  IntVector different;
  different.pushBack(3);
  different.pushBack(6);
  EXPECT_FALSE(a == different);
}

TEST(StaticVector, CopyTakesCountAndElementsInUse) {
  IntVector source;
  source.pushBack(1);
  source.pushBack(2);
  source[3] = 77;
  IntVector copy(source);
  EXPECT_EQ(copy.count(), 2u);
  EXPECT_EQ(copy[0], 1);
  EXPECT_EQ(copy[1], 2);
  // The source's slot 3 holds 77 but the copy reads 0 there, because copying transfers only the
  // counted elements.
  EXPECT_EQ(copy[3], 0);
  EXPECT_TRUE(copy == source);
}

}  // namespace
}  // namespace zq
