/*
 * Buffer holds a block of device memory taken from, or handed to, the allocator of its
 * DeviceContext, which also copies, zeroes and frees it. The size in use (_size) is kept apart
 * from the block's capacity (_block.size). Shrinking, or regrowing within capacity, only moves
 * _size. Growth past capacity allocates a fresh block, optionally copies the bytes in use, frees
 * the old block and only then switches over. Memory passed in by the caller is wrapped but is
 * never grown and never freed.
 */
#include "zq_core/zq_buffer.h"

#include "zq_core/zq_exception.h"

namespace zq {

Buffer::Buffer() : _context(), _block(), _size(0), _userProvided(false) {}

Buffer::Buffer(const DeviceContext &context, uint64_t size)
    : _context(context), _block(), _size(0), _userProvided(false) {
  if (!_context.allocator) {
    throw Exception(nullptr, ZQ_STATUS_NULL, "zq::Buffer::Buffer", __FILE__, __LINE__,
                    "Device context has no allocator");
  }
  _block = _context.allocator->alloc(size);
  // An empty block leaves _size at 0, so a failed allocation gives an empty buffer instead of an
  // exception.
  if (!_block.empty()) _size = size;
}

Buffer::Buffer(const DeviceContext &context, void *p_memory, uint64_t size)
    : _context(context), _block(), _size(0), _userProvided(true) {
  if (!_context.allocator) {
    throw Exception(nullptr, ZQ_STATUS_NULL, "zq::Buffer::Buffer", __FILE__, __LINE__,
                    "Device context has no allocator");
  }
  // A null pointer still marks the buffer user provided, so any later growth past zero throws.
  if (p_memory != nullptr) {
    _block.cpuPtr = p_memory;
    _block.devicePtr = p_memory;
    _block.size = size;
    _size = size;
  }
}

Buffer::~Buffer() {
  if (!_userProvided && _context.allocator) {
    // A destructor cannot report; a block the allocator refuses to take back
    // is abandoned rather than ending the process.
    try {
      _context.allocator->dealloc(_block);
    } catch (...) {
    }
  }
  _block = MemoryBlock();
  _size = 0;
}

void Buffer::resize(uint64_t size, bool keep_data) {
  // For example, with capacity 100, resize(50) followed by resize(100) keeps the same block and
  // makes no allocator call.
  if (_block.size >= size) {
    _size = size;
    return;
  }
  // This is checked after the capacity test, so user-provided memory can still shrink.
  if (_userProvided) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_OPERATION, "zq::Buffer::resize", __FILE__, __LINE__,
                    "Can't increase user provided buffer");
  }
  IDeviceAllocator &allocator = *_context.allocator;
  MemoryBlock fresh = allocator.alloc(size);
  if (fresh.empty()) {
    // An allocator that reports failure by returning null must not leave a
    // buffer whose size in use exceeds its memory.
    throw Exception(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "zq::Buffer::resize", __FILE__, __LINE__,
                    "Failed to allocate %llu bytes", static_cast<unsigned long long>(size));
  }
  try {
    // Only the _size bytes in use are copied, not the old capacity: shrinking from 100 to 30 and
    // then growing copies 30 bytes.
    if (keep_data && !_block.empty() && _size != 0) {
      const MemcpyKind kind =
          _context.deviceType == DEVICE_CPU ? MemcpyHostToHost : MemcpyDeviceToDevice;
      allocator.copy(fresh, _block, _size, kind);
    }
    // The old block is freed only after the copy has succeeded.
    allocator.dealloc(_block);
  } catch (...) {
    try {
      allocator.dealloc(fresh);
    } catch (...) {
    }
    throw;
  }
  _block = fresh;
  _size = size;
}

void Buffer::setZero() {
  // Only the bytes in use are cleared, and an empty buffer never reaches the allocator.
  if (_size != 0) _context.allocator->setZero(_block, _size);
}

}  // namespace zq
