// zq::IBinaryStream: the one byte-stream abstraction of the core library. A
// stream is either read or written, never both, and is consumed strictly in
// order: there is no seek, tell or size. Every failure is thrown as a
// zq::Exception; no operation reports failure through its result.
#ifndef ZQ_CORE_ZQ_BINARY_STREAM_H_
#define ZQ_CORE_ZQ_BINARY_STREAM_H_

#include <cstdint>

namespace zq {

// Stream modes. A closed FileStream has mode 0, which mode() never returns.
enum StreamMode : int {
  STREAM_MODE_INPUT = 1,   // the stream can be read
  STREAM_MODE_OUTPUT = 2,  // the stream can be written
};

class IBinaryStream {
 public:
  // STREAM_MODE_INPUT or STREAM_MODE_OUTPUT. Throws when the stream is not
  // ready (for example a FileStream that is not open).
  virtual int mode() = 0;

  // Copies up to size bytes to p_data and returns how many arrived. A short
  // count means the end of the data was reached; any other failure throws.
  // p_data may be null only when size is 0.
  virtual uint64_t read(void *p_data, uint64_t size) = 0;

  // Writes all size bytes from p_data or throws. p_data must not be null.
  virtual void write(const void *p_data, uint64_t size) = 0;

  // Ends the use of the underlying resource. Closing twice is harmless.
  virtual void close() = 0;

  // True once the end of the data has been reached by a read.
  virtual bool eof() = 0;

  // True when a further read would find no data; consumes nothing.
  virtual bool peek() = 0;

  virtual ~IBinaryStream() = default;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_BINARY_STREAM_H_
