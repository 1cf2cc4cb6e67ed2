// Test helpers for the core library: capturing a thrown zq::Exception and an
// instrumented CPU allocator that counts calls and fails on request.
#ifndef ZQ_CORE_ZQ_CORE_TEST_UTIL_H_
#define ZQ_CORE_ZQ_CORE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "zq_core/zq_base_allocator.h"
#include "zq_core/zq_exception.h"

namespace zq {
namespace test {

// Runs f and returns the zq::Exception it throws; records a test failure
// (and returns a code -1 placeholder) when it throws nothing.
template <typename F>
Exception captureException(F &&f) {
  try {
    std::forward<F>(f)();
  } catch (const Exception &e) {
    return e;
  }
  ADD_FAILURE() << "expected a zq::Exception";
  return Exception(nullptr, -1, nullptr, nullptr, 0, "no exception thrown");
}

// The function name in the first line of a description
// ("... in function <name>, file ...").
inline std::string functionOf(const Exception &e) {
  const std::string text = e.description();
  const std::string marker = " in function ";
  const size_t start = text.find(marker);
  if (start == std::string::npos) return std::string();
  const size_t from = start + marker.size();
  const size_t end = text.find(", ", from);
  return text.substr(from, end - from);
}

// A BaseAllocator that counts its calls. With failAllocations set, alloc_
// throws what BaseAllocator throws when zq_memory returns null; with
// returnNull set, alloc_ returns null without throwing; with roundTo set, it
// raises the size to a multiple of it; with withoutDevicePtr set, it leaves
// the device address unset.
class CountingAllocator : public BaseAllocator {
 public:
  int allocCalls = 0;
  int deallocCalls = 0;
  int copyCalls = 0;
  int setZeroCalls = 0;
  uint64_t lastAllocSize = 0;
  uint64_t lastCopySize = 0;
  uint64_t lastSetZeroSize = 0;
  bool failAllocations = false;
  bool returnNull = false;
  bool withoutDevicePtr = false;
  uint64_t roundTo = 0;

  void copy(const MemoryBlock &p_dst, const MemoryBlock &p_src, uint64_t size,
            MemcpyKind kind) override {
    ++copyCalls;
    lastCopySize = size;
    BaseAllocator::copy(p_dst, p_src, size, kind);
  }

  void setZero(const MemoryBlock &p_dst, uint64_t size) override {
    ++setZeroCalls;
    lastSetZeroSize = size;
    BaseAllocator::setZero(p_dst, size);
  }

  // Gives tests access to the protected hooks.
  void *callAlloc(uint64_t &size, void *&devicePtr) { return alloc_(size, devicePtr); }
  void callDealloc(void *cpuPtr, void *devicePtr, uint64_t size) {
    dealloc_(cpuPtr, devicePtr, size);
  }

 protected:
  void *alloc_(uint64_t &size, void *&devicePtr) override {
    ++allocCalls;
    lastAllocSize = size;
    if (failAllocations) {
      throw Exception(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "zq::BaseAllocator::alloc_", __FILE__,
                      __LINE__, "Failed to allocate %llu bytes",
                      static_cast<unsigned long long>(size));
    }
    if (returnNull) return nullptr;
    if (roundTo != 0) size = (size + roundTo - 1) / roundTo * roundTo;
    void *p_memory = BaseAllocator::alloc_(size, devicePtr);
    if (withoutDevicePtr) devicePtr = nullptr;
    return p_memory;
  }

  void dealloc_(void *cpuPtr, void *devicePtr, uint64_t size) override {
    ++deallocCalls;
    BaseAllocator::dealloc_(cpuPtr, devicePtr, size);
  }
};

}  // namespace test
}  // namespace zq

#endif  // ZQ_CORE_ZQ_CORE_TEST_UTIL_H_
