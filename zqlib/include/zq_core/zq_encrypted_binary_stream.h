// zq::EncryptedStream: a stream wrapper that scrambles every byte passing
// through it with the keystream of a 32-bit linear congruential generator.
// The same operation unscrambles on read and scrambles on write; the key byte
// of a byte depends only on its position since attach, never on how reads or
// writes are split.
#ifndef ZQ_CORE_ZQ_ENCRYPTED_BINARY_STREAM_H_
#define ZQ_CORE_ZQ_ENCRYPTED_BINARY_STREAM_H_

#include <cstdint>
#include <memory>

#include "zq_core/zq_binary_stream.h"

namespace zq {

class EncryptedStream : public IBinaryStream {
 public:
  // Bytes pass through the wrapper in blocks of at most this size.
  static constexpr uint64_t kWorkBlockSize = 1024;

  // Not attached, keystream state 0. Allocates the work block once.
  EncryptedStream();
  EncryptedStream(const EncryptedStream &) = delete;
  EncryptedStream &operator=(const EncryptedStream &) = delete;

  // Wraps p_stream (not owned; it must outlive this wrapper, whose destructor
  // closes it) and seeds the keystream. A wrapper is attached once in its
  // life: a second attach throws ZQ_STATUS_ALREADY.
  void attach(IBinaryStream *p_stream, uint32_t seed);

  // Scrambles size bytes from p_src into p_dst (which may be the same
  // buffer), advancing the keystream by one step per byte.
  void encode(const void *p_src, uint64_t size, void *p_dst);

  // Forwarded to the attached stream.
  int mode() override;
  // Reads from the attached stream (which must be an input stream) and
  // unscrambles; only delivered bytes advance the keystream.
  uint64_t read(void *p_data, uint64_t size) override;
  // Scrambles and writes to the attached stream (which must be an output
  // stream).
  void write(const void *p_data, uint64_t size) override;
  // Closes the attached stream but stays attached to it.
  void close() override;
  bool eof() override;
  bool peek() override;

  // Closes the attached stream, if any; never destroys it.
  ~EncryptedStream() override;

 private:
  struct WorkBlock {
    uint32_t state;
    uint8_t buffer[kWorkBlockSize];
  };

  IBinaryStream *_attached(const char *p_function) const;

  std::unique_ptr<WorkBlock> _p_work;
  IBinaryStream *_p_stream;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_ENCRYPTED_BINARY_STREAM_H_
