// Writes model container files: a sequence of keyed byte streams, scrambled
// with the container keystream, in the format that zq::loadContainer reads.
// Used by the zq-container tool and by tests that need containers.
#ifndef ZQ_CORE_ZQ_CONTAINER_WRITER_H_
#define ZQ_CORE_ZQ_CONTAINER_WRITER_H_

#include <string>
#include <vector>

namespace zq {

// One stream of a container: its key (any bytes, case-sensitive, may be
// empty) and its payload.
struct ContainerEntry {
  std::string key;
  std::string data;
};

// Writes entries, in order, to the container file at path (its folder is
// created when missing; an existing file is replaced). At least one and at
// most CONTAINER_MAX_STREAMS entries are needed, keys must be unique and at
// most 4294967295 bytes long: otherwise ZQ_STATUS_INVALID_ARGUMENT (or
// ZQ_STATUS_ALREADY for a repeated key) is thrown before the file is
// touched. Open and write failures throw as writeFileBytes does.
void writeContainer(const std::string &path, const std::vector<ContainerEntry> &entries);

// Writes bytes to the file at path, replacing it; the folder must exist.
// Throws zq::Exception naming path and the system's reason ("No space left
// on device"): ZQ_STATUS_OPEN_ERROR when the file cannot be created,
// ZQ_STATUS_WRITE_ERROR when a write or the final flush fails, in which case
// the partly written file is removed.
void writeFileBytes(const std::string &path, const std::string &bytes);

// Applies the container's keystream to *p_bytes in place, from its first
// byte: turns the plain bytes of a whole container file into the bytes
// stored on disk, and back (the operation is its own inverse).
void applyContainerKeystream(std::string *p_bytes);

// Removes path if it names a regular file (never a device, pipe or folder);
// used to clean up after a failed write. Never throws.
void removePartialFile(const std::string &path) noexcept;

}  // namespace zq

#endif  // ZQ_CORE_ZQ_CONTAINER_WRITER_H_
