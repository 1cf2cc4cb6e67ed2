#include "zq_core/zq_container_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "zq_core/zq_container.h"
#include "zq_core/zq_encrypted_binary_stream.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_system.h"
#include "zq_core/zq_memory_binary_stream.h"

namespace zq {

namespace {

const char kFunction[] = "zq::writeContainer";

void storeLittleEndian(uint8_t *p_bytes, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) p_bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

void validate(const std::vector<ContainerEntry> &entries) {
  if (entries.empty()) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, kFunction, __FILE__, __LINE__,
                    "A container needs at least one stream.");
  }
  if (entries.size() > CONTAINER_MAX_STREAMS) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, kFunction, __FILE__, __LINE__,
                    "A container holds at most %llu streams, not %llu.",
                    static_cast<unsigned long long>(CONTAINER_MAX_STREAMS),
                    static_cast<unsigned long long>(entries.size()));
  }
  std::set<std::string> keys;
  for (const ContainerEntry &entry : entries) {
    if (entry.key.size() > UINT32_MAX) {
      throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, kFunction, __FILE__, __LINE__,
                      "Stream key of %llu bytes is longer than 4294967295 bytes.",
                      static_cast<unsigned long long>(entry.key.size()));
    }
    if (!keys.insert(entry.key).second) {
      throw Exception(nullptr, ZQ_STATUS_ALREADY, kFunction, __FILE__, __LINE__,
                      "Stream key %s is given more than once.", entry.key.c_str());
    }
  }
}

// Appends one entry, unscrambled: magic, data size, opaque value (0),
// version, 16 reserved bytes (0), the key length, the key, the payload.
void appendEntry(const ContainerEntry &entry, std::string *p_file) {
  uint8_t header[CONTAINER_HEADER_SIZE + CONTAINER_KEY_LENGTH_SIZE] = {};
  storeLittleEndian(header, CONTAINER_MAGIC, 8);
  storeLittleEndian(header + 8, entry.data.size(), 8);
  storeLittleEndian(header + 24, CONTAINER_VERSION, 4);
  storeLittleEndian(header + CONTAINER_HEADER_SIZE, entry.key.size(), 4);
  p_file->append(reinterpret_cast<const char *>(header), sizeof header);
  p_file->append(entry.key);
  p_file->append(entry.data);
}

[[noreturn]] void throwWriteError(const std::string &path, int error) {
  throw Exception(nullptr, ZQ_STATUS_WRITE_ERROR, "zq::writeFileBytes", __FILE__, __LINE__,
                  "Can't write %s: %s.", path.c_str(), std::strerror(error));
}

}  // namespace

void removePartialFile(const std::string &path) noexcept {
  // Only a regular file is ours to remove: the path may name a device or a
  // pipe that the caller asked us to write to.
  boost::system::error_code error;
  if (boost::filesystem::is_regular_file(boost::filesystem::path(path), error)) {
    boost::filesystem::remove(boost::filesystem::path(path), error);
  }
}

void writeFileBytes(const std::string &path, const std::string &bytes) {
  std::FILE *p_file = std::fopen(path.c_str(), "wb");
  if (p_file == nullptr) {
    throw Exception(nullptr, ZQ_STATUS_OPEN_ERROR, "zq::writeFileBytes", __FILE__, __LINE__,
                    "Can't open file: %s: %s.", path.c_str(), std::strerror(errno));
  }
  // The first failure is the one to report (errno is taken at once); a
  // failing flush on the way out must neither replace it nor keep the file.
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), p_file) == bytes.size();
  const int write_error = errno;
  const bool closed = std::fclose(p_file) == 0;
  const int close_error = errno;
  if (!written || !closed) {
    removePartialFile(path);
    throwWriteError(path, !written ? (write_error != 0 ? write_error : EIO) : (close_error != 0 ? close_error : EIO));
  }
}

void applyContainerKeystream(std::string *p_bytes) {
  if (p_bytes->empty()) return;
  // encode never touches the attached stream: it only has to exist.
  MemoryStream unused(STREAM_MODE_INPUT, 0);
  EncryptedStream keystream;
  keystream.attach(&unused, CONTAINER_SEED);
  keystream.encode(p_bytes->data(), p_bytes->size(), &(*p_bytes)[0]);
}

void writeContainer(const std::string &path, const std::vector<ContainerEntry> &entries) {
  validate(entries);
  std::string file;
  for (const ContainerEntry &entry : entries) appendEntry(entry, &file);
  // The keystream runs over the whole file as one sequence.
  applyContainerKeystream(&file);
  createDirs(parentPath(path));
  writeFileBytes(path, file);
}

}  // namespace zq
