// The bounded queue between camera threads and the MQTT sender: drops the
// oldest when full, counts every drop, loses nothing else, also when several
// threads push while one pops.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "bounded_queue.h"

namespace zq_watch {
namespace {

TEST(BoundedQueue, KeepsTheNewestAndCountsWhatItDrops) {
  BoundedQueue<int> queue(3);
  for (int i = 1; i <= 5; ++i) queue.push(i);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  for (int expected : {3, 4, 5}) EXPECT_EQ(queue.pop(std::chrono::milliseconds(0)), expected);
  EXPECT_FALSE(queue.pop(std::chrono::milliseconds(0)).has_value());
}

TEST(BoundedQueue, AMessagePutBackIsNextUnlessTheQueueFilledMeanwhile) {
  BoundedQueue<int> queue(2);
  queue.push(1);
  queue.pushFront(0);
  EXPECT_EQ(queue.pop(std::chrono::milliseconds(0)), 0);
  queue.push(2);
  queue.pushFront(9);  // full: the returned message is the one dropped
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.pop(std::chrono::milliseconds(0)), 1);
}

TEST(BoundedQueue, ConcurrentProducersLoseOnlyWhatIsCountedAsDropped) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  BoundedQueue<int> queue(64);
  std::atomic<int> producing{kProducers};
  std::vector<int> received;
  std::thread consumer([&] {
    while (true) {
      auto item = queue.pop(std::chrono::milliseconds(10));
      if (item) {
        received.push_back(*item);
      } else if (producing == 0 && queue.size() == 0) {
        break;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue.push(p * kEach + i);
      --producing;
    });
  }
  for (auto &t : producers) t.join();
  consumer.join();
  EXPECT_EQ(received.size() + queue.dropped(), static_cast<size_t>(kProducers * kEach));
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
  // Each producer's items arrive in the order it pushed them.
  std::vector<int> last(kProducers, -1);
  for (int item : received) {
    EXPECT_GT(item, last[static_cast<size_t>(item / kEach)]);
    last[static_cast<size_t>(item / kEach)] = item;
  }
}

}  // namespace
}  // namespace zq_watch
