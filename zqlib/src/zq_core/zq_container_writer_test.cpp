// writeContainer: the bytes it writes, what loadContainer reads back, and
// its refusals and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_net_container.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;

// Builds 10240 bytes: every byte value from 0 to 255, repeated 40 times, so the payload includes
// NUL and high bytes and the keystream runs over a long stretch.
std::string allBytes() {
  std::string bytes;
  for (int repeat = 0; repeat < 40; ++repeat) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

TEST(ContainerWriterTest, WritesTheScrambledEntriesInOrder) {
  // The third entry has an empty key and empty data; validate refuses only an empty list, more
  // than CONTAINER_MAX_STREAMS entries, oversize keys and duplicates, so it is accepted.
  const std::vector<ContainerEntry> entries = {{"tflite", allBytes()}, {"tflite_spec", "{}"}, {"", ""}};
  const std::string path = test::scratchFile("out.bin");
  writeContainer(path, entries);
  std::vector<test::RawEntry> raw;
  for (const ContainerEntry &e : entries) raw.push_back(test::entry(e.key, e.data));
  // The expected bytes are built separately by the test helpers: plain entries joined, then
  // scrambled with CONTAINER_SEED as one sequence over the whole file.
  EXPECT_EQ(test::readFile(path), test::referenceScramble(test::plainContainer(raw), CONTAINER_SEED));
}

TEST(ContainerWriterTest, LoadContainerReadsEveryStreamBack) {
  const std::vector<ContainerEntry> entries = {
      {"tflite", allBytes()}, {"tflite_spec", "{\"inputs\":[\"i\"],\"outputs\":[\"o\"]}"}, {"labels", "a\nb\n"}};
  // None of the folders on this path exist yet; writeContainer creates them through createDirs on
  // the parent path before it writes.
  const std::string path = test::scratchDir() + "/missing/folder/zq_audio.bin";
  writeContainer(path, entries);
  Container container;
  loadContainer(path, container);
  // Keys come back in the order the entries were given.
  EXPECT_EQ(container.keys(), (std::vector<std::string>{"tflite", "tflite_spec", "labels"}));
  for (const ContainerEntry &e : entries) {
    std::vector<char> bytes;
    readStream(container, e.key, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), e.data) << e.key;
  }
}

TEST(ContainerWriterTest, ReplacesAnExistingFile) {
  const std::string path = test::scratchFile("out.bin");
  writeContainer(path, {{"a", std::string(5000, 'x')}});
  // The second file is much shorter than the first; fopen with "wb" truncates, so no bytes of the
  // 5000-byte entry are left behind for loadContainer to read.
  writeContainer(path, {{"b", "y"}});
  Container container;
  loadContainer(path, container);
  EXPECT_EQ(container.keys(), std::vector<std::string>{"b"});
}

struct Refusal {
  const char *name;
  std::vector<ContainerEntry> entries;
  int code;
};

std::ostream &operator<<(std::ostream &out, const Refusal &r) { return out << r.name; }

class ContainerWriterRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ContainerWriterRefusalTest, ThrowsBeforeTouchingTheFile) {
  const std::string path = test::scratchFile("out.bin");
  // The path is removed first, so the exists check below proves that validate threw before any
  // folder or file was touched.
  boost::filesystem::remove(path);
  Exception e = captureException([&] { writeContainer(path, GetParam().entries); });
  EXPECT_EQ(e.code(), GetParam().code) << e.what();
  EXPECT_FALSE(boost::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerWriterRefusalTest,
                         ::testing::Values(Refusal{"NoEntries", {}, ZQ_STATUS_INVALID_ARGUMENT},
                                           Refusal{"DuplicateKey", {{"k", "1"}, {"j", ""}, {"k", "2"}},
                                                   ZQ_STATUS_ALREADY}),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

TEST(ContainerWriterTest, UnopenablePathFails) {
  const std::string folder = test::scratchDir();
  // The folder itself is used as the file path, so fopen fails and the error is OPEN_ERROR;
  // nothing was written, so no clean-up runs.
  Exception e = captureException([&] { writeContainer(folder, {{"k", "v"}}); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OPEN_ERROR);
  EXPECT_TRUE(boost::filesystem::is_directory(folder)) << "the folder is left alone";
}

#if !defined(_WIN32)
// /dev/full opens but fails writes with no space left; the check that it still exists shows that
// removePartialFile leaves anything that is not a regular file in place.
TEST(ContainerWriterTest, FailedFlushIsReportedAndDevicesAreNeverRemoved) {
  if (!boost::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Exception e = captureException([] { writeContainer("/dev/full", {{"k", "v"}}); });
  EXPECT_EQ(e.code(), ZQ_STATUS_WRITE_ERROR);
  EXPECT_TRUE(boost::filesystem::exists("/dev/full"));
}
#endif

}  // namespace
}  // namespace zq
