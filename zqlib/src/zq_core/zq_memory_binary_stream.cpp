/*
 * An input-only byte stream over an in-memory buffer. The constructor sizes the buffer and refuses
 * every mode but STREAM_MODE_INPUT. read copies bytes from a cursor that only moves forward, and
 * write always throws.
 */
#include "zq_core/zq_memory_binary_stream.h"

#include <algorithm>
#include <cstring>

#include "zq_core/zq_exception.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_memory_binary_stream";

#define ZQ_STREAM_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

}  // namespace

MemoryStream::MemoryStream(int mode, uint64_t size) : _position(0), _buffer(), _mode(mode) {
  if (mode != STREAM_MODE_INPUT) {
    ZQ_STREAM_THROW("zq::MemoryStream::MemoryStream", ZQ_STATUS_INVALID_ARGUMENT,
                    "Parameter 'mode' should be STREAM_MODE_INPUT");
  }
  _buffer.resize(size, false);
}

uint64_t MemoryStream::read(void *p_data, uint64_t size) {
  static const char kFunction[] = "zq::MemoryStream::read";
  if (_mode != STREAM_MODE_INPUT) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION,
                    "MemoryStream is oppened for non reading.");
  }
  if (p_data == nullptr && size != 0) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_data.");
  }
  // This is the count of bytes left after the cursor, clamped to zero if the cursor is past the
  // end. For example, a buffer of 10 with position 7 and a request of 8 gives count 3 and leaves
  // position at 10, after which reads return 0.
  const uint64_t left = _position < _buffer.size() ? _buffer.size() - _position : 0;
  const uint64_t count = std::min(size, left);
  if (count != 0) std::memcpy(p_data, data() + _position, count);
  _position += count;
  return count;
}

void MemoryStream::write(const void *, uint64_t) {
  ZQ_STREAM_THROW("zq::MemoryStream::write", ZQ_STATUS_INVALID_OPERATION,
                  "MemoryStream is oppened for non writting.");
}

}  // namespace zq
