// FrameRingBuffer: the most recent frames of 16-bit audio, one whole frame
// per slot, read out oldest first into one contiguous window. Reading
// empties the ring, so consecutive windows never share a frame.
#ifndef ZQ_AUDIO_FRAME_RING_BUFFER_H_
#define ZQ_AUDIO_FRAME_RING_BUFFER_H_

#include <cstdint>
#include <memory>

namespace zq {

class FrameRingBuffer {
 public:
  FrameRingBuffer() = default;
  FrameRingBuffer(const FrameRingBuffer &) = delete;
  FrameRingBuffer &operator=(const FrameRingBuffer &) = delete;

  // Allocates `capacity` slots of `frame_size` samples and empties the ring;
  // returns 1. Both counts must be at least 1 (std::invalid_argument
  // otherwise); an allocation failure throws std::bad_alloc. Called once,
  // before any other operation.
  int init(uint32_t frame_size, uint32_t capacity);

  // Copies frame_size samples from p_frame into the next slot, overwriting
  // the oldest frame once the ring is full; returns 1. Never allocates.
  int push(const int16_t *p_frame);

  // When the ring is full, copies all frames oldest first to p_dst (room for
  // capacity * frame_size samples), empties the ring and returns 1.
  // Otherwise returns 0 and leaves p_dst untouched.
  int readAll(int16_t *p_dst);

  // 1 once every slot holds a frame pushed since the last successful readAll.
  int isFull() const { return static_cast<int>(m_full); }

  uint32_t frameSize() const { return m_frameSize; }
  uint32_t capacity() const { return m_capacity; }
  // Slot that the next push writes to (0 to capacity - 1).
  uint32_t writeIndex() const { return m_writeIndex; }

 private:
  std::unique_ptr<std::unique_ptr<int16_t[]>[]> m_slots;
  uint32_t m_frameSize = 0;
  uint32_t m_capacity = 0;
  uint32_t m_writeIndex = 0;
  uint32_t m_full = 0;
};

}  // namespace zq

#endif  // ZQ_AUDIO_FRAME_RING_BUFFER_H_
