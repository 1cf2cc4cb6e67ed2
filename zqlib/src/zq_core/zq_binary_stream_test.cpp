// MemoryStream and FileStream: reading in pieces, end-of-data reporting,
// argument checks and the file stream's open/close life cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_core/zq_file_binary_stream.h"
#include "zq_core/zq_memory_binary_stream.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::failsWith;
using test::functionOf;

// The caller owns the returned stream. Its bytes hold 0, 1, 2, … in order, written through data()
// before any read.
MemoryStream *filledMemoryStream(uint64_t size) {
  MemoryStream *p_stream = new MemoryStream(STREAM_MODE_INPUT, size);
  for (uint64_t i = 0; i < size; ++i) p_stream->data()[i] = static_cast<uint8_t>(i);
  return p_stream;
}

// ------------------------------------------------------------ MemoryStream

TEST(MemoryStreamTest, ReadsInPiecesUntilTheEnd) {
  // Reading 10 bytes in pieces of 4 yields 4, 4, 2 and then 0.
  std::unique_ptr<MemoryStream> stream(filledMemoryStream(10));
  EXPECT_EQ(stream->mode(), STREAM_MODE_INPUT);
  EXPECT_EQ(stream->size(), 10u);
  uint8_t piece[4];
  const uint64_t expected[] = {4, 4, 2, 0};
  uint8_t next = 0;
  for (int i = 0; i < 4; ++i) {
    // A memory stream reports its end as soon as the position reaches the size. Before the fourth
    // read all 10 bytes are consumed, so eof is already true.
    EXPECT_EQ(stream->eof(), i == 3) << "before read " << i;
    const uint64_t count = stream->read(piece, sizeof piece);
    ASSERT_EQ(count, expected[i]) << "read " << i;
    for (uint64_t j = 0; j < count; ++j) EXPECT_EQ(piece[j], next++);
  }
  EXPECT_TRUE(stream->eof());
  // peek returns true when no byte is left to read.
  EXPECT_TRUE(stream->peek());
}

TEST(MemoryStreamTest, EmptyStreamIsAtItsEndAtOnce) {
  MemoryStream stream(STREAM_MODE_INPUT, 0);
  EXPECT_TRUE(stream.eof());
  EXPECT_TRUE(stream.peek());
  uint8_t buffer[8];
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);
  // A zero-size stream has no data buffer at all.
  EXPECT_EQ(stream.data(), nullptr);
}

TEST(MemoryStreamTest, PeekConsumesNothing) {
  std::unique_ptr<MemoryStream> stream(filledMemoryStream(3));
  // peek does not advance: it stays false until the three bytes are actually read.
  EXPECT_FALSE(stream->peek());
  EXPECT_FALSE(stream->peek());
  uint8_t buffer[3];
  EXPECT_EQ(stream->read(buffer, 3), 3u);
  EXPECT_EQ(buffer[0], 0u);
  EXPECT_TRUE(stream->peek());
}

// Closing a memory stream does not discard its data.
TEST(MemoryStreamTest, CloseKeepsTheDataReadable) {
  std::unique_ptr<MemoryStream> stream(filledMemoryStream(5));
  stream->close();
  uint8_t buffer[5];
  EXPECT_EQ(stream->read(buffer, 5), 5u);
  EXPECT_EQ(buffer[4], 4u);
}

TEST(MemoryStreamTest, RefusesOutputModeAndWrites) {
  // The mode check is in the constructor, so an output-mode memory stream cannot even be built.
  Exception e = captureException([] { MemoryStream stream(STREAM_MODE_OUTPUT, 4); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Parameter 'mode' should be STREAM_MODE_INPUT"));
  EXPECT_EQ(functionOf(e), "zq::MemoryStream::MemoryStream");

  MemoryStream stream(STREAM_MODE_INPUT, 4);
  const char bytes[4] = {};
  e = captureException([&] { stream.write(bytes, 4); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_OPERATION, "MemoryStream is oppened for non writting."));
  EXPECT_EQ(functionOf(e), "zq::MemoryStream::write");
}

// A null destination is accepted only when zero bytes are requested.
TEST(MemoryStreamTest, NullDestinationIsOnlyAllowedForZeroBytes) {
  std::unique_ptr<MemoryStream> stream(filledMemoryStream(8));
  EXPECT_EQ(stream->read(nullptr, 0), 0u);
  Exception e = captureException([&] { stream->read(nullptr, 5); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Null pointer of p_data."));
  EXPECT_EQ(functionOf(e), "zq::MemoryStream::read");
  // The failed read consumed nothing.
  uint8_t buffer[8];
  EXPECT_EQ(stream->read(buffer, 8), 8u);
}

// -------------------------------------------------------------- FileStream

std::string hundredBytes() {
  std::string bytes(100, '\0');
  std::iota(bytes.begin(), bytes.end(), '\0');
  return bytes;
}

// FileStream's end-of-file flag is set only once a read tries to go past the data. Reading exactly
// all 100 bytes leaves it false.
TEST(FileStreamTest, ReadingExactlyAllBytesLeavesEofUntilAReadGoesPast) {
  const std::string path = test::scratchFile("hundred.bin");
  test::writeFile(path, hundredBytes());
  FileStream stream;
  stream.open(path, STREAM_MODE_INPUT);
  EXPECT_EQ(stream.mode(), STREAM_MODE_INPUT);
  std::string buffer(100, 'x');
  EXPECT_EQ(stream.read(&buffer[0], 100), 100u);
  EXPECT_EQ(buffer, hundredBytes());
  EXPECT_FALSE(stream.eof());
  EXPECT_TRUE(stream.peek());
  EXPECT_FALSE(stream.eof()) << "peek clears the end-of-file indicator again";
  // The read past the end returns 0 and only then sets eof.
  EXPECT_EQ(stream.read(&buffer[0], 10), 0u);
  EXPECT_TRUE(stream.eof());
}

TEST(FileStreamTest, PeekKeepsThePosition) {
  const std::string path = test::scratchFile("hundred.bin");
  test::writeFile(path, hundredBytes());
  FileStream stream;
  stream.open(path, STREAM_MODE_INPUT);
  char byte = 0;
  for (int i = 0; i < 100; ++i) {
    // peek stays false while any of the 100 bytes remain, and the next read still returns the byte
    // peek saw.
    ASSERT_FALSE(stream.peek()) << i;
    ASSERT_EQ(stream.read(&byte, 1), 1u);
    ASSERT_EQ(byte, static_cast<char>(i));
  }
  EXPECT_TRUE(stream.peek());
}

TEST(FileStreamTest, ShortReadAtTheEndReturnsWhatIsThere) {
  const std::string path = test::scratchFile("hundred.bin");
  test::writeFile(path, hundredBytes());
  FileStream stream;
  stream.open(path, STREAM_MODE_INPUT);
  std::string buffer(150, 'x');
  // A 150-byte request on a 100-byte file returns the 100 bytes and sets eof.
  EXPECT_EQ(stream.read(&buffer[0], 150), 100u);
  EXPECT_TRUE(stream.eof());
  // A zero-byte read with a null pointer is accepted even at the end of the file.
  EXPECT_EQ(stream.read(nullptr, 0), 0u);
}

TEST(FileStreamTest, WritesCreateTheFolderAndTruncate) {
  const std::string dir = test::scratchDir() + "/new/sub";
  // Removing the folder left over from earlier runs makes sure open has to create both missing
  // levels.
  boost::filesystem::remove_all(test::scratchDir() + "/new");
  const std::string path = dir + "/out.bin";
  {
    FileStream stream;
    stream.open(path, STREAM_MODE_OUTPUT);
    EXPECT_EQ(stream.mode(), STREAM_MODE_OUTPUT);
    stream.write("first contents", 14);
    stream.close();
  }
  EXPECT_EQ(test::readFile(path), "first contents");
  FileStream stream;
  // Reopening for output truncates, so the longer first contents do not survive.
  stream.open(path, STREAM_MODE_OUTPUT);
  stream.write("second", 6);
  // A zero-size write with a non-null pointer is accepted; only a null pointer is refused, even
  // for size 0.
  stream.write("", 0);
  EXPECT_TRUE(stream.peek()) << "nothing to read from an output stream";
  stream.close();
  EXPECT_EQ(test::readFile(path), "second");
}

// After close, the same object can open a file again; a second close in between is harmless.
TEST(FileStreamTest, ReopensAfterClose) {
  const std::string path = test::scratchFile("a.bin");
  test::writeFile(path, "abc");
  FileStream stream;
  stream.open(path, STREAM_MODE_INPUT);
  stream.close();
  stream.close();  // closing a closed stream is no error
  stream.open(path, STREAM_MODE_INPUT);
  char buffer[3];
  EXPECT_EQ(stream.read(buffer, 3), 3u);
}

// Each row is one failure case: its name, the status code, the message (where "%s" stands for the
// scratch path), the function name in the exception, and the action that triggers it.
struct FileStreamFailure {
  const char *name;
  int expectedCode;
  const char *expectedMessage;
  const char *expectedFunction;
  // Brings the stream into the state under test and makes the failing call.
  void (*act)(FileStream &stream, const std::string &path);
};

// Lets gtest print a case by its name in failure output.
std::ostream &operator<<(std::ostream &out, const FileStreamFailure &failure) {
  return out << failure.name;
}

class FileStreamFailureTest : public ::testing::TestWithParam<FileStreamFailure> {};

TEST_P(FileStreamFailureTest, ThrowsTheDocumentedFailure) {
  const FileStreamFailure &failure = GetParam();
  const std::string path = test::scratchFile("data.bin");
  // Every case starts from a fresh 10-byte file, so cases that open for input always have data.
  test::writeFile(path, "0123456789");
  FileStream stream;
  Exception e = captureException([&] { failure.act(stream, path); });
  std::string expected = failure.expectedMessage;
  const size_t at = expected.find("%s");
  // Only the first "%s" is replaced with the actual path, matching the single placeholder in the
  // open messages.
  if (at != std::string::npos) expected.replace(at, 2, path);
  EXPECT_TRUE(failsWith(e, failure.expectedCode, expected));
  EXPECT_EQ(functionOf(e), failure.expectedFunction);
}

const char kNotOpened[] = "FileStream is not oppened.";

// The first five cases call methods on a never-opened stream; each reports the not-opened message
// under its own function name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileStreamFailureTest,
    ::testing::Values(
        FileStreamFailure{"ModeWhenClosed", ZQ_STATUS_UNINITIALIZED, kNotOpened, "zq::FileStream::mode",
                          [](FileStream &s, const std::string &) { s.mode(); }},
        FileStreamFailure{"ReadWhenClosed", ZQ_STATUS_UNINITIALIZED, kNotOpened, "zq::FileStream::read",
                          [](FileStream &s, const std::string &) {
                            char b[1];
                            s.read(b, 1);
                          }},
        FileStreamFailure{"WriteWhenClosed", ZQ_STATUS_UNINITIALIZED, kNotOpened,
                          "zq::FileStream::write",
                          [](FileStream &s, const std::string &) { s.write("x", 1); }},
        FileStreamFailure{"EofWhenClosed", ZQ_STATUS_UNINITIALIZED, kNotOpened, "zq::FileStream::eof",
                          [](FileStream &s, const std::string &) { s.eof(); }},
        FileStreamFailure{"PeekWhenClosed", ZQ_STATUS_UNINITIALIZED, kNotOpened, "zq::FileStream::peek",
                          [](FileStream &s, const std::string &) { s.peek(); }},
        FileStreamFailure{"OpenTwice", ZQ_STATUS_OPEN_ERROR, "File has already opened.",
                          "zq::FileStream::open",
                          [](FileStream &s, const std::string &p) {
                            s.open(p, STREAM_MODE_INPUT);
                            // The second open on an already open stream fails even though the
                            // first succeeded.
                            s.open(p, STREAM_MODE_INPUT);
                          }},
        FileStreamFailure{"OpenWithModeThree", ZQ_STATUS_OPEN_ERROR, "Can't open file: %s.",
                          "zq::FileStream::open",
                          [](FileStream &s, const std::string &p) { s.open(p, 3); }},
        FileStreamFailure{"OpenMissingFile", ZQ_STATUS_OPEN_ERROR, "Can't open file: %s.",
                          "zq::FileStream::open",
                          [](FileStream &s, const std::string &p) {
                            // The file is removed first, so opening it for input must fail.
                            boost::filesystem::remove(p);
                            s.open(p, STREAM_MODE_INPUT);
                          }},
        FileStreamFailure{"ReadFromOutput", ZQ_STATUS_INVALID_OPERATION,
                          "FileStream is oppened for non reading.", "zq::FileStream::read",
                          [](FileStream &s, const std::string &p) {
                            s.open(p, STREAM_MODE_OUTPUT);
                            char b[1];
                            s.read(b, 1);
                          }},
        FileStreamFailure{"WriteToInput", ZQ_STATUS_INVALID_OPERATION,
                          "FileStream is oppened for non writting.", "zq::FileStream::write",
                          [](FileStream &s, const std::string &p) {
                            s.open(p, STREAM_MODE_INPUT);
                            s.write("x", 1);
                          }},
        FileStreamFailure{"ReadIntoNull", ZQ_STATUS_NULL, "Null pointer of p_data.",
                          "zq::FileStream::read",
                          [](FileStream &s, const std::string &p) {
                            s.open(p, STREAM_MODE_INPUT);
                            s.read(nullptr, 5);
                          }},
        FileStreamFailure{"WriteFromNullEvenWithZeroSize", ZQ_STATUS_NULL, "Null pointer of p_data.",
                          "zq::FileStream::write",
                          [](FileStream &s, const std::string &p) {
                            s.open(p, STREAM_MODE_OUTPUT);
                            // write refuses a null pointer even for zero bytes, unlike read.
                            s.write(nullptr, 0);
                          }}),
    [](const ::testing::TestParamInfo<FileStreamFailure> &info) { return info.param.name; });

// Folder creation fails because a component of the path is a regular file. The error surfaces as
// an open error, and the stream stays closed.
TEST(FileStreamTest, FolderCreationFailureReachesTheCaller) {
  // A regular file where the folder should be.
  const std::string blocker = test::scratchFile("blocker");
  test::writeFile(blocker, "x");
  FileStream stream;
  Exception e = captureException([&] { stream.open(blocker + "/sub/out.bin", STREAM_MODE_OUTPUT); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OPEN_ERROR);
  // rfind at position 0 tests that the message starts with this prefix; the rest of the message is
  // not fixed.
  EXPECT_EQ(std::string(e.what()).rfind("Failed to create directory: ", 0), 0u) << e.what();
  EXPECT_THROW(stream.mode(), Exception) << "the stream stays closed";
}

TEST(FileStreamTest, ReadsANullFreeZeroLengthRequest) {
  const std::string path = test::scratchFile("data.bin");
  test::writeFile(path, "abc");
  FileStream stream;
  stream.open(path, STREAM_MODE_INPUT);
  // A zero-length read does not set the end-of-file flag while data remains.
  EXPECT_EQ(stream.read(nullptr, 0), 0u);
  EXPECT_FALSE(stream.eof());
}

#if !defined(_WIN32)
TEST(FileStreamTest, CloseReportsAFailedFinalFlush) {
  // /dev/full accepts buffered writes but fails when they are flushed.
  if (!boost::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileStream stream;
  stream.open("/dev/full", STREAM_MODE_OUTPUT);
  stream.write("abc", 3);
  // close performs the final flush, which fails here. The failure is reported as a write error,
  // and the stream is closed anyway.
  Exception e = captureException([&] { stream.close(); });
  EXPECT_EQ(e.code(), ZQ_STATUS_WRITE_ERROR);
  EXPECT_THROW(stream.mode(), Exception) << "closed even after the failure";
}
#endif

}  // namespace
}  // namespace zq
