// Scratch files of the fuzz targets that must hand their input to code that
// reads files: one folder per process in the current folder, created on
// first use. Fuzz-only.
#ifndef ZQ_FUZZ_ZQ_FUZZ_SCRATCH_H_
#define ZQ_FUZZ_ZQ_FUZZ_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>

#if defined(_WIN32)
#include <process.h>
#define ZQ_FUZZ_GETPID _getpid
#else
#include <unistd.h>
#define ZQ_FUZZ_GETPID getpid
#endif

namespace zq {
namespace fuzz {

// The folder "<prefix>_<pid>" in the current folder; created on the first
// call, the same path afterwards.
inline const std::string &scratchFolder(const char *p_prefix) {
  static const std::string folder = [p_prefix] {
    const std::string name = std::string(p_prefix) + "_" + std::to_string(ZQ_FUZZ_GETPID());
    boost::system::error_code ignored;
    boost::filesystem::create_directories(name, ignored);
    return name;
  }();
  return folder;
}

// Writes size bytes to path; false when the file cannot be written whole.
inline bool writeScratchFile(const std::string &path, const uint8_t *p_data, size_t size) {
  std::FILE *p_file = std::fopen(path.c_str(), "wb");
  if (p_file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(p_data, 1, size, p_file) == size;
  return std::fclose(p_file) == 0 && written;
}

}  // namespace fuzz
}  // namespace zq

#endif  // ZQ_FUZZ_ZQ_FUZZ_SCRATCH_H_
