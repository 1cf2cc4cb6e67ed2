/*
 * Wraps another IBinaryStream and XORs each byte passing through with a keystream from a 32-bit
 * linear congruential generator, seeded by attach. Writes encode caller data chunk by chunk into a
 * fixed work buffer and forward it; reads fill that buffer from the inner stream and decode into
 * caller memory. encode carries the generator state across calls, so the keystream position equals
 * the bytes processed since attach. Data written with a seed is recovered by reading the same
 * bytes in the same order after attaching with that seed. attach must come first; mode, close, eof
 * and peek forward to the attached stream, and the destructor closes it.
 */
#include "zq_core/zq_encrypted_binary_stream.h"

#include <algorithm>

#include "zq_core/zq_exception.h"

namespace zq {

namespace {

// kSourcePath is given to every exception together with __LINE__ as its source location.
const char kSourcePath[] = "zqlib/src/zq_core/zq_encrypted_binary_stream";

#define ZQ_STREAM_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

// The generator's step is state = state * kMultiplier + kIncrement, wrapping modulo 2^32 in
// uint32_t.
constexpr uint32_t kMultiplier = 1103515245u;
constexpr uint32_t kIncrement = 12345u;

}  // namespace

// The work block is allocated up front; a null _p_stream means not yet attached.
EncryptedStream::EncryptedStream() : _p_work(new WorkBlock()), _p_stream(nullptr) {}

EncryptedStream::~EncryptedStream() {
  if (_p_stream != nullptr) {
    try {
      _p_stream->close();
    } catch (...) {
      // A destructor must not throw; the attached stream reports its own
      // failures to those who close it explicitly.
    }
  }
}

// Every public operation goes through this guard, so the UNINITIALIZED error names the caller's
// function, not this helper.
IBinaryStream *EncryptedStream::_attached(const char *p_function) const {
  if (_p_stream == nullptr) {
    ZQ_STREAM_THROW(p_function, ZQ_STATUS_UNINITIALIZED,
                    "EncryptedStream is not attached to any stream.");
  }
  return _p_stream;
}

// A stream can be attached once; a second attach throws ALREADY even for the same stream.
// Attaching to itself would make read and write call themselves. The seed becomes the generator
// state.
void EncryptedStream::attach(IBinaryStream *p_stream, uint32_t seed) {
  static const char kFunction[] = "zq::EncryptedStream::attach";
  if (_p_stream != nullptr) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_ALREADY, "EncryptedStream has already attached.");
  }
  if (p_stream == nullptr) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_stream.");
  }
  if (p_stream == this) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_ARGUMENT, "Can't attach to self.");
  }
  _p_stream = p_stream;
  _p_work->state = seed;
}

// Each byte advances the state once and is XORed with the state's top 8 bits, then the final state
// is stored for the next call. Since each byte is read before being written at the same index,
// p_src and p_dst may be the same buffer.
void EncryptedStream::encode(const void *p_src, uint64_t size, void *p_dst) {
  static const char kFunction[] = "zq::EncryptedStream::encode";
  _attached(kFunction);
  if (p_src == nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_src");
  if (p_dst == nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_dst");
  const uint8_t *p_in = static_cast<const uint8_t *>(p_src);
  uint8_t *p_out = static_cast<uint8_t *>(p_dst);
  uint32_t state = _p_work->state;
  for (uint64_t i = 0; i < size; ++i) {
    state = state * kMultiplier + kIncrement;
    p_out[i] = static_cast<uint8_t>(p_in[i] ^ static_cast<uint8_t>(state >> 24));
  }
  _p_work->state = state;
}

int EncryptedStream::mode() { return _attached("zq::EncryptedStream::mode")->mode(); }

uint64_t EncryptedStream::read(void *p_data, uint64_t size) {
  static const char kFunction[] = "zq::EncryptedStream::read";
  IBinaryStream *p_stream = _attached(kFunction);
  if (p_stream->mode() != STREAM_MODE_INPUT) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION,
                    "Attached stream is oppened for non reading.");
  }
  if (p_data == nullptr) {
    // A null buffer is tolerated only for a zero-byte read, which returns 0.
    if (size == 0) return 0;
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_data.");
  }
  uint8_t *p_out = static_cast<uint8_t *>(p_data);
  uint64_t total = 0;
  while (size >= kWorkBlockSize) {
    // A stream that claims more than it was asked for cannot have written
    // more than the work buffer; never let it push encode past p_data.
    const uint64_t got = std::min(p_stream->read(_p_work->buffer, kWorkBlockSize), kWorkBlockSize);
    encode(_p_work->buffer, got, p_out + total);
    total += got;
    size -= got;
    // A short block means the inner stream has no more for now, so the partial total is returned
    // without reading the remainder.
    if (got < kWorkBlockSize) return total;
  }
  // The tail shorter than a block is fetched in one read sized to exactly what remains.
  if (size > 0) {
    const uint64_t got = std::min(p_stream->read(_p_work->buffer, size), size);
    encode(_p_work->buffer, got, p_out + total);
    total += got;
  }
  return total;
}

void EncryptedStream::write(const void *p_data, uint64_t size) {
  static const char kFunction[] = "zq::EncryptedStream::write";
  IBinaryStream *p_stream = _attached(kFunction);
  if (p_stream->mode() != STREAM_MODE_OUTPUT) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION,
                    "Attached stream is oppened for non writing.");
  }
  if (p_data == nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_data.");
  const uint8_t *p_in = static_cast<const uint8_t *>(p_data);
  // Chunks are at most one work block, so the buffer never overflows however large size is.
  while (size > 0) {
    const uint64_t chunk = std::min(size, kWorkBlockSize);
    encode(p_in, chunk, _p_work->buffer);
    p_stream->write(_p_work->buffer, chunk);
    p_in += chunk;
    size -= chunk;
  }
}

void EncryptedStream::close() { _attached("zq::EncryptedStream::close")->close(); }

bool EncryptedStream::eof() { return _attached("zq::EncryptedStream::eof")->eof(); }

bool EncryptedStream::peek() { return _attached("zq::EncryptedStream::peek")->peek(); }

}  // namespace zq
