// Fuzz target: the container loader on arbitrary bytes. The first byte picks
// the path the rest takes: 0 as a scrambled container file read with
// loadContainer from a scratch file, 1 as the same bytes unscrambled in
// memory (EncryptedStream over a MemoryStream with the file size as limit),
// 2 as a plain container loaded straight from memory. Loaded streams are
// copied out, and a "tflite_spec" stream is read as a network description.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define ZQ_GETPID _getpid
#else
#include <unistd.h>
#define ZQ_GETPID getpid
#endif

#include "zq_core/zq_container.h"
#include "zq_core/zq_encrypted_binary_stream.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_memory_binary_stream.h"
#include "zq_core/zq_net_container.h"
#include "zq_fuzz_target.h"

namespace {

void readEverything(zq::Container &container) {
  for (const std::string &key : container.keys()) {
    std::vector<char> bytes;
    zq::readStream(container, key, bytes);
  }
}

void loadFromFile(const uint8_t *p_data, size_t size, zq::Container &container) {
  static const std::string path = "zq_fuzz_container_" + std::to_string(ZQ_GETPID()) + ".bin";
  std::FILE *p_file = std::fopen(path.c_str(), "wb");
  if (p_file == nullptr) return;
  const bool written = std::fwrite(p_data, 1, size, p_file) == size;
  if (std::fclose(p_file) != 0 || !written) return;
  try {
    zq::loadContainer(path, container);
  } catch (...) {
    std::remove(path.c_str());
    throw;
  }
  std::remove(path.c_str());
}

void loadFromMemory(const uint8_t *p_data, size_t size, bool scrambled, zq::Container &container) {
  zq::MemoryStream memory(zq::STREAM_MODE_INPUT, size);
  if (size != 0) std::memcpy(memory.data(), p_data, size);
  if (!scrambled) {
    container.load(memory, size);
    return;
  }
  zq::EncryptedStream stream;
  stream.attach(&memory, zq::CONTAINER_SEED);
  container.load(stream, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = p_data[0] % 3;
  zq::Container container;
  try {
    if (mode == 0) {
      loadFromFile(p_data + 1, size - 1, container);
    } else {
      loadFromMemory(p_data + 1, size - 1, mode == 1, container);
    }
  } catch (const zq::Exception &) {
    // Rejected input; the entries loaded before the failure are still read.
  }
  try {
    if (container.hasStream("tflite_spec")) {
      zq::NetSpec spec(container, "tflite_spec");
    }
    readEverything(container);
  } catch (const zq::Exception &) {
  }
  return 0;
}
