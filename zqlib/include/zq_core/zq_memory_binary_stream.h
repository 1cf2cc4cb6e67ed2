// zq::MemoryStream: an input stream over a block of memory that the stream
// owns. The party that creates it fills the block through data() before
// handing the stream out; readers then consume it in order.
#ifndef ZQ_CORE_ZQ_MEMORY_BINARY_STREAM_H_
#define ZQ_CORE_ZQ_MEMORY_BINARY_STREAM_H_

#include <cstdint>

#include "zq_core/zq_binary_stream.h"
#include "zq_core/zq_buffer.h"

namespace zq {

class MemoryStream : public IBinaryStream {
 public:
  // mode must be STREAM_MODE_INPUT (else ZQ_STATUS_INVALID_ARGUMENT).
  // Allocates size bytes on the default allocator; their content is
  // undefined until the owner fills them through data(). Size 0 gives an
  // empty stream. Allocation failures propagate (ZQ_STATUS_OUT_OF_MEMORY).
  MemoryStream(int mode, uint64_t size);
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;
  ~MemoryStream() override = default;

  int mode() override { return _mode; }
  // Copies the smaller of size and the bytes left; advances the position.
  uint64_t read(void *p_data, uint64_t size) override;
  // Always throws ZQ_STATUS_INVALID_OPERATION: the stream is read-only.
  void write(const void *p_data, uint64_t size) override;
  // Does nothing; the data stays readable.
  void close() override {}
  // True once every byte has been read.
  bool eof() override { return _position >= _buffer.size(); }
  // True when no byte is left to read (the same answer as eof).
  bool peek() override { return _position >= _buffer.size(); }

  // The first byte of the stream's memory, for the party that fills it;
  // null for an empty stream. Valid for the stream's lifetime.
  uint8_t *data() const noexcept { return static_cast<uint8_t *>(_buffer.cpuPtr()); }
  // The stream's size in bytes; fixed at construction.
  uint64_t size() const noexcept { return _buffer.size(); }

 private:
  uint64_t _position;
  Buffer _buffer;
  int _mode;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_MEMORY_BINARY_STREAM_H_
