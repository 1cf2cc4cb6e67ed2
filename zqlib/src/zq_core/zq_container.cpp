#include "zq_core/zq_container.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "zq_core/zq_exception.h"
#include "zq_core/zq_memory_binary_stream.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_container";
const char kLoadFunction[] = "zq::Container::load";

#define ZQ_CONTAINER_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

// Keys are read in pieces of this size, so that memory grows with the bytes
// that really arrive rather than with the declared length.
constexpr uint64_t kKeyChunk = 4096;
// Step in which a payload of unbounded declared size is read.
constexpr uint64_t kPayloadChunk = 1u << 20;

uint64_t loadLittleEndian64(const uint8_t *p_bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p_bytes[i];
  return value;
}

uint32_t loadLittleEndian32(const uint8_t *p_bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p_bytes[i];
  return value;
}

[[noreturn]] void throwReadError(int line) {
  throw Exception(nullptr, ZQ_STATUS_READ_ERROR, kLoadFunction, kSourcePath, line,
                  "Error while reading.");
}

// Counts the bytes taken from the source against the caller's limit.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : _left(limit) {}
  bool allows(uint64_t size) const { return size <= _left; }
  void spend(uint64_t size) { _left -= std::min(size, _left); }

 private:
  uint64_t _left;
};

}  // namespace

struct Container::Impl {
  struct Entry {
    uint64_t opaque;
    std::string key;
    SharedPtr<MemoryStream> stream;
  };

  const Entry *find(const std::string &key) const {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second];
  }

  void append(Entry entry) {
    index.emplace(entry.key, entries.size());
    entries.push_back(std::move(entry));
  }

  std::vector<Entry> entries;  // in file order
  std::unordered_map<std::string, size_t> index;  // key -> position in entries
};

Container::Container() : _p_impl(new Impl()) {}

Container::~Container() = default;

void Container::load(IBinaryStream &stream, uint64_t byte_limit) {
  if (stream.mode() != STREAM_MODE_INPUT) {
    ZQ_CONTAINER_THROW(kLoadFunction, ZQ_STATUS_INVALID_OPERATION,
                       "Attached stream is oppened for non reading.");
  }
  ByteBudget budget(byte_limit);
  for (;;) {
    if (_p_impl->entries.size() >= CONTAINER_MAX_STREAMS) {
      ZQ_CONTAINER_THROW(kLoadFunction, ZQ_STATUS_OUT_OF_RANGE, "Container holds more than %llu streams.",
                         static_cast<unsigned long long>(CONTAINER_MAX_STREAMS));
    }
    uint8_t header[CONTAINER_HEADER_SIZE] = {};
    const uint64_t header_count = stream.read(header, sizeof header);
    budget.spend(header_count);
    if (loadLittleEndian64(header) != CONTAINER_MAGIC) throwReadError(__LINE__);
    // A header cut short is as unreadable as a wrong magic; its missing
    // fields would otherwise be taken as zeros.
    if (header_count != sizeof header) throwReadError(__LINE__);
    const uint64_t data_size = loadLittleEndian64(header + 8);
    const uint64_t opaque = loadLittleEndian64(header + 16);
    if (loadLittleEndian32(header + 24) != CONTAINER_VERSION) {
      ZQ_CONTAINER_THROW(kLoadFunction, ZQ_STATUS_READ_ERROR, "Incompatible version.");
    }

    uint8_t key_length_bytes[CONTAINER_KEY_LENGTH_SIZE] = {};
    const uint64_t key_length_count = stream.read(key_length_bytes, sizeof key_length_bytes);
    budget.spend(key_length_count);
    if (key_length_count != sizeof key_length_bytes) throwReadError(__LINE__);
    const uint64_t key_length = loadLittleEndian32(key_length_bytes);
    if (!budget.allows(key_length)) throwReadError(__LINE__);

    std::string key;
    while (key.size() < key_length) {
      const uint64_t want = std::min<uint64_t>(kKeyChunk, key_length - key.size());
      const size_t at = key.size();
      key.resize(at + static_cast<size_t>(want));
      const uint64_t got = stream.read(&key[at], want);
      budget.spend(got);
      if (got != want) throwReadError(__LINE__);
    }

    if (_p_impl->find(key) != nullptr) {
      ZQ_CONTAINER_THROW(kLoadFunction, ZQ_STATUS_ALREADY,
                         "Container is already have stream with the same key %s.", key.c_str());
    }
    // The declared size is checked against what the source can still hold
    // before the payload buffer is allocated.
    if (!budget.allows(data_size)) throwReadError(__LINE__);

    Impl::Entry entry{opaque, std::move(key), SharedPtr<MemoryStream>()};
    if (byte_limit == kUnlimited && data_size > kPayloadChunk) {
      // Nothing bounds the declared size: stage the payload as it arrives so
      // that memory follows the bytes really there, not the header's claim.
      std::vector<char> staged;
      while (staged.size() < data_size) {
        const uint64_t want = std::min<uint64_t>(kPayloadChunk, data_size - staged.size());
        const size_t at = staged.size();
        staged.resize(at + static_cast<size_t>(want));
        if (stream.read(&staged[at], want) != want) throwReadError(__LINE__);
      }
      entry.stream = SharedPtr<MemoryStream>(new MemoryStream(STREAM_MODE_INPUT, data_size));
      std::memcpy(entry.stream->data(), staged.data(), staged.size());
    } else {
      entry.stream = SharedPtr<MemoryStream>(new MemoryStream(STREAM_MODE_INPUT, data_size));
      MemoryStream &payload = *entry.stream;
      const uint64_t payload_count = stream.read(payload.data(), payload.size());
      budget.spend(payload_count);
      if (payload_count != payload.size()) throwReadError(__LINE__);
    }
    _p_impl->append(std::move(entry));

    if (stream.peek()) break;
  }
}

SharedPtr<IBinaryStream> Container::openStream(const std::string &key) {
  const Impl::Entry *p_entry = _p_impl->find(key);
  if (p_entry == nullptr) {
    ZQ_CONTAINER_THROW("zq::Container::openStream", ZQ_STATUS_INVALID_ARGUMENT,
                       "Container doesn't have stream with requested key.");
  }
  return SharedPtr<IBinaryStream>(p_entry->stream);
}

bool Container::hasStream(const std::string &key) const { return _p_impl->find(key) != nullptr; }

std::vector<std::string> Container::keys() const {
  std::vector<std::string> result;
  result.reserve(_p_impl->entries.size());
  for (const Impl::Entry &entry : _p_impl->entries) result.push_back(entry.key);
  return result;
}

}  // namespace zq
