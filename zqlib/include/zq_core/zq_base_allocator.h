// zq::BaseAllocator: the CPU allocator. It takes 64-byte aligned memory from
// the zq_memory library and has no state of its own, so one instance may
// serve several threads.
#ifndef ZQ_CORE_ZQ_BASE_ALLOCATOR_H_
#define ZQ_CORE_ZQ_BASE_ALLOCATOR_H_

#include "zq_core/zq_device.h"

namespace zq {

class BaseAllocator : public IDeviceAllocator {
 public:
  BaseAllocator() noexcept = default;
  ~BaseAllocator() override = default;

  // 64.
  size_t alignment() const override;
  // Both blocks non-empty and kind MemcpyHostToHost or MemcpyDeviceToDevice,
  // else ZQ_STATUS_ASSERTION. Copies size bytes between the CPU addresses.
  void copy(const MemoryBlock &p_dst, const MemoryBlock &p_src, uint64_t size,
            MemcpyKind kind) override;
  // Same checks as copy. Equal pitches copy src_pitch * height bytes in one
  // piece, gaps included; otherwise height rows of width bytes.
  void copy2d(const MemoryBlock &p_dst, uint64_t dst_pitch, const MemoryBlock &p_src,
              uint64_t src_pitch, uint64_t width, uint64_t height, MemcpyKind kind) override;
  // p_dst non-empty, else ZQ_STATUS_ASSERTION.
  void setZero(const MemoryBlock &p_dst, uint64_t size) override;
  // zq_memory's reserved2 and reserved1 counters.
  MemoryUsage usageInfo() override;

 protected:
  // zqMemoryAlloc(size); size stays as requested. A null result throws
  // ZQ_STATUS_OUT_OF_MEMORY "Failed to allocate <size> bytes".
  void *alloc_(uint64_t &size, void *&devicePtr) override;
  // Frees through zqMemoryFree. A null cpuPtr or one that differs from
  // devicePtr throws ZQ_STATUS_INVALID_ARGUMENT and frees nothing.
  void dealloc_(void *cpuPtr, void *devicePtr, uint64_t size) override;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_BASE_ALLOCATOR_H_
