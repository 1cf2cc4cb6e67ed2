// Core objects shared between threads: SharedPtr counts, tensor copies
// sharing a buffer, and the one-time creation of the default allocator.
// Built as its own executable so the thread sanitizer stage can run it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zq_core/zq_device.h"
#include "zq_core/zq_shared_ptr.h"
#include "zq_core/zq_tensor.h"

namespace zq {
namespace {

std::atomic<int> g_deletions{0};

struct Tracked {
  int value = 0;
};

struct CountingDeleter {
  void operator()(Tracked *p_object) const noexcept {
    ++g_deletions;
    delete p_object;
  }
};

using TrackedPtr = SharedPtr<Tracked, CountingDeleter>;

constexpr int kThreads = 8;

// Starts kThreads threads running body(t) at the same moment and joins them.
template <typename Body>
void runTogether(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, &body, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go = true;
  for (std::thread &thread : threads) thread.join();
}

// First in this executable, so the threads race to create the allocator.
TEST(DefaultAllocatorThreads, EveryThreadGetsTheSameAllocator) {
  std::vector<IDeviceAllocator *> seen(kThreads, nullptr);
  runTogether([&seen](int t) { seen[static_cast<size_t>(t)] = DeviceContext().allocator.get(); });
  for (IDeviceAllocator *p_allocator : seen) EXPECT_EQ(p_allocator, defaultAllocator().get());
}

TEST(SharedPtrThreads, ConcurrentCopiesAndReleasesKeepAnExactCount) {
  g_deletions = 0;
  TrackedPtr shared(new Tracked());
  runTogether([&shared](int) {
    for (int i = 0; i < 20000; ++i) {
      TrackedPtr copy(shared);
      TrackedPtr another;
      another = copy;
    }
  });
  EXPECT_EQ(shared.useCount(), 1);
  EXPECT_EQ(g_deletions, 0);
  shared.reset();
  EXPECT_EQ(g_deletions, 1);
}

TEST(SharedPtrThreads, LastReleaseInAnyThreadDeletesExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    g_deletions = 0;
    std::vector<TrackedPtr> copies;
    {
      TrackedPtr origin(new Tracked());
      for (int t = 0; t < kThreads; ++t) copies.push_back(origin);
    }
    runTogether([&copies](int t) { copies[static_cast<size_t>(t)].reset(); });
    ASSERT_EQ(g_deletions, 1) << "round " << round;
  }
}

TEST(TensorThreads, CopiesSharingOneBufferMayBeDestroyedInDifferentThreads) {
  const TensorLayout layout(FLOAT_32, TENSOR_OTHER, {64});
  std::vector<Tensor> copies;
  boost::shared_ptr<Buffer> observer;
  {
    const Tensor origin(layout);
    observer = origin.buffer();
    for (int t = 0; t < kThreads; ++t) copies.push_back(origin);
  }
  runTogether([&copies](int t) { copies[static_cast<size_t>(t)] = Tensor(); });
  EXPECT_EQ(observer.use_count(), 1);
}

}  // namespace
}  // namespace zq
