// zq::FileStream: a stream over a C runtime FILE, opened either for reading
// or for writing. Opening for writing creates the file's folder first. Used
// as a local object by the code that reads or writes a file.
#ifndef ZQ_CORE_ZQ_FILE_BINARY_STREAM_H_
#define ZQ_CORE_ZQ_FILE_BINARY_STREAM_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "zq_core/zq_binary_stream.h"

namespace zq {

class FileStream : public IBinaryStream {
 public:
  // A closed stream (mode 0).
  FileStream() noexcept : _p_file(nullptr), _mode(0) {}
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;
  // Closes the file if it is open, ignoring a failed final flush (call
  // close() first to learn about it).
  ~FileStream() override { _closeQuietly(); }

  // Opens path (passed to fopen unchanged) for reading (STREAM_MODE_INPUT,
  // "rb") or writing (STREAM_MODE_OUTPUT, "wb": the folder is created and an
  // existing file truncated). Throws ZQ_STATUS_OPEN_ERROR when already open,
  // for any other mode and when the file cannot be opened; folder creation
  // failures propagate.
  void open(const std::string &path, int mode);

  // Opens path for reading (STREAM_MODE_INPUT) only when it names a regular
  // file, and returns its size through *p_size (not null). The open never
  // blocks: a FIFO without a writer, a device or a folder is refused at once
  // with ZQ_STATUS_OPEN_ERROR, and the type and size are taken from the
  // opened descriptor, so a path swapped between the check and the open
  // cannot slip through. Other failures as for open.
  void openRegularFile(const std::string &path, uint64_t *p_size);

  // The mode given to open; throws ZQ_STATUS_UNINITIALIZED when closed.
  int mode() override;
  // A count short of size means the end of the file was reached; any other
  // short read throws ZQ_STATUS_READ_ERROR.
  uint64_t read(void *p_data, uint64_t size) override;
  // Writes all bytes or throws ZQ_STATUS_WRITE_ERROR.
  void write(const void *p_data, uint64_t size) override;
  // Closes the file if open; the stream is closed (mode 0) afterwards in any
  // case. Throws ZQ_STATUS_WRITE_ERROR when the final flush of a file opened
  // for writing fails, since buffered bytes were then lost. Closing a closed
  // stream does nothing.
  void close() override;
  // The C runtime end-of-file indicator: true only after a read has tried
  // to go past the last byte.
  bool eof() override;
  // True exactly when no byte remains; the position is unchanged and the
  // end-of-file indicator is cleared.
  bool peek() override;

 private:
  void _requireOpen(const char *p_function) const;
  // Closes without throwing; false when a file opened for writing could not
  // be flushed.
  bool _closeQuietly() noexcept;

  std::FILE *_p_file;
  int _mode;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_FILE_BINARY_STREAM_H_
