/*
 * Hands out one shared CPU allocator for the whole process and builds device contexts around it.
 * IDeviceAllocator wraps an implementation's alloc_ and dealloc_ hooks and turns them into
 * MemoryBlock values that carry both addresses and the size.
 */
#include "zq_core/zq_device.h"

#include <boost/make_shared.hpp>

#include "zq_core/zq_base_allocator.h"

namespace zq {

boost::shared_ptr<IDeviceAllocator> defaultAllocator() {
  // A function-local static gives thread-safe one-time creation; copies
  // held by contexts keep the allocator alive past this static's own
  // destruction at exit.
  static const boost::shared_ptr<IDeviceAllocator> kAllocator =
      boost::make_shared<BaseAllocator>();
  return kAllocator;
}

DeviceContext::DeviceContext()
    : deviceType(DEVICE_CPU), deviceIndex(0), allocator(defaultAllocator()) {}

DeviceContext::DeviceContext(DeviceType device_type, int32_t device_index,
                             boost::shared_ptr<IDeviceAllocator> p_allocator) noexcept
    : deviceType(device_type), deviceIndex(device_index), allocator(std::move(p_allocator)) {}

DeviceContext defaultContext() { return DeviceContext(); }

IDeviceAllocator::~IDeviceAllocator() = default;

MemoryBlock IDeviceAllocator::alloc(uint64_t size) {
  MemoryBlock block;
  // A request for zero bytes returns an empty block without calling the hook.
  if (size == 0) return block;
  void *p_device = nullptr;
  // size is passed by reference, so a hook that rounds it up has the larger figure recorded in
  // block.size. For example, rounding to 64 turns 100 into 128.
  void *p_cpu = alloc_(size, p_device);
  if (p_cpu != nullptr) {
    block.cpuPtr = p_cpu;
    // When the hook leaves the device address null, the CPU address is used in its place. As a
    // result, a filled block has both addresses set.
    block.devicePtr = p_device != nullptr ? p_device : p_cpu;
    block.size = size;
  }
  return block;
}

void IDeviceAllocator::dealloc(MemoryBlock &block) {
  // Empty or half-set blocks are ignored. The block is reset afterwards, so releasing it a second
  // time does nothing.
  if (block.cpuPtr == nullptr || block.devicePtr == nullptr) return;
  dealloc_(block.cpuPtr, block.devicePtr, block.size);
  block = MemoryBlock();
}

}  // namespace zq
