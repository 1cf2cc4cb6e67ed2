/*
 * FileStream reads or writes a file through a C FILE*, with _p_file null meaning closed and _mode
 * recording the direction it was opened for. open or openRegularFile must come first; mode, read,
 * write, eof and peek throw ZQ_STATUS_UNINITIALIZED until then, while close on a closed stream
 * does nothing. Every failure throws an Exception carrying the function name and kSourcePath as
 * its file.
 */
#include "zq_core/zq_file_binary_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_system.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_file_binary_stream";

// Throws with no inner exception; __LINE__ expands at the throw site, not here.
#define ZQ_STREAM_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

void closeDescriptor(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  ::close(fd);
#endif
}

}  // namespace

void FileStream::_requireOpen(const char *p_function) const {
  if (_p_file == nullptr) {
    ZQ_STREAM_THROW(p_function, ZQ_STATUS_UNINITIALIZED, "FileStream is not oppened.");
  }
}

// A mode other than input or output opens nothing and fails as an unopenable path; output creates
// the parent folders first and "wb" truncates an existing file.
void FileStream::open(const std::string &path, int mode) {
  static const char kFunction[] = "zq::FileStream::open";
  if (_p_file != nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_OPEN_ERROR, "File has already opened.");
  std::FILE *p_file = nullptr;
  if (mode == STREAM_MODE_INPUT) {
    p_file = std::fopen(path.c_str(), "rb");
  } else if (mode == STREAM_MODE_OUTPUT) {
    createDirs(parentPath(path));
    p_file = std::fopen(path.c_str(), "wb");
  }
  if (p_file == nullptr) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_OPEN_ERROR, "Can't open file: %s.", path.c_str());
  }
  _p_file = p_file;
  _mode = mode;
}

void FileStream::openRegularFile(const std::string &path, uint64_t *p_size) {
  static const char kFunction[] = "zq::FileStream::open";
  if (_p_file != nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_OPEN_ERROR, "File has already opened.");
  // Windows has no FIFOs that an open could wait on; elsewhere O_NONBLOCK
  // makes the open of a FIFO without a writer return at once (it changes
  // nothing for a regular file).
#if defined(_WIN32)
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  struct _stat64 status;
  // A folder cannot be opened here at all; its status still tells why.
  const bool described = (fd >= 0 ? _fstat64(fd, &status) : _stat64(path.c_str(), &status)) == 0;
  const bool regular = described && (status.st_mode & _S_IFMT) == _S_IFREG;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status;
  // On POSIX a path that fails to open is never described, so only an opened non-regular file,
  // such as a FIFO or a folder, gets the "not a regular file" message.
  const bool described = fd >= 0 && ::fstat(fd, &status) == 0;
  const bool regular = described && S_ISREG(status.st_mode);
#endif
  // On success fdopen hands the descriptor to the FILE, which closes it; every failure path closes
  // the descriptor itself first.
  std::FILE *p_file = regular && fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (p_file == nullptr) {
    if (fd >= 0) closeDescriptor(fd);
    if (described && !regular) {
      ZQ_STREAM_THROW(kFunction, ZQ_STATUS_OPEN_ERROR, "Can't open file: %s is not a regular file.",
                      path.c_str());
    }
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_OPEN_ERROR, "Can't open file: %s.", path.c_str());
  }
  *p_size = static_cast<uint64_t>(status.st_size);
  _p_file = p_file;
  _mode = STREAM_MODE_INPUT;
}

int FileStream::mode() {
  _requireOpen("zq::FileStream::mode");
  return _mode;
}

// A short count is accepted only at end of file: asking 10 bytes of a 3-byte file returns 3, while
// a short read without EOF throws ZQ_STATUS_READ_ERROR.
uint64_t FileStream::read(void *p_data, uint64_t size) {
  static const char kFunction[] = "zq::FileStream::read";
  _requireOpen(kFunction);
  if (_mode != STREAM_MODE_INPUT) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION, "FileStream is oppened for non reading.");
  }
  if (p_data == nullptr && size != 0) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_data.");
  }
  if (size == 0) return 0;
  const size_t count = std::fread(p_data, 1, static_cast<size_t>(size), _p_file);
  if (count == size || std::feof(_p_file)) return count;
  ZQ_STREAM_THROW(kFunction, ZQ_STATUS_READ_ERROR, "Error is happened while reading.");
}

void FileStream::write(const void *p_data, uint64_t size) {
  static const char kFunction[] = "zq::FileStream::write";
  _requireOpen(kFunction);
  if (_mode != STREAM_MODE_OUTPUT) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION, "FileStream is oppened for non writting.");
  }
  // A null buffer is rejected even for size zero, unlike read.
  if (p_data == nullptr) ZQ_STREAM_THROW(kFunction, ZQ_STATUS_NULL, "Null pointer of p_data.");
  if (size == 0) return;
  if (std::fwrite(p_data, 1, static_cast<size_t>(size), _p_file) != size) {
    ZQ_STREAM_THROW(kFunction, ZQ_STATUS_WRITE_ERROR, "Error is happend while writting.");
  }
}

// The stream is marked closed even if fclose fails; a failure only counts for an output stream,
// where buffered bytes may be lost, and an already closed stream reports success.
bool FileStream::_closeQuietly() noexcept {
  const bool flushed = _p_file == nullptr || std::fclose(_p_file) == 0;
  const bool was_output = _mode == STREAM_MODE_OUTPUT;
  _p_file = nullptr;
  _mode = 0;
  return flushed || !was_output;
}

void FileStream::close() {
  // fclose flushes what is still buffered: a failure there means bytes that
  // write() accepted never reached the file.
  if (!_closeQuietly()) {
    ZQ_STREAM_THROW("zq::FileStream::close", ZQ_STATUS_WRITE_ERROR,
                    "Error is happend while writting.");
  }
}

bool FileStream::eof() {
  _requireOpen("zq::FileStream::eof");
  return std::feof(_p_file) != 0;
}

// Returns true when no byte is left: it tries to read one, records eof, then seeks back by the 0
// or 1 bytes read. eof must be taken before the seek, since a successful fseek clears the
// end-of-file indicator.
bool FileStream::peek() {
  _requireOpen("zq::FileStream::peek");
  // A file opened for writing has nothing to read; reading it right after a
  // write without a seek would be undefined behaviour in the C runtime.
  if (_mode != STREAM_MODE_INPUT) return true;
  unsigned char byte = 0;
  const size_t count = std::fread(&byte, 1, 1, _p_file);
  const bool at_end = eof();
  std::fseek(_p_file, -static_cast<long>(count), SEEK_CUR);
  return at_end;
}

}  // namespace zq
