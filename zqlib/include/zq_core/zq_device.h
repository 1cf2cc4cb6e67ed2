// Devices and their memory: which device a piece of memory belongs to
// (DeviceContext), how an allocation is described (MemoryBlock), and the
// allocator interface every buffer allocates through (IDeviceAllocator).
#ifndef ZQ_CORE_ZQ_DEVICE_H_
#define ZQ_CORE_ZQ_DEVICE_H_

#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace zq {

enum DeviceType : int32_t {
  DEVICE_DEFAULT = -1,
  DEVICE_CPU = 0,
  DEVICE_GPU = 1,
  DEVICE_DSP = 2,
};

// Direction of a copy. The values 1 and 2 exist in the numbering but no
// allocator of this library accepts them.
enum MemcpyKind : int32_t {
  MemcpyHostToHost = 0,
  MemcpyDeviceToDevice = 3,
};

// One allocation as the CPU and the device see it. For CPU memory both
// addresses are equal. An empty block has a null cpuPtr.
struct MemoryBlock {
  void *cpuPtr = nullptr;
  void *devicePtr = nullptr;
  uint64_t size = 0;  // bytes allocated

  bool empty() const noexcept { return cpuPtr == nullptr; }
};

// Two usage counters reported by an allocator.
struct MemoryUsage {
  uint64_t reserved2 = 0;
  uint64_t reserved1 = 0;
};

class IDeviceAllocator;

// The process-wide CPU allocator (a zq::BaseAllocator), created on the first
// call in a thread-safe way and kept alive until process exit and for as
// long as any context holds it. Never null.
boost::shared_ptr<IDeviceAllocator> defaultAllocator();

// A device and the allocator for its memory. Copies share the allocator.
struct DeviceContext {
  // The default context: DEVICE_CPU, index 0, defaultAllocator().
  DeviceContext();
  // p_allocator should not be null: buffers refuse a context without one.
  DeviceContext(DeviceType device_type, int32_t device_index,
                boost::shared_ptr<IDeviceAllocator> p_allocator) noexcept;

  // Same device type and index; the allocator is not compared.
  bool operator==(const DeviceContext &other) const noexcept {
    return deviceType == other.deviceType && deviceIndex == other.deviceIndex;
  }
  bool operator!=(const DeviceContext &other) const noexcept { return !(*this == other); }

  DeviceType deviceType;
  int32_t deviceIndex;
  boost::shared_ptr<IDeviceAllocator> allocator;
};

// Same as DeviceContext().
DeviceContext defaultContext();

// Allocates and moves device memory. Implementations define the eight
// virtual operations; callers allocate through alloc and dealloc, which
// normalise the blocks. Blocks passed to copy, copy2d and setZero must be
// non-empty; sizes, pitches and widths are the caller's responsibility.
class IDeviceAllocator {
 public:
  // Alignment in bytes of every address alloc returns.
  virtual size_t alignment() const = 0;
  // Copies size bytes from p_src to p_dst.
  virtual void copy(const MemoryBlock &p_dst, const MemoryBlock &p_src, uint64_t size,
                    MemcpyKind kind) = 0;
  // Copies height rows of width bytes; rows start every src_pitch bytes in
  // p_src and every dst_pitch bytes in p_dst.
  virtual void copy2d(const MemoryBlock &p_dst, uint64_t dst_pitch, const MemoryBlock &p_src,
                      uint64_t src_pitch, uint64_t width, uint64_t height, MemcpyKind kind) = 0;
  // Sets size bytes at the start of p_dst to zero.
  virtual void setZero(const MemoryBlock &p_dst, uint64_t size) = 0;
  virtual MemoryUsage usageInfo() = 0;
  virtual ~IDeviceAllocator() = 0;

  // Allocates size bytes through alloc_. Size 0 gives an empty block without
  // calling alloc_. The block's size is the size alloc_ settled on; its devicePtr is the CPU address when alloc_ stored
  // none. An alloc_ that returns null gives an empty block; failures it
  // throws propagate. The caller owns the block and returns it to dealloc.
  MemoryBlock alloc(uint64_t size);

  // Releases a block from alloc through dealloc_ and clears it. A block
  // without both addresses is left alone. Failures of dealloc_ propagate and
  // leave the block as it was.
  void dealloc(MemoryBlock &block);

 protected:
  // Allocates at least size bytes (and may raise size); stores the device
  // address in devicePtr and returns the CPU address, or null / throws on
  // failure.
  virtual void *alloc_(uint64_t &size, void *&devicePtr) = 0;
  // Releases what alloc_ returned.
  virtual void dealloc_(void *cpuPtr, void *devicePtr, uint64_t size) = 0;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_DEVICE_H_
