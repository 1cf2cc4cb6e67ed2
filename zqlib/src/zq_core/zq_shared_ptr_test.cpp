/*
 * Checks SharedPtr's reference counting with a deleter that counts its calls. Null pointers own no
 * counter, and copies and assignment share one counter. The deleter runs once at the last release,
 * two counters over one object trip an assertion on assignment, and a derived object can be held
 * through a base pointer. The count is static, so each fixture test zeroes it first.
 */
#include "zq_core/zq_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>

#include "zq_core_test_util.h"

namespace zq {
namespace {

// Counts how often objects were handed to the deleter.
struct DeleteCount {
  static std::atomic<int> deletions;
};
std::atomic<int> DeleteCount::deletions{0};

struct Tracked {
  int value = 0;
};

struct CountingDeleter {
  void operator()(Tracked *p_object) const noexcept {
    ++DeleteCount::deletions;
    delete p_object;
  }
};

using TrackedPtr = SharedPtr<Tracked, CountingDeleter>;

class SharedPtrTest : public ::testing::Test {
 protected:
  // Zeroed before every fixture test, since the static count would otherwise carry over from
  // earlier tests.
  void SetUp() override { DeleteCount::deletions = 0; }
};

TEST_F(SharedPtrTest, NullHasNoCounterAndNeverDeletes) {
  {
    TrackedPtr null_ptr(nullptr);
    EXPECT_TRUE(null_ptr.isNull());
    EXPECT_EQ(null_ptr.useCount(), 0);
    TrackedPtr copy(null_ptr);
    EXPECT_EQ(copy.useCount(), 0);
    TrackedPtr assigned;
    assigned = null_ptr;
    EXPECT_EQ(assigned.useCount(), 0);
    copy.reset();
    EXPECT_TRUE(copy.isNull());
  }
  TrackedPtr default_ptr;
  EXPECT_EQ(default_ptr.get(), nullptr);
  EXPECT_FALSE(static_cast<bool>(default_ptr));
  EXPECT_EQ(DeleteCount::deletions, 0);
}

TEST_F(SharedPtrTest, DeleterRunsOnceAtTheLastOfThreeReleases) {
  // The pointers are held on the heap so the three releases can happen in a chosen order rather
  // than in reverse declaration order.
  TrackedPtr *p_first = new TrackedPtr(new Tracked());
  TrackedPtr *p_second = new TrackedPtr(*p_first);
  TrackedPtr *p_third = new TrackedPtr(*p_second);
  EXPECT_EQ(p_first->useCount(), 3);

  delete p_second;
  EXPECT_EQ(DeleteCount::deletions, 0);
  EXPECT_EQ(p_first->useCount(), 2);
  delete p_first;
  EXPECT_EQ(DeleteCount::deletions, 0);
  EXPECT_EQ(p_third->useCount(), 1);
  delete p_third;
  EXPECT_EQ(DeleteCount::deletions, 1);
}

TEST_F(SharedPtrTest, ResetWithoutArgumentReleasesAndNulls) {
  TrackedPtr a(new Tracked());
  TrackedPtr b(a);
  a.reset();
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(a.useCount(), 0);
  EXPECT_EQ(b.useCount(), 1);
  EXPECT_EQ(DeleteCount::deletions, 0);
  b.reset();
  EXPECT_EQ(DeleteCount::deletions, 1);
  b.reset();  // releasing a null pointer again is harmless
  EXPECT_EQ(DeleteCount::deletions, 1);
}

TEST_F(SharedPtrTest, AssignmentReleasesTheOldObjectAndSharesTheNew) {
  TrackedPtr a(new Tracked());
  a->value = 1;
  TrackedPtr b(new Tracked());
  b->value = 2;
  a = b;
  EXPECT_EQ(DeleteCount::deletions, 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->value, 2);
  EXPECT_EQ((*a).value, 2);
  EXPECT_EQ(b.useCount(), 2);

  // Assigning a null pointer releases a's share of b's object; b keeps it, so nothing is deleted.
  a = TrackedPtr();  // to null
  EXPECT_EQ(b.useCount(), 1);
  EXPECT_EQ(DeleteCount::deletions, 1);
}

TEST_F(SharedPtrTest, SelfAssignmentAndAssignmentFromACopyChangeNothing) {
  TrackedPtr a(new Tracked());
  TrackedPtr copy(a);
  TrackedPtr &same = a;
  // Assigning a pointer to itself, or to a copy over the same counter, keeps the count at 2.
  a = same;
  EXPECT_EQ(a.useCount(), 2);
  a = copy;
  a.reset(copy);
  EXPECT_EQ(a.useCount(), 2);
  EXPECT_EQ(a.get(), copy.get());
  EXPECT_EQ(DeleteCount::deletions, 0);
}

// Counts without deleting, for objects that two counters claim.
struct CountOnlyDeleter {
  // Counts only, because the object lives on the stack and must not be deleted.
  void operator()(Tracked *) const noexcept { ++DeleteCount::deletions; }
};

TEST_F(SharedPtrTest, SameObjectUnderTwoCountersFailsTheAssertion) {
  Tracked object;
  SharedPtr<Tracked, CountOnlyDeleter> first(&object);
  SharedPtr<Tracked, CountOnlyDeleter> second(&object);
  // first and second hold one object through two separate counters; the assertion text shows
  // assignment requires matching counters, and the test expects the throw to leave first
  // unchanged.
  const Exception e = test::captureException([&] { first = second; });
  EXPECT_EQ(e.code(), ZQ_STATUS_ASSERTION);
  EXPECT_STREQ(e.what(), "Assertion failed: _p_counter == ptr._p_counter");
  // The target is unchanged: each still holds its own single share.
  EXPECT_EQ(first.useCount(), 1);
  EXPECT_EQ(second.useCount(), 1);
  EXPECT_EQ(first.get(), &object);
  first.reset();
  second.reset();
  // Each counter reaches zero once, so the counting deleter runs twice for the one object.
  EXPECT_EQ(DeleteCount::deletions, 2);
}

struct Base {
  virtual ~Base() { ++destroyed; }
  static int destroyed;
};
int Base::destroyed = 0;
struct Derived : Base {
  ~Derived() override { ++destroyedDerived; }
  static int destroyedDerived;
};
int Derived::destroyedDerived = 0;

TEST(SharedPtrConversion, SharesADerivedObjectThroughItsBase) {
  Base::destroyed = 0;
  Derived::destroyedDerived = 0;
  {
    SharedPtr<Derived> derived(new Derived());
    // The base-typed pointer shares the derived pointer's counter, so the count is 2.
    SharedPtr<Base> base(derived);
    EXPECT_EQ(base.useCount(), 2);
    derived.reset();
    EXPECT_EQ(Derived::destroyedDerived, 0);
  }
  // Released through Base*, the virtual destructor still runs Derived's destructor and then
  // Base's.
  EXPECT_EQ(Derived::destroyedDerived, 1);
  EXPECT_EQ(Base::destroyed, 1);
}

}  // namespace
}  // namespace zq
