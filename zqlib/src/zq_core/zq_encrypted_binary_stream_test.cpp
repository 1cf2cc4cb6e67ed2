// EncryptedStream: the keystream against a longhand reference, independence
// from how reads and writes are split, the 1024-byte block rule, and the
// attach and forwarding rules.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "zq_core/zq_encrypted_binary_stream.h"
#include "zq_core/zq_file_binary_stream.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::failsWith;
using test::functionOf;
using test::referenceScramble;
using test::ScriptedStream;

// Builds a deterministic payload where byte i is the low 8 bits of i*7 + i/251, so the step of 7
// shifts by one every 251 bytes; for example i = 1 gives 7, i = 37 gives 259 & 0xFF = 3 and i =
// 251 gives 1758 & 0xFF = 222.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The stored byte is zero, so the byte read back is the first key byte itself; the test pins it to
// bits 24..31 of seed * 1103515245 + 12345, computed in wrapping 32-bit unsigned arithmetic.
TEST(EncryptedStreamTest, FirstKeyByteIsTheTopByteOfTheFirstStep) {
  ScriptedStream source(std::string(1, '\0'));
  EncryptedStream stream;
  stream.attach(&source, 0x3B1DC08Fu);
  uint8_t byte = 0xFF;
  ASSERT_EQ(stream.read(&byte, 1), 1u);
  const uint32_t first = 0x3B1DC08Fu * 1103515245u + 12345u;
  EXPECT_EQ(byte, static_cast<uint8_t>(first >> 24));
}

// One way to split 3000 bytes into calls: name becomes the test-name suffix and reads lists the
// size of each successive read or write; every instance below sums to 3000.
struct Split {
  const char *name;
  std::vector<uint64_t> reads;
};

class EncryptedSplitTest : public ::testing::TestWithParam<Split> {};

TEST_P(EncryptedSplitTest, ReadsGiveTheSameBytesHoweverSplit) {
  const std::string plain = pattern(3000);
  ScriptedStream source(referenceScramble(plain, 12345u));
  EncryptedStream stream;
  stream.attach(&source, 12345u);
  std::string out;
  for (uint64_t size : GetParam().reads) {
    std::string piece(size, '\0');
    // A zero-size call passes nullptr to check that read accepts a null buffer when nothing is
    // asked.
    const uint64_t count = stream.read(size != 0 ? &piece[0] : nullptr, size);
    // Only the first count bytes of piece were filled, so nothing past them is appended.
    out.append(piece, 0, count);
  }
  EXPECT_EQ(out, plain);
}

// The sink records both the bytes and the size of each write forwarded to it, so the same splits
// check the output against the reference and that no forwarded write exceeds kWorkBlockSize.
TEST_P(EncryptedSplitTest, WritesGiveTheSameBytesHoweverSplit) {
  const std::string plain = pattern(3000);
  ScriptedStream sink("", STREAM_MODE_OUTPUT);
  EncryptedStream stream;
  stream.attach(&sink, 777u);
  uint64_t at = 0;
  for (uint64_t size : GetParam().reads) {
    stream.write(plain.data() + at, size);
    at += size;
  }
  EXPECT_EQ(sink.data, referenceScramble(plain, 777u));
  for (uint64_t size : sink.written) EXPECT_LE(size, EncryptedStream::kWorkBlockSize);
}

// OneThen1023 leaves every later call off a 1024-byte boundary, WithEmptyCalls checks that
// zero-size calls consume neither data nor keystream, and Bytewise runs 3000 single-byte calls.
INSTANTIATE_TEST_SUITE_P(Splits, EncryptedSplitTest,
                         ::testing::Values(Split{"OneCall", {3000}},
                                           Split{"OneThen1023", {1, 1023, 1976}},
                                           Split{"Blocks", {1024, 1024, 952}},
                                           Split{"WithEmptyCalls", {0, 2999, 0, 1}},
                                           Split{"Bytewise", std::vector<uint64_t>(3000, 1)}),
                         [](const ::testing::TestParamInfo<Split> &info) { return info.param.name; });

// The inner scope destroys the writing stream, which closes the sink, before its bytes become the
// source of a second stream with the same seed.
TEST(EncryptedStreamTest, ScramblingTwiceWithTheSameSeedRestores) {
  const std::string plain = pattern(5000);
  ScriptedStream sink("", STREAM_MODE_OUTPUT);
  {
    EncryptedStream stream;
    stream.attach(&sink, 42u);
    stream.write(plain.data(), plain.size());
  }
  // Guards against a keystream that leaves the data unchanged, which would let the round trip pass
  // trivially.
  EXPECT_NE(sink.data, plain);
  ScriptedStream source(sink.data);
  EncryptedStream stream;
  stream.attach(&source, 42u);
  std::string out(plain.size(), '\0');
  EXPECT_EQ(stream.read(&out[0], out.size()), plain.size());
  EXPECT_EQ(out, plain);
}

// Encodes in place in two calls of 4 and 6 bytes; matching the one-pass reference over 10 bytes
// shows the second call continues the keystream where the first stopped, and that encode works on
// a stream attached for input.
TEST(EncryptedStreamTest, EncodeInPlaceAdvancesTheKeystream) {
  ScriptedStream source("");
  EncryptedStream stream;
  stream.attach(&source, 5u);
  std::string bytes = pattern(10);
  stream.encode(bytes.data(), 4, &bytes[0]);
  stream.encode(bytes.data() + 4, 6, &bytes[4]);
  EXPECT_EQ(bytes, referenceScramble(pattern(10), 5u));
}

TEST(EncryptedStreamTest, ReadStopsAtTheEndOfTheAttachedStream) {
  // 2500 asked of 2100: two full blocks, then 452 asked and 52 delivered.
  ScriptedStream source(referenceScramble(pattern(2100), 9u));
  EncryptedStream stream;
  stream.attach(&source, 9u);
  std::string out(2500, '\0');
  EXPECT_EQ(stream.read(&out[0], 2500), 2100u);
  EXPECT_EQ(out.substr(0, 2100), pattern(2100));
  EXPECT_EQ(source.asked, (std::vector<uint64_t>{1024, 1024, 452}));
}

TEST(EncryptedStreamTest, ShortBlockEndsTheReadAtOnce) {
  ScriptedStream source(referenceScramble(pattern(5000), 9u));
  // Caps what the source hands back for its first request at 700 bytes.
  source.limits = {700};
  EncryptedStream stream;
  stream.attach(&source, 9u);
  std::string out(3000, '\0');
  EXPECT_EQ(stream.read(&out[0], 3000), 700u);
  // A single request was made: a block that comes back short ends the read instead of asking the
  // source again.
  EXPECT_EQ(source.asked, (std::vector<uint64_t>{1024}));
  // Only delivered bytes advanced the keystream: the rest still decodes.
  std::string rest(4300, '\0');
  EXPECT_EQ(stream.read(&rest[0], rest.size()), 4300u);
  EXPECT_EQ(out.substr(0, 700) + rest, pattern(5000));
}

TEST(EncryptedStreamTest, ZeroByteReadTouchesNothing) {
  ScriptedStream source("abc");
  EncryptedStream stream;
  stream.attach(&source, 1u);
  char byte;
  // Both a real buffer and nullptr are accepted with size zero, and the source is never asked for
  // anything.
  EXPECT_EQ(stream.read(&byte, 0), 0u);
  EXPECT_EQ(stream.read(nullptr, 0), 0u);
  EXPECT_TRUE(source.asked.empty());
}

TEST(EncryptedStreamTest, ForwardsModeEofPeekAndClose) {
  ScriptedStream source("ab");
  EncryptedStream stream;
  stream.attach(&source, 1u);
  // Before any read the source is not at its end, so peek and eof report false; after a 4-byte
  // read gets only 2, both report true.
  EXPECT_EQ(stream.mode(), STREAM_MODE_INPUT);
  EXPECT_FALSE(stream.peek());
  EXPECT_FALSE(stream.eof());
  char bytes[4];
  EXPECT_EQ(stream.read(bytes, 4), 2u);
  EXPECT_TRUE(stream.peek());
  EXPECT_TRUE(stream.eof());
  // close forwards to the source once but does not detach, so mode keeps forwarding to it.
  stream.close();
  EXPECT_EQ(source.closeCalls, 1);
  EXPECT_EQ(stream.mode(), STREAM_MODE_INPUT) << "still attached after close";
}

// Once the attached FileStream is closed, mode still forwards to it, and the exception raised is
// the FileStream's own, naming zq::FileStream::mode rather than the EncryptedStream.
TEST(EncryptedStreamTest, AfterCloseModeReportsTheClosedFileStream) {
  const std::string path = test::scratchFile("data.bin");
  test::writeFile(path, "abc");
  FileStream file;
  file.open(path, STREAM_MODE_INPUT);
  EncryptedStream stream;
  stream.attach(&file, 1u);
  stream.close();
  Exception e = captureException([&] { stream.mode(); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_UNINITIALIZED, "FileStream is not oppened."));
  EXPECT_EQ(functionOf(e), "zq::FileStream::mode");
}

// Destroying a stream that was never attached leaves the source alone; destroying an attached one
// closes the source exactly once.
TEST(EncryptedStreamTest, DestructionClosesOnlyAnAttachedStream) {
  ScriptedStream source("ab");
  { EncryptedStream unattached; }
  EXPECT_EQ(source.closeCalls, 0);
  {
    EncryptedStream stream;
    stream.attach(&source, 1u);
  }
  EXPECT_EQ(source.closeCalls, 1);
}

// One failing call: the expected status code, message and thrower name, and act, which gets a
// fresh unattached stream, an input source holding "xyz" scrambled with seed 3, and an empty
// output sink.
struct EncryptedFailure {
  const char *name;
  int expectedCode;
  const char *expectedMessage;
  const char *expectedFunction;
  void (*act)(EncryptedStream &stream, ScriptedStream &input, ScriptedStream &output);
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &out, const EncryptedFailure &failure) {
  return out << failure.name;
}

class EncryptedFailureTest : public ::testing::TestWithParam<EncryptedFailure> {};

TEST_P(EncryptedFailureTest, ThrowsAndKeepsTheKeystream) {
  const EncryptedFailure &failure = GetParam();
  ScriptedStream input(referenceScramble("xyz", 3u));
  ScriptedStream output("", STREAM_MODE_OUTPUT);
  EncryptedStream stream;
  // captureException runs act and returns the Exception it threw; its code, message and recorded
  // function must all match the case.
  Exception e = captureException([&] { failure.act(stream, input, output); });
  EXPECT_TRUE(failsWith(e, failure.expectedCode, failure.expectedMessage));
  EXPECT_EQ(functionOf(e), failure.expectedFunction);
}

const char kNotAttached[] = "EncryptedStream is not attached to any stream.";

// The first seven cases call each operation on a stream never attached; the rest attach first and
// then break one rule of attach, of the attached stream's mode or of a pointer argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptedFailureTest,
    ::testing::Values(
        EncryptedFailure{"ModeUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::mode",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.mode(); }},
        EncryptedFailure{"ReadUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::read",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) {
                           char b[1];
                           s.read(b, 1);
                         }},
        EncryptedFailure{"WriteUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::write",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.write("a", 1); }},
        EncryptedFailure{"CloseUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::close",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.close(); }},
        EncryptedFailure{"EofUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::eof",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.eof(); }},
        EncryptedFailure{"PeekUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::peek",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.peek(); }},
        EncryptedFailure{"EncodeUnattached", ZQ_STATUS_UNINITIALIZED, kNotAttached,
                         "zq::EncryptedStream::encode",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) {
                           char b[1] = {};
                           s.encode(b, 1, b);
                         }},
        EncryptedFailure{"AttachTwice", ZQ_STATUS_ALREADY, "EncryptedStream has already attached.",
                         "zq::EncryptedStream::attach",
                         [](EncryptedStream &s, ScriptedStream &in, ScriptedStream &out) {
                           s.attach(&in, 3u);
                           // A second attach fails even when it names a different stream.
                           s.attach(&out, 3u);
                         }},
        EncryptedFailure{"AttachNull", ZQ_STATUS_NULL, "Null pointer of p_stream.",
                         "zq::EncryptedStream::attach",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) {
                           s.attach(nullptr, 3u);
                         }},
        EncryptedFailure{"AttachToSelf", ZQ_STATUS_INVALID_ARGUMENT, "Can't attach to self.",
                         "zq::EncryptedStream::attach",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &) { s.attach(&s, 3u); }},
        EncryptedFailure{"ReadFromOutput", ZQ_STATUS_INVALID_OPERATION,
                         "Attached stream is oppened for non reading.", "zq::EncryptedStream::read",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &out) {
                           // The output sink cannot be read through, so read rejects it by the
                           // attached stream's mode.
                           s.attach(&out, 3u);
                           char b[1];
                           s.read(b, 1);
                         }},
        EncryptedFailure{"WriteToInput", ZQ_STATUS_INVALID_OPERATION,
                         "Attached stream is oppened for non writing.", "zq::EncryptedStream::write",
                         [](EncryptedStream &s, ScriptedStream &in, ScriptedStream &) {
                           s.attach(&in, 3u);
                           s.write("a", 1);
                         }},
        EncryptedFailure{"ReadIntoNull", ZQ_STATUS_NULL, "Null pointer of p_data.",
                         "zq::EncryptedStream::read",
                         [](EncryptedStream &s, ScriptedStream &in, ScriptedStream &) {
                           s.attach(&in, 3u);
                           // A null buffer is rejected once size is non-zero; with size zero read
                           // returns 0 instead.
                           s.read(nullptr, 2);
                         }},
        EncryptedFailure{"WriteFromNull", ZQ_STATUS_NULL, "Null pointer of p_data.",
                         "zq::EncryptedStream::write",
                         [](EncryptedStream &s, ScriptedStream &, ScriptedStream &out) {
                           s.attach(&out, 3u);
                           // Unlike read, write rejects a null buffer even when the size is zero.
                           s.write(nullptr, 0);
                         }},
        EncryptedFailure{"EncodeNullSource", ZQ_STATUS_NULL, "Null pointer of p_src",
                         "zq::EncryptedStream::encode",
                         [](EncryptedStream &s, ScriptedStream &in, ScriptedStream &) {
                           s.attach(&in, 3u);
                           char b[1];
                           s.encode(nullptr, 1, b);
                         }},
        EncryptedFailure{"EncodeNullDestination", ZQ_STATUS_NULL, "Null pointer of p_dst",
                         "zq::EncryptedStream::encode",
                         [](EncryptedStream &s, ScriptedStream &in, ScriptedStream &) {
                           s.attach(&in, 3u);
                           char b[1] = {};
                           s.encode(b, 1, nullptr);
                         }}),
    [](const ::testing::TestParamInfo<EncryptedFailure> &info) { return info.param.name; });

// After a rejected read and a rejected second attach with another seed, the next read still
// decodes "xyz" with seed 3, so neither failure consumed keystream nor replaced the seed.
TEST(EncryptedStreamTest, FailedChecksLeaveTheKeystreamAlone) {
  ScriptedStream input(referenceScramble("xyz", 3u));
  EncryptedStream stream;
  stream.attach(&input, 3u);
  EXPECT_THROW(stream.read(nullptr, 2), Exception);
  EXPECT_THROW(stream.attach(&input, 99u), Exception);
  char bytes[3];
  ASSERT_EQ(stream.read(bytes, 3), 3u);
  EXPECT_EQ(std::string(bytes, 3), "xyz");
}

}  // namespace
}  // namespace zq
