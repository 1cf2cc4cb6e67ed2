// Test helpers for the serialisation layer: in-memory streams with scripted
// behaviour, an independent reference of the container keystream, raw
// container entries with any header values, and per-test scratch files.
#ifndef ZQ_CORE_ZQ_SERIAL_TEST_UTIL_H_
#define ZQ_CORE_ZQ_SERIAL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_core/zq_binary_stream.h"
#include "zq_core/zq_container.h"
#include "zq_core_test_util.h"
#include "zq_core/zq_exception.h"

namespace zq {
namespace test {

// The keystream written out longhand, to check the stream wrapper against:
// state = state * 1103515245 + 12345 before each byte, key byte = top 8 bits.
inline std::string referenceScramble(const std::string &bytes, uint32_t seed) {
  std::string out(bytes);
  uint32_t state = seed;
  for (char &c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(static_cast<uint8_t>(c) ^ static_cast<uint8_t>(state >> 24));
  }
  return out;
}

// A stream over a string that serves reads in scripted pieces: each read
// delivers at most the next limit of `limits` (then everything asked for),
// and records the sizes asked. Input or output, as constructed.
class ScriptedStream : public IBinaryStream {
 public:
  explicit ScriptedStream(std::string data, int mode = STREAM_MODE_INPUT)
      : data(std::move(data)), streamMode(mode) {}

  int mode() override { return streamMode; }
  uint64_t read(void *p_data, uint64_t size) override {
    asked.push_back(size);
    uint64_t count = std::min<uint64_t>(size, data.size() - position);
    if (!limits.empty()) {
      count = std::min<uint64_t>(count, limits.front());
      limits.pop_front();
    }
    if (count != 0) std::memcpy(p_data, data.data() + position, count);
    position += count;
    if (count < size) atEnd = position >= data.size();
    return count;
  }
  void write(const void *p_data, uint64_t size) override {
    written.push_back(size);
    data.append(static_cast<const char *>(p_data), size);
  }
  void close() override { ++closeCalls; }
  bool eof() override { return atEnd; }
  bool peek() override { return position >= data.size(); }

  std::string data;
  int streamMode;
  uint64_t position = 0;
  bool atEnd = false;
  std::deque<uint64_t> limits;
  std::vector<uint64_t> asked;
  std::vector<uint64_t> written;
  int closeCalls = 0;
};

// One container entry in plain (unscrambled) bytes, every field settable.
struct RawEntry {
  uint64_t magic = CONTAINER_MAGIC;
  uint64_t dataSize = UINT64_MAX;  // UINT64_MAX: the payload's size
  uint64_t opaque = 0;
  uint32_t version = CONTAINER_VERSION;
  uint32_t keyLength = UINT32_MAX;  // UINT32_MAX: the key's size
  std::string key;
  std::string payload;

  std::string bytes() const {
    std::string out;
    auto put = [&out](uint64_t value, int size) {
      for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(magic, 8);
    put(dataSize == UINT64_MAX ? payload.size() : dataSize, 8);
    put(opaque, 8);
    put(version, 4);
    out.append(16, '\0');
    put(keyLength == UINT32_MAX ? key.size() : keyLength, 4);
    return out + key + payload;
  }
};

inline RawEntry entry(const std::string &key, const std::string &payload) {
  RawEntry e;
  e.key = key;
  e.payload = payload;
  return e;
}

inline std::string plainContainer(const std::vector<RawEntry> &entries) {
  std::string out;
  for (const RawEntry &e : entries) out += e.bytes();
  return out;
}

// A folder of its own for the running test (tests run in parallel).
inline std::string scratchDir() {
  const ::testing::TestInfo *p_info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(p_info->test_suite_name()) + "." + p_info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string dir = std::string(ZQ_BUILD_DIR) + "/tests/tmp/serial/" + name;
  boost::filesystem::create_directories(dir);
  return dir;
}

inline std::string scratchFile(const std::string &leaf) { return scratchDir() + "/" + leaf; }

inline void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A container file made of the given entries, scrambled with the container
// seed; returns its path.
inline std::string writeScrambledContainer(const std::string &leaf,
                                           const std::vector<RawEntry> &entries,
                                           const std::string &trailer = std::string()) {
  const std::string path = scratchFile(leaf);
  writeFile(path, referenceScramble(plainContainer(entries) + trailer, CONTAINER_SEED));
  return path;
}

// Code and message of an exception, for table checks.
struct Failure {
  int code;
  std::string message;
};

inline ::testing::AssertionResult failsWith(const Exception &e, int code, const std::string &message) {
  if (e.code() == code && message == e.what()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got code " << e.code() << " \"" << e.what()
                                       << "\", expected code " << code << " \"" << message << "\"";
}

}  // namespace test
}  // namespace zq

#endif  // ZQ_CORE_ZQ_SERIAL_TEST_UTIL_H_
