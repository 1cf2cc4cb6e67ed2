// zq::Buffer: one allocation made through a device context's allocator, the
// number of its bytes in use, and growth on request. Buffers are not copied;
// tensors share one through boost::shared_ptr. Not safe for concurrent
// modification.
#ifndef ZQ_CORE_ZQ_BUFFER_H_
#define ZQ_CORE_ZQ_BUFFER_H_

#include <cstdint>

#include "zq_core/zq_device.h"

namespace zq {

class Buffer {
 public:
  // The default context, no memory, size 0.
  Buffer();

  // Allocates size bytes through context.allocator; the buffer keeps a copy
  // of the context (and a share of its allocator). Size 0 allocates nothing.
  // A context without an allocator throws ZQ_STATUS_NULL; allocation
  // failures propagate (ZQ_STATUS_OUT_OF_MEMORY from the CPU allocator).
  Buffer(const DeviceContext &context, uint64_t size);

  // Wraps size bytes of caller-owned memory at p_memory, which must outlive
  // the buffer. The buffer never frees that memory and refuses to grow. A
  // context without an allocator throws ZQ_STATUS_NULL.
  Buffer(const DeviceContext &context, void *p_memory, uint64_t size);

  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  // Frees the allocation (never a user-provided one).
  ~Buffer();

  // Makes size bytes available. Within the capacity only the size in use
  // changes: the allocation never shrinks. Beyond it, a user-provided buffer
  // throws ZQ_STATUS_INVALID_OPERATION; otherwise a new block is allocated,
  // the bytes in use are copied into it when keep_data is set, and the old
  // block is freed. Bytes beyond the copied ones are uninitialised. On any
  // failure the buffer is unchanged.
  void resize(uint64_t size, bool keep_data);

  // Sets the bytes in use to zero.
  void setZero();

  // CPU address of the allocation; null when the buffer has no memory.
  void *cpuPtr() const noexcept { return _block.cpuPtr; }
  const MemoryBlock &block() const noexcept { return _block; }
  // Bytes in use, at most capacity().
  uint64_t size() const noexcept { return _size; }
  // Bytes allocated.
  uint64_t capacity() const noexcept { return _block.size; }
  const DeviceContext &context() const noexcept { return _context; }
  // True when the memory belongs to the caller (never for buffers this
  // library creates).
  bool userProvided() const noexcept { return _userProvided; }

 private:
  DeviceContext _context;
  MemoryBlock _block;
  uint64_t _size;
  bool _userProvided;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_BUFFER_H_
