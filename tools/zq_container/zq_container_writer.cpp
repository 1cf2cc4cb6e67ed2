#include "zq_container_writer.h"

#include <cstdint>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "zq_core/zq_container.h"
#include "zq_core/zq_encrypted_binary_stream.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_binary_stream.h"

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

void writeEntry(IBinaryStream &stream, const ContainerEntry &entry) {
  // Magic, data size, opaque value (0), version, 16 reserved bytes (0),
  // then the key length.
  uint8_t header[CONTAINER_HEADER_SIZE + CONTAINER_KEY_LENGTH_SIZE] = {};
  storeLittleEndian(header, CONTAINER_MAGIC, 8);
  storeLittleEndian(header + 8, entry.data.size(), 8);
  storeLittleEndian(header + 24, CONTAINER_VERSION, 4);
  storeLittleEndian(header + CONTAINER_HEADER_SIZE, entry.key.size(), 4);
  stream.write(header, sizeof header);
  stream.write(entry.key.data(), entry.key.size());
  stream.write(entry.data.data(), entry.data.size());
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

void writeContainer(const std::string &path, const std::vector<ContainerEntry> &entries) {
  validate(entries);
  FileStream file;
  file.open(path, STREAM_MODE_OUTPUT);
  try {
    EncryptedStream scrambled;
    scrambled.attach(&file, CONTAINER_SEED);
    for (const ContainerEntry &entry : entries) writeEntry(scrambled, entry);
    scrambled.close();
  } catch (...) {
    // The first failure is the one to report; a failing flush of the partial
    // file on the way out must neither replace it nor keep the file.
    try {
      file.close();
    } catch (...) {
    }
    removePartialFile(path);
    throw;
  }
}

}  // namespace zq
