// zq::Container: the keyed container file read into memory. A container is
// a sequence of entries, each a fixed header, a key and a payload; every
// payload is kept as a zq::MemoryStream and handed out by key. Containers
// are filled once and then only read, by one thread.
#ifndef ZQ_CORE_ZQ_CONTAINER_H_
#define ZQ_CORE_ZQ_CONTAINER_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zq_core/zq_binary_stream.h"
#include "zq_core/zq_shared_ptr.h"

namespace zq {

// Every entry starts with this value (little-endian).
constexpr uint64_t CONTAINER_MAGIC = 0xB4152F247BC55796ull;
// The only entry version this reader accepts.
constexpr uint32_t CONTAINER_VERSION = 0x101;
// Keystream seed of container files: the whole file, headers included, is
// scrambled as one sequence starting from this state.
constexpr uint32_t CONTAINER_SEED = 0x3B1DC08Fu;

// Sizes of the fixed parts of an entry, in bytes.
constexpr uint64_t CONTAINER_HEADER_SIZE = 44;    // magic .. reserved
constexpr uint64_t CONTAINER_KEY_LENGTH_SIZE = 4;  // follows the header
// Streams one container may hold. A model container holds a handful; the
// limit bounds the work and memory a hostile file of many tiny entries can
// cost every program that loads it.
constexpr uint64_t CONTAINER_MAX_STREAMS = 4096;

class Container {
 public:
  // No limit on the bytes a source stream may deliver.
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  // An empty container.
  Container();
  Container(const Container &) = delete;
  Container &operator=(const Container &) = delete;
  ~Container();

  // Reads entries from stream (an input stream, else
  // ZQ_STATUS_INVALID_OPERATION) until it has no more data, appending them
  // in file order. byte_limit is the number of bytes the stream can still
  // deliver, when known: an entry whose declared key or payload needs more
  // than what is left is refused before anything is allocated for it. With
  // kUnlimited, declared sizes are trusted for allocation.
  // Failures (all but the last status leave entries read so far in place):
  //  - wrong magic, a header, key or payload cut short, a size beyond
  //    byte_limit, stray bytes after the last entry: ZQ_STATUS_READ_ERROR
  //    "Error while reading.";
  //  - a version other than CONTAINER_VERSION: ZQ_STATUS_READ_ERROR
  //    "Incompatible version.";
  //  - a key already present: ZQ_STATUS_ALREADY, before that entry's
  //    payload is read;
  //  - an entry beyond CONTAINER_MAX_STREAMS in this container:
  //    ZQ_STATUS_OUT_OF_RANGE, before that entry is read;
  //  - failures of the stream propagate.
  void load(IBinaryStream &stream, uint64_t byte_limit = kUnlimited);

  // The stream stored under key (exact byte comparison; keys are found
  // through a hash index, so a load costs time linear in the streams). The stream itself
  // is shared, not copied: every holder sees the same read position, and it
  // outlives the container while held. A missing key throws
  // ZQ_STATUS_INVALID_ARGUMENT.
  SharedPtr<IBinaryStream> openStream(const std::string &key);

  // Whether a stream is stored under key.
  bool hasStream(const std::string &key) const;

  // The keys of all entries, in file order.
  std::vector<std::string> keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _p_impl;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_CONTAINER_H_
