/*
 * A host-memory allocator in which each block's CPU and device addresses are the same pointer from
 * zqMemoryAlloc, released again through zqMemoryFree. alloc_ and dealloc_ are the hooks behind the
 * allocator's alloc and dealloc. alloc_ throws out-of-memory on failure, and dealloc_ refuses any
 * pair of addresses that are not one non-null pointer. copy and copy2d accept only host-to-host or
 * device-to-device kinds and move bytes with memmove. Argument checks go through ZQ_ASSERT_IN with
 * the public method's name, so failures are reported under copy, copy2d or setZero.
 */
#include "zq_core/zq_base_allocator.h"

#include <cstdint>
#include <cstring>

#include "zq_core/zq_exception.h"
#include "zq_memory.h"

namespace zq {

namespace {

// This is the value reported by alignment(); the blocks get their alignment from zqMemoryAlloc,
// not from this file.
constexpr size_t kAlignment = 64;

// Block emptiness is asserted before the copy kind. When both are wrong, the empty-block message
// is the one reported.
void checkCopyArguments(const char *p_function, const MemoryBlock &p_dst,
                        const MemoryBlock &p_src, MemcpyKind kind) {
  ZQ_ASSERT_IN(p_function, !p_dst.empty() && !p_src.empty());
  ZQ_ASSERT_IN(p_function, kind == zq::MemcpyHostToHost || kind == zq::MemcpyDeviceToDevice);
}

}  // namespace

size_t BaseAllocator::alignment() const { return kAlignment; }

void BaseAllocator::copy(const MemoryBlock &p_dst, const MemoryBlock &p_src, uint64_t size,
                         MemcpyKind kind) {
  checkCopyArguments("zq::BaseAllocator::copy", p_dst, p_src, kind);
  // The size-zero return comes after the checks, so empty blocks or a bad kind still throw for a
  // zero-byte copy.
  if (size == 0) return;
  // memmove rather than memcpy, so overlapping source and destination ranges are copied correctly.
  std::memmove(p_dst.cpuPtr, p_src.cpuPtr, static_cast<size_t>(size));
}

void BaseAllocator::copy2d(const MemoryBlock &p_dst, uint64_t dst_pitch, const MemoryBlock &p_src,
                           uint64_t src_pitch, uint64_t width, uint64_t height,
                           MemcpyKind kind) {
  checkCopyArguments("zq::BaseAllocator::copy2d", p_dst, p_src, kind);
  // With equal pitches the rows are contiguous at the same stride, so pitch * height bytes move at
  // once, padding included, and width is ignored. For example, pitch 64, width 48 and height 3
  // moves 192 bytes.
  if (dst_pitch == src_pitch) {
    const uint64_t total = src_pitch * height;
    if (total != 0) std::memmove(p_dst.cpuPtr, p_src.cpuPtr, static_cast<size_t>(total));
    return;
  }
  // The row-by-row path moves width bytes per row. Row r starts at r * pitch on each side, so
  // destination padding is left untouched.
  if (width == 0) return;
  unsigned char *p_to = static_cast<unsigned char *>(p_dst.cpuPtr);
  const unsigned char *p_from = static_cast<const unsigned char *>(p_src.cpuPtr);
  for (uint64_t row = 0; row < height; ++row) {
    std::memmove(p_to + row * dst_pitch, p_from + row * src_pitch, static_cast<size_t>(width));
  }
}

void BaseAllocator::setZero(const MemoryBlock &p_dst, uint64_t size) {
  ZQ_ASSERT_IN("zq::BaseAllocator::setZero", !p_dst.empty());
  if (size == 0) return;
  std::memset(p_dst.cpuPtr, 0, static_cast<size_t>(size));
}

MemoryUsage BaseAllocator::usageInfo() {
  zqMemoryUsageInfo info;
  // Zeroing first means any field zqMemoryGetUsageInfo does not set reads as 0. Only the two
  // reserved counters are passed on.
  std::memset(&info, 0, sizeof info);
  zqMemoryGetUsageInfo(&info);
  MemoryUsage usage;
  usage.reserved2 = info.reserved2;
  usage.reserved1 = info.reserved1;
  return usage;
}

void *BaseAllocator::alloc_(uint64_t &size, void *&devicePtr) {
  void *p_memory = nullptr;
  // A request that size_t cannot express is a failed allocation, not a
  // truncated one.
  if (size <= static_cast<uint64_t>(SIZE_MAX)) p_memory = zqMemoryAlloc(static_cast<size_t>(size));
  if (p_memory == nullptr) {
    throw Exception(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "zq::BaseAllocator::alloc_", __FILE__,
                    __LINE__, "Failed to allocate %llu bytes",
                    static_cast<unsigned long long>(size));
  }
  // Setting the device address to the CPU pointer is what lets dealloc_ accept the block later.
  devicePtr = p_memory;
  return p_memory;
}

void BaseAllocator::dealloc_(void *cpuPtr, void *devicePtr, uint64_t /*size*/) {
  // A null CPU pointer or differing addresses throw before anything is freed. The size argument
  // plays no part in the release.
  if (cpuPtr == nullptr || cpuPtr != devicePtr) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, "zq::BaseAllocator::dealloc_", __FILE__,
                    __LINE__, "Different CPU and device pointers");
  }
  zqMemoryFree(cpuPtr);
}

}  // namespace zq
