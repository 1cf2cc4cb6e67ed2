// zq::StaticVector<T, N>: a vector whose storage for N elements lives inline,
// so it never allocates. Tensor shapes and strides are built on it.
#ifndef ZQ_CORE_ZQ_STATIC_VECTOR_H_
#define ZQ_CORE_ZQ_STATIC_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "zq_core/zq_exception.h"

namespace zq {

namespace detail {
// Spelling of an element type inside a reported function name such as
// "zq::StaticVector<int,4>::pushBack".
template <typename T>
struct StaticVectorTypeName {
  static const char *text() noexcept { return "T"; }
};
template <>
struct StaticVectorTypeName<int> {
  static const char *text() noexcept { return "int"; }
};
}  // namespace detail

template <typename T, size_t N>
class StaticVector {
  static_assert(N > 0, "a StaticVector needs room for at least one element");
  static_assert(std::is_trivially_copyable<T>::value,
                "StaticVector keeps plain values: all N slots always exist");

 public:
  static constexpr size_t kCapacity = N;

  // Empty, with every slot value-initialised (zero for arithmetic types).
  StaticVector() noexcept : _count(0), _elements{} {}

  // n copies of value, appended one by one: n > N throws
  // ZQ_STATUS_CAPACITY_EXCEEDED from pushBack.
  StaticVector(size_t n, const T &value) : StaticVector() {
    for (size_t i = 0; i < n; ++i) pushBack(value);
  }

  // Copies take the count and the elements in use; the other slots are zero.
  StaticVector(const StaticVector &other) noexcept : StaticVector() { assignFrom(other); }
  StaticVector &operator=(const StaticVector &other) noexcept {
    if (this != &other) assignFrom(other);
    return *this;
  }

  // Appends one element. When the vector is full, throws
  // ZQ_STATUS_CAPACITY_EXCEEDED and leaves the vector unchanged.
  void pushBack(const T &value) {
    if (_count == N) {
      char function[96];
      std::snprintf(function, sizeof function, "zq::StaticVector<%s,%zu>::pushBack",
                    detail::StaticVectorTypeName<T>::text(), N);
      throw Exception(nullptr, ZQ_STATUS_CAPACITY_EXCEEDED, function, __FILE__, __LINE__,
                      "No room for new element. StaticVector is full.");
    }
    _elements[_count] = value;
    ++_count;
  }

  uint64_t count() const noexcept { return _count; }
  bool empty() const noexcept { return _count == 0; }

  // Unchecked access; the caller keeps index below count(). (zq::TensorSize
  // replaces these with checked forms.)
  T &operator[](size_t index) noexcept { return _elements[index]; }
  const T &operator[](size_t index) const noexcept { return _elements[index]; }

  const T *begin() const noexcept { return _elements; }
  const T *end() const noexcept { return _elements + _count; }

  // Equal counts and equal elements in use; slots beyond the count are ignored.
  bool operator==(const StaticVector &other) const noexcept {
    if (_count != other._count) return false;
    for (uint64_t i = 0; i < _count; ++i) {
      if (!(_elements[i] == other._elements[i])) return false;
    }
    return true;
  }
  bool operator!=(const StaticVector &other) const noexcept { return !(*this == other); }

 private:
  void assignFrom(const StaticVector &other) noexcept {
    _count = other._count;
    for (size_t i = 0; i < N; ++i) _elements[i] = i < _count ? other._elements[i] : T{};
  }

  uint64_t _count;
  T _elements[N];
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_STATIC_VECTOR_H_
