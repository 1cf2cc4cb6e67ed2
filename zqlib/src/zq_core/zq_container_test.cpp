// Container, loadContainer and readStream: round trips of scrambled files,
// the failure table of the loader, truncated and oversized entries, and
// stream sharing by key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "zq_core/zq_container.h"
#include "zq_core/zq_memory_binary_stream.h"
#include "zq_core/zq_net_container.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::entry;
using test::failsWith;
using test::functionOf;
using test::plainContainer;
using test::RawEntry;
using test::ScriptedStream;
using test::writeScrambledContainer;

// Turns the bytes into a string so they compare directly with the payload strings.
std::string bytesOf(const std::vector<char> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Makes deterministic bytes (i*131 + salt) & 0xFF. With salt 1 the first bytes are 1, 132, 7 (263
// & 0xFF), so entries with different salts differ.
std::string payload(size_t size, int salt) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + salt) & 0xFF);
  return bytes;
}

// Covers a 30000-byte payload, a JSON spec, an empty key and an empty payload in one file.
TEST(ContainerTest, LoadsEveryEntryOfAScrambledFile) {
  const std::vector<RawEntry> entries = {entry("tflite", payload(30000, 1)),
                                         entry("tflite_spec", "{\"inputs\":[\"x\"]}"),
                                         entry("", "empty key is a key"), entry("labels", "")};
  const std::string path = writeScrambledContainer("model.bin", entries);
  Container container;
  loadContainer(path, container);
  // keys() lists entries in file order, and the empty string counts as a key.
  EXPECT_EQ(container.keys(), (std::vector<std::string>{"tflite", "tflite_spec", "", "labels"}));
  for (const RawEntry &e : entries) {
    EXPECT_TRUE(container.hasStream(e.key)) << e.key;
    std::vector<char> bytes;
    readStream(container, e.key, bytes);
    EXPECT_EQ(bytesOf(bytes), e.payload) << e.key;
  }
}

TEST(ContainerTest, SingleEmptyPayloadLoads) {
  const std::string path = writeScrambledContainer("model.bin", {entry("tflite", "")});
  Container container;
  loadContainer(path, container);
  // Filled beforehand, so an empty result shows that readStream replaces contents rather than
  // appending.
  std::vector<char> bytes(3, 'x');
  readStream(container, "tflite", bytes);
  EXPECT_TRUE(bytes.empty());
}

TEST(ContainerTest, KeysCompareExactly) {
  const std::string path = writeScrambledContainer("model.bin", {entry("tflite", "m")});
  Container container;
  loadContainer(path, container);
  EXPECT_TRUE(container.hasStream("tflite"));
  // Lookup is exact: a change of case, a trailing space, a prefix and the empty key all miss.
  for (const char *key : {"TFLite", "tflite ", "tflit", ""}) {
    EXPECT_FALSE(container.hasStream(key)) << key;
    Exception e = captureException([&] { container.openStream(key); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Container doesn't have stream with requested key."));
    EXPECT_EQ(functionOf(e), "zq::Container::openStream");
    std::vector<char> bytes;
    // readStream fails on a missing key just as openStream does.
    EXPECT_THROW(readStream(container, key, bytes), Exception);
  }
}

TEST(ContainerTest, OpenStreamSharesOneReadPosition) {
  const std::string path = writeScrambledContainer("model.bin", {entry("tflite", payload(25000, 2))});
  Container container;
  loadContainer(path, container);
  // openStream hands out the entry's own stream, not a copy, so both pointers share one read
  // position.
  SharedPtr<IBinaryStream> first = container.openStream("tflite");
  SharedPtr<IBinaryStream> second = container.openStream("tflite");
  EXPECT_EQ(first.get(), second.get());
  char bytes[10];
  // These 10 bytes are consumed, so readStream through the container continues from offset 10.
  EXPECT_EQ(first->read(bytes, 10), 10u);
  std::vector<char> rest;
  readStream(container, "tflite", rest);
  EXPECT_EQ(bytesOf(rest), payload(25000, 2).substr(10));
  // Consumed: a second copy yields nothing.
  readStream(container, "tflite", rest);
  EXPECT_TRUE(rest.empty());
}

// The returned pointer shares ownership of the payload stream, which keeps it alive after the
// container is destroyed.
TEST(ContainerTest, StreamOutlivesItsContainer) {
  SharedPtr<IBinaryStream> stream;
  {
    Container container;
    loadContainer(writeScrambledContainer("model.bin", {entry("k", "payload")}), container);
    stream = container.openStream("k");
  }
  char bytes[16];
  // Only 7 of the 16 requested bytes exist, and read returns that count.
  EXPECT_EQ(stream->read(bytes, sizeof bytes), 7u);
  EXPECT_EQ(std::string(bytes, 7), "payload");
}

// load adds to the entries already present; a key taken by an earlier load is refused later.
TEST(ContainerTest, LoadAppendsToEntriesAlreadyPresent) {
  Container container;
  loadContainer(writeScrambledContainer("a.bin", {entry("a", "1")}), container);
  loadContainer(writeScrambledContainer("b.bin", {entry("b", "2")}), container);
  EXPECT_EQ(container.keys(), (std::vector<std::string>{"a", "b"}));
  Exception e = captureException([&] { loadContainer(writeScrambledContainer("c.bin", {entry("a", "3")}), container); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_ALREADY, "Container is already have stream with the same key a."));
}

// plainContainer yields unscrambled bytes, which go to load directly with a limit equal to their
// size.
TEST(ContainerTest, PlainStreamsLoadWithoutScrambling) {
  const std::string plain = plainContainer({entry("x", "abc"), entry("y", payload(3000, 5))});
  ScriptedStream source(plain);
  Container container;
  container.load(source, plain.size());
  std::vector<char> bytes;
  readStream(container, "y", bytes);
  EXPECT_EQ(bytesOf(bytes), payload(3000, 5));
  readStream(container, "x", bytes);
  EXPECT_EQ(bytesOf(bytes), "abc");
}

TEST(ContainerTest, LoadRefusesAnOutputStream) {
  // The stream's mode is checked before any byte is read.
  ScriptedStream sink("", STREAM_MODE_OUTPUT);
  Container container;
  Exception e = captureException([&] { container.load(sink); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_OPERATION, "Attached stream is oppened for non reading."));
  EXPECT_EQ(functionOf(e), "zq::Container::load");
}

TEST(ContainerTest, MissingFileFailsToOpen) {
  const std::string path = test::scratchDir() + "/no such file.bin";
  Container container;
  Exception e = captureException([&] { loadContainer(path, container); });
  // The error message carries the path exactly as given, spaces included.
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_OPEN_ERROR, "Can't open file: " + path + "."));
}

// Only a regular file is read: a FIFO without a writer would block the
// open (and the engine's initialisation) forever, a device would feed
// endless bytes. Each is refused at once.
TEST(ContainerTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  // A directory is refused as well, on every platform.
  std::vector<std::string> paths = {test::scratchDir()};
#if !defined(_WIN32)
  paths.push_back("/dev/null");
  paths.push_back("/dev/zero");
  // Any file left at the path is removed first so that mkfifo can create the FIFO.
  const std::string fifo = test::scratchFile("model.fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);
#endif
  for (const std::string &path : paths) {
    Container container;
    Exception e = captureException([&] { loadContainer(path, container); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_OPEN_ERROR, "Can't open file: " + path + " is not a regular file."))
        << path;
    // A refused path loads nothing.
    EXPECT_TRUE(container.keys().empty());
  }
}

// The limit is the exact file size; one byte less is refused, and the message names the limit.
// After that, the same container loads the file at the full size.
TEST(ContainerTest, FileAboveTheCallersLimitIsRefusedBeforeReading) {
  const std::string path = writeScrambledContainer("model.bin", {entry("tflite", payload(1000, 3))});
  const uint64_t size = test::readFile(path).size();
  Container container;
  Exception e = captureException([&] { loadContainer(path, container, size - 1); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_RANGE) << e.what();
  EXPECT_NE(std::string(e.what()).find("more than the " + std::to_string(size - 1) + " allowed"),
            std::string::npos)
      << e.what();
  EXPECT_TRUE(container.keys().empty());
  loadContainer(path, container, size);
  EXPECT_TRUE(container.hasStream("tflite"));
}

// ------------------------------------------------------------ failure table

struct LoadFailure {
  const char *name;
  std::vector<RawEntry> entries;
  // trailer is appended after the serialized entries, either as a cut copy of a further entry or
  // as stray bytes.
  std::string trailer;  // raw bytes after the entries
  int expectedCode;
  std::string expectedMessage;
  // load does not roll back, so the entries read before the failure stay.
  std::vector<std::string> keysLeft;  // entries loaded before the failure
};

// Lets gtest print a case by its name.
std::ostream &operator<<(std::ostream &out, const LoadFailure &failure) { return out << failure.name; }

// Changes a copy; the capture-free lambdas in the table convert to this function pointer.
RawEntry with(RawEntry e, void (*change)(RawEntry &)) {
  change(e);
  return e;
}

const char kReadError[] = "Error while reading.";

// The first keep bytes of a serialized entry, used to build truncated trailers.
std::string bytesOfEntry(const RawEntry &e, size_t keep) { return e.bytes().substr(0, keep); }

// CONTAINER_MAX_STREAMS small entries with distinct keys, and their keys.
std::vector<RawEntry> manyEntries(std::vector<std::string> *p_keys) {
  // Keys k0 to k4095 with empty payloads, which is exactly CONTAINER_MAX_STREAMS as the table's
  // message reads.
  std::vector<RawEntry> entries;
  for (uint64_t i = 0; i < CONTAINER_MAX_STREAMS; ++i) {
    entries.push_back(entry("k" + std::to_string(i), ""));
    if (p_keys != nullptr) p_keys->push_back("k" + std::to_string(i));
  }
  return entries;
}

std::vector<LoadFailure> loadFailures() {
  // Header of 44 bytes, key length of 4, key "tflite" of 6 and 11 payload bytes; the cut offsets
  // in the table count from this layout.
  const RawEntry good = entry("tflite", "model bytes");
  // Its key is 11 bytes long, so 48 + 11 + 1 cuts inside its 2-byte payload.
  const RawEntry second = entry("tflite_spec", "{}");
  std::vector<std::string> many_keys;
  const std::vector<RawEntry> many = manyEntries(&many_keys);
  // load checks the count before each header, so the extra entry fails with all 4096 already
  // loaded.
  std::vector<RawEntry> too_many = many;
  too_many.push_back(entry("one more", "x"));
  std::vector<RawEntry> late_duplicate = many;
  // The last entry repeats k17, so every key but the last stays loaded.
  late_duplicate.back() = entry("k17", "again");
  std::vector<std::string> before_late_duplicate(many_keys.begin(), many_keys.end() - 1);
  // Traces: 5 bytes cut the magic; 30 bytes hold the version but not the full 44-byte header; 46
  // bytes end inside the 4-byte key length; 48 + 3 is half of "tflite". A single stray zero byte
  // after a good entry is read as another header. The huge sizes and lengths, and
  // DataSizeOneTooLarge, exceed the bytes the budget still allows.
  return {
      {"OneStreamAboveTheLimit", too_many, "", ZQ_STATUS_OUT_OF_RANGE, "Container holds more than 4096 streams.",
       many_keys},
      {"DuplicateKeyAmongManyStreams", late_duplicate, "", ZQ_STATUS_ALREADY,
       "Container is already have stream with the same key k17.", before_late_duplicate},
      {"EmptyFile", {}, "", ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"WrongMagic", {with(good, [](RawEntry &e) { e.magic ^= 1; })}, "", ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"OldVersion", {with(good, [](RawEntry &e) { e.version = 0x100; })}, "", ZQ_STATUS_READ_ERROR,
       "Incompatible version.", {}},
      {"DuplicateKey", {good, second, entry("tflite", "again")}, "", ZQ_STATUS_ALREADY,
       "Container is already have stream with the same key tflite.", {"tflite", "tflite_spec"}},
      {"StrayTrailingByte", {good}, std::string(1, '\0'), ZQ_STATUS_READ_ERROR, kReadError, {"tflite"}},
      {"HeaderCutInMagic", {}, bytesOfEntry(good, 5), ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"HeaderCutAfterVersion", {good}, bytesOfEntry(second, 30), ZQ_STATUS_READ_ERROR, kReadError, {"tflite"}},
      {"KeyLengthCut", {}, bytesOfEntry(good, 46), ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"KeyCut", {}, bytesOfEntry(good, 48 + 3), ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"PayloadCut", {good}, bytesOfEntry(second, 48 + 11 + 1), ZQ_STATUS_READ_ERROR, kReadError, {"tflite"}},
      {"HugeDataSize", {with(good, [](RawEntry &e) { e.dataSize = 0x7FFFFFFFFFFFFFFFull; })}, "",
       ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"MaximalDataSize", {with(good, [](RawEntry &e) { e.dataSize = UINT64_MAX - 1; })}, "",
       ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"HugeKeyLength", {with(good, [](RawEntry &e) { e.keyLength = 0xFFFFFFF0u; })}, "",
       ZQ_STATUS_READ_ERROR, kReadError, {}},
      {"DataSizeOneTooLarge", {with(good, [](RawEntry &e) { e.dataSize = e.payload.size() + 1; })}, "",
       ZQ_STATUS_READ_ERROR, kReadError, {}},
  };
}

class ContainerLoadFailureTest : public ::testing::TestWithParam<LoadFailure> {};

// A case runs twice, once through loadContainer on a scrambled file and once through a plain load
// with a limit.
TEST_P(ContainerLoadFailureTest, LoadContainerRejectsTheFile) {
  const LoadFailure &failure = GetParam();
  const std::string path = writeScrambledContainer("model.bin", failure.entries, failure.trailer);
  Container container;
  Exception e = captureException([&] { loadContainer(path, container); });
  EXPECT_TRUE(failsWith(e, failure.expectedCode, failure.expectedMessage));
  EXPECT_EQ(functionOf(e), "zq::Container::load");
  EXPECT_EQ(container.keys(), failure.keysLeft);
}

// The limit is the exact byte count, so the budget refuses the oversized declarations before any
// allocation.
TEST_P(ContainerLoadFailureTest, PlainLoadWithALimitRejectsTheSameBytes) {
  const LoadFailure &failure = GetParam();
  const std::string plain = plainContainer(failure.entries) + failure.trailer;
  ScriptedStream source(plain);
  Container container;
  Exception e = captureException([&] { container.load(source, plain.size()); });
  EXPECT_TRUE(failsWith(e, failure.expectedCode, failure.expectedMessage));
  EXPECT_EQ(container.keys(), failure.keysLeft);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerLoadFailureTest, ::testing::ValuesIn(loadFailures()),
                         [](const ::testing::TestParamInfo<LoadFailure> &info) { return info.param.name; });

// Exactly the limit loads; the check refuses only a 4097th entry.
TEST(ContainerTest, AsManyStreamsAsTheLimitLoad) {
  std::vector<std::string> keys;
  const std::string path = writeScrambledContainer("many.bin", manyEntries(&keys), "");
  Container container;
  loadContainer(path, container);
  EXPECT_EQ(container.keys(), keys);
  EXPECT_TRUE(container.hasStream("k0"));
  EXPECT_TRUE(container.hasStream("k4095"));
  EXPECT_FALSE(container.hasStream("k4096"));
}

TEST(ContainerTest, DuplicateKeyIsRefusedBeforeItsPayloadIsRead) {
  const std::string first = entry("k", "one").bytes();
  const std::string second = entry("k", std::string(5000, 'z')).bytes();
  ScriptedStream source(first + second);
  Container container;
  // The duplicate key is found after reading the second entry's 44-byte header, 4-byte key length
  // and 1-byte key, so 48 + 1 bytes in and before its 5000-byte payload.
  EXPECT_THROW(container.load(source), Exception);
  // Header, key length and key of the second entry were read, its payload not.
  EXPECT_EQ(source.position, first.size() + 48 + 1);
}

// Without a limit, 4096 is below the 1 MiB chunk, so the payload is read in one piece and the 3
// bytes present fail the count check.
TEST(ContainerTest, UnlimitedLoadStillDetectsATruncatedPayload) {
  RawEntry e = entry("k", "abc");
  e.dataSize = 4096;
  ScriptedStream source(e.bytes());
  Container container;
  Exception exception = captureException([&] { container.load(source); });
  EXPECT_TRUE(failsWith(exception, ZQ_STATUS_READ_ERROR, kReadError));
  EXPECT_TRUE(container.keys().empty());
}

// The key is read in 4096-byte pieces, so the first short piece fails long before memory for the
// declared length is needed.
TEST(ContainerTest, UnlimitedLoadReadsAHugeDeclaredKeyOnlyAsFarAsItArrives) {
  RawEntry e = entry("k", "abc");
  e.keyLength = 0xFFFFFFFFu - 1;
  ScriptedStream source(e.bytes());
  Container container;
  Exception exception = captureException([&] { container.load(source); });
  EXPECT_TRUE(failsWith(exception, ZQ_STATUS_READ_ERROR, kReadError));
}

TEST(ContainerTest, UnlimitedLoadReadsAHugeDeclaredPayloadOnlyAsFarAsItArrives) {
  // 2^50 bytes declared, three present: the load must fail on the short read,
  // not on (or after) allocating the declared size.
  RawEntry e = entry("k", "abc");
  // 2^50 is above the 1 MiB chunk, so the payload is staged and the first short chunk ends the
  // load.
  e.dataSize = uint64_t(1) << 50;
  ScriptedStream source(e.bytes());
  Container container;
  Exception exception = captureException([&] { container.load(source); });
  EXPECT_TRUE(failsWith(exception, ZQ_STATUS_READ_ERROR, kReadError));
  EXPECT_TRUE(container.keys().empty());
}

TEST(ContainerTest, UnlimitedLoadKeepsALargePayloadWhole) {
  // Three full 1 MiB chunks plus 17 bytes. The i / 4099 term breaks the 256-byte period, so a
  // misplaced chunk would not match.
  std::string payload(3 * (1u << 20) + 17, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4099);
  ScriptedStream source(plainContainer({entry("big", payload)}));
  Container container;
  container.load(source);
  std::vector<char> bytes;
  readStream(container, "big", bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), payload);
}

TEST(ContainerTest, LimitCountsBytesAcrossEntries) {
  const std::string plain = plainContainer({entry("a", "12345"), entry("b", "67890")});
  {
    ScriptedStream source(plain);
    Container container;
    // A limit equal to the byte count lets both entries load.
    container.load(source, plain.size());
    EXPECT_EQ(container.keys().size(), 2u);
  }
  {
    // One byte short of the second payload.
    ScriptedStream source(plain);
    Container container;
    // After b's header, key length and key, 4 bytes of budget are left against a declared 5, so b
    // is refused before its payload is read.
    Exception e = captureException([&] { container.load(source, plain.size() - 1); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_READ_ERROR, kReadError));
    EXPECT_EQ(container.keys(), (std::vector<std::string>{"a"}));
  }
}

TEST(ContainerTest, OpaqueAndReservedFieldsAreNotInterpreted) {
  RawEntry e = entry("k", "v");
  // The opaque value is stored and never checked.
  e.opaque = 0x0123456789ABCDEFull;
  std::string bytes = e.bytes();
  // Bytes 28 to 43 lie between the version and the key length; filling them with 0xA5 must not
  // stop the load.
  for (int i = 28; i < 44; ++i) bytes[i] = static_cast<char>(0xA5);
  ScriptedStream source(bytes);
  Container container;
  container.load(source, bytes.size());
  EXPECT_TRUE(container.hasStream("k"));
}

TEST(ContainerTest, ReadStreamCopiesStreamsLargerThanOneStep) {
  // Sizes just below, at and just above 10240 bytes, and three times that, with the output filled
  // beforehand to show it is replaced.
  for (size_t size : {size_t{10239}, size_t{10240}, size_t{10241}, size_t{30720}}) {
    const std::string bytes = payload(size, static_cast<int>(size));
    ScriptedStream source(plainContainer({entry("k", bytes)}));
    Container container;
    container.load(source);
    std::vector<char> out(7, 'x');
    readStream(container, "k", out);
    EXPECT_EQ(bytesOf(out), bytes) << size;
  }
}

}  // namespace
}  // namespace zq
