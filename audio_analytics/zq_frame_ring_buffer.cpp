/*
 * Keeps a fixed ring of whole frames: push copies each frame into the slot at m_writeIndex and
 * raises m_full on the first wrap, and readAll unrolls the slots oldest first, then clears index
 * and flag so the next window needs capacity fresh pushes.
 */
#include "zq_frame_ring_buffer.h"

#include <cstring>
#include <stdexcept>

namespace zq {

int FrameRingBuffer::init(uint32_t frame_size, uint32_t capacity) {
  if (frame_size == 0 || capacity == 0) {
    throw std::invalid_argument("FrameRingBuffer needs at least one slot of one sample");
  }
  // The slots are built in a local and moved in only after every one is allocated, so a
  // std::bad_alloc part way leaves the ring as it was.
  auto slots = std::make_unique<std::unique_ptr<int16_t[]>[]>(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    slots[i].reset(new int16_t[frame_size]);
  }
  m_slots = std::move(slots);
  m_frameSize = frame_size;
  m_capacity = capacity;
  m_writeIndex = 0;
  m_full = 0;
  return 1;
}

int FrameRingBuffer::push(const int16_t *p_frame) {
  std::memcpy(m_slots[m_writeIndex].get(), p_frame, sizeof(int16_t) * m_frameSize);
  if (++m_writeIndex == m_capacity) {
    m_writeIndex = 0;
    m_full = 1;
  }
  return 1;
}

int FrameRingBuffer::readAll(int16_t *p_dst) {
  if (m_full == 0) {
    return 0;
  }
  // While full, the slot at m_writeIndex holds the oldest frame.
  uint32_t slot = m_writeIndex;
  for (uint32_t i = 0; i < m_capacity; ++i) {
    std::memcpy(p_dst + static_cast<size_t>(i) * m_frameSize, m_slots[slot].get(),
                sizeof(int16_t) * m_frameSize);
    slot = (slot + 1 == m_capacity) ? 0 : slot + 1;
  }
  m_writeIndex = 0;
  m_full = 0;
  return 1;
}

}  // namespace zq
