// A thread-safe FIFO holding at most a set number of items: when full, the
// oldest item is dropped (and counted) to make room, so a producer never
// blocks and memory stays bounded while the consumer is away.
#ifndef ZQ_TOOLS_ZQ_WATCH_BOUNDED_QUEUE_H_
#define ZQ_TOOLS_ZQ_WATCH_BOUNDED_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zq_watch {

template <typename T>
class BoundedQueue {
 public:
  // capacity >= 1.
  explicit BoundedQueue(size_t capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

  // Appends item, dropping the oldest when the queue is full. Returns true
  // when an item was dropped.
  bool push(T item) {
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_items.size() >= m_capacity) {
        m_items.pop_front();
        ++m_dropped;
        dropped = true;
      }
      m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
    return dropped;
  }

  // Puts item back at the front (a send that failed), unless the queue
  // filled up meanwhile, in which case item is the one dropped.
  void pushFront(T item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.size() >= m_capacity) {
      ++m_dropped;
      return;
    }
    m_items.push_front(std::move(item));
  }

  // The oldest item, waiting up to timeout for one; none when it stays empty.
  std::optional<T> pop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_ready.wait_for(lock, timeout, [this] { return !m_items.empty(); })) return std::nullopt;
    T item = std::move(m_items.front());
    m_items.pop_front();
    return item;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
  }

  // Items dropped since construction.
  uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
  }

 private:
  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<T> m_items;
  uint64_t m_dropped = 0;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_BOUNDED_QUEUE_H_
