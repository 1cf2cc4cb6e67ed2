// zq::SharedPtr<T, Deleter>: the library's reference-counted pointer for
// documents and container streams. The count lives in a separately allocated
// counter, created only when a non-null object is taken over, and changes
// atomically, so copies sharing one object may be made and released in
// different threads. A single SharedPtr object is not thread-safe.
#ifndef ZQ_CORE_ZQ_SHARED_PTR_H_
#define ZQ_CORE_ZQ_SHARED_PTR_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "zq_core/zq_exception.h"

namespace zq {

// Deletes with the ordinary delete expression, so a polymorphic object goes
// through its virtual destructor.
template <typename T>
struct DefaultDeleter {
  void operator()(T *p_object) const noexcept {
    static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
    delete p_object;
  }
};

namespace detail {
struct SharedCounter {
  explicit SharedCounter(int64_t initial) noexcept : count(initial) {}
  std::atomic<int64_t> count;
};
}  // namespace detail

template <typename T, typename Deleter = DefaultDeleter<T>>
class SharedPtr {
 public:
  // Null, without a counter.
  SharedPtr() noexcept : _p_ptr(nullptr), _p_counter(nullptr) {}

  // Takes ownership of p_object. A non-null object gets a new counter with
  // the count 1; null gets none. If the counter cannot be allocated the
  // object is passed to the deleter and std::bad_alloc propagates.
  explicit SharedPtr(T *p_object) : _p_ptr(p_object), _p_counter(nullptr) {
    if (p_object == nullptr) return;
    try {
      _p_counter = new detail::SharedCounter(1);
    } catch (...) {
      Deleter()(p_object);
      _p_ptr = nullptr;
      throw;
    }
  }

  SharedPtr(const SharedPtr &other) noexcept : _p_ptr(other._p_ptr), _p_counter(other._p_counter) {
    retain();
  }

  // Shares the object of a SharedPtr to a derived type. The last release
  // deletes through this type's deleter, so T must have a virtual destructor.
  template <typename U, typename OtherDeleter,
            typename = typename std::enable_if<std::is_convertible<U *, T *>::value &&
                                               !std::is_same<U, T>::value>::type>
  SharedPtr(const SharedPtr<U, OtherDeleter> &other) noexcept  // NOLINT: implicit by design
      : _p_ptr(other._p_ptr), _p_counter(other._p_counter) {
    static_assert(std::has_virtual_destructor<T>::value,
                  "sharing a derived object through a base needs a virtual destructor");
    retain();
  }

  // Same as reset(other).
  SharedPtr &operator=(const SharedPtr &other) {
    reset(other);
    return *this;
  }

  ~SharedPtr() { reset(); }

  // Releases this share: the last share deletes the counter and then passes
  // the object to the deleter. Afterwards this SharedPtr is null.
  void reset() noexcept {
    detail::SharedCounter *p_counter = _p_counter;
    T *p_object = _p_ptr;
    _p_ptr = nullptr;
    _p_counter = nullptr;
    if (p_counter != nullptr && p_counter->count.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      delete p_counter;
      if (p_object != nullptr) Deleter()(p_object);
    }
  }

  // Makes this SharedPtr share the object of ptr. Sharing the object this one
  // already holds changes nothing. The same object under a different counter
  // (two SharedPtrs built separately from one plain pointer) throws
  // ZQ_STATUS_ASSERTION and leaves this SharedPtr unchanged.
  void reset(const SharedPtr &ptr) {
    if (ptr._p_ptr != _p_ptr) {
      // Take the new share before dropping the old one: ptr may live inside
      // the object that this SharedPtr is about to release.
      T *p_object = ptr._p_ptr;
      detail::SharedCounter *p_counter = ptr._p_counter;
      if (p_counter != nullptr) p_counter->count.fetch_add(1, std::memory_order_seq_cst);
      reset();
      _p_ptr = p_object;
      _p_counter = p_counter;
      return;
    }
    ZQ_ASSERT(_p_counter == ptr._p_counter);
  }

  T *get() const noexcept { return _p_ptr; }
  T *operator->() const noexcept { return _p_ptr; }
  // Precondition: not null.
  T &operator*() const noexcept { return *_p_ptr; }
  bool isNull() const noexcept { return _p_ptr == nullptr; }
  explicit operator bool() const noexcept { return _p_ptr != nullptr; }

  // Number of SharedPtrs sharing the object; 0 when there is no counter.
  // Only a snapshot when other threads hold copies.
  int64_t useCount() const noexcept {
    return _p_counter != nullptr ? _p_counter->count.load(std::memory_order_seq_cst) : 0;
  }

 private:
  template <typename U, typename OtherDeleter>
  friend class SharedPtr;

  void retain() noexcept {
    if (_p_counter != nullptr) _p_counter->count.fetch_add(1, std::memory_order_seq_cst);
  }

  T *_p_ptr;
  detail::SharedCounter *_p_counter;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_SHARED_PTR_H_
