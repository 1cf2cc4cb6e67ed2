/*
 * Unit tests for the three path helpers: table-driven cases for joinPath and parentPath, with
 * separate Windows and POSIX tables where spellings differ, and a fixture that gives each
 * createDirs test its own temporary folder. The tables pin exact strings, so a change in how
 * separators are added or kept shows up as a failed case.
 */
#include "zq_core/zq_file_system.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>

#include "zq_core_test_util.h"

namespace zq {
namespace {

namespace fs = boost::filesystem;

// One joinPath call; empty parts are expected to be skipped without adding a separator.
struct JoinCase {
  const char *base;
  const char *part1;
  const char *part2;
  const char *part3;
  const char *part4;
  const char *expected;
};

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, AppendsNonEmptyPartsWithOneSeparator) {
  const JoinCase &c = GetParam();
  EXPECT_EQ(joinPath(c.base, c.part1, c.part2, c.part3, c.part4), c.expected);
}

#if defined(_WIN32)
// Windows spellings: the separator put in is a backslash; a slash, a
// backslash or a drive colon already ending the path, or a separator
// starting the part, means none is added. Nothing is normalised.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPath,
    ::testing::Values(JoinCase{"C:\\models", "zq_audio.bin", "", "", "", "C:\\models\\zq_audio.bin"},
                      JoinCase{"C:\\models\\", "zq_audio.bin", "", "", "", "C:\\models\\zq_audio.bin"},
                      JoinCase{"C:\\models/", "zq_audio.bin", "", "", "", "C:\\models/zq_audio.bin"},
                      JoinCase{"C:", "zq_audio.bin", "", "", "", "C:zq_audio.bin"},
                      JoinCase{"", "zq_audio.bin", "", "", "", "zq_audio.bin"},
                      JoinCase{"D:\\app\\bin", "../share", "zq_audio.bin", "", "",
                               "D:\\app\\bin\\../share\\zq_audio.bin"},
                      JoinCase{"x", "", "y", "", "z", "x\\y\\z"},
                      JoinCase{"a", "\\b", "", "", "", "a\\b"},
                      JoinCase{"a", "/b", "", "", "", "a/b"},
                      JoinCase{"a/b", "c", "", "", "", "a/b\\c"},
                      JoinCase{"\\\\server\\share", "m.bin", "", "", "", "\\\\server\\share\\m.bin"},
                      JoinCase{"", "", "", "", "", ""}));

// With two arguments the later parts take their defaults, and the expected text shows they add
// nothing.
TEST(JoinPath, DefaultsLeaveOutTheLaterParts) {
  EXPECT_EQ(joinPath("folder", "zq_audio.bin"), "folder\\zq_audio.bin");
}
#else
// POSIX spellings: the separator is a slash; a backslash is an ordinary
// character of a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPath,
    ::testing::Values(JoinCase{"/data", "zq_audio.bin", "", "", "", "/data/zq_audio.bin"},
                      JoinCase{"/data/", "zq_audio.bin", "", "", "", "/data/zq_audio.bin"},
                      JoinCase{"", "zq_audio.bin", "", "", "", "zq_audio.bin"},
                      JoinCase{"x", "", "y", "", "z", "x/y/z"},
                      JoinCase{"a", "b", "c", "d", "e", "a/b/c/d/e"},
                      JoinCase{"a", "/b", "", "", "", "a/b"},
                      JoinCase{"", "", "", "", "", ""},
                      JoinCase{"base", "", "", "", "", "base"},
                      JoinCase{"..", "share", "", "", "", "../share"},
                      JoinCase{"a\\b", "c", "", "", "", "a\\b/c"}));

TEST(JoinPath, DefaultsLeaveOutTheLaterParts) {
  EXPECT_EQ(joinPath("folder", "zq_audio.bin"), "folder/zq_audio.bin");
}
#endif

struct ParentCase {
  const char *path;
  const char *expected;
};

class ParentPath : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentPath, TakesTheFolderPart) {
  EXPECT_EQ(parentPath(GetParam().path), GetParam().expected);
}

// Shared by both platforms; "dir/" loses its slash and then has no folder part, and "/" becomes
// empty, so both give an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, ParentPath,
                         ::testing::Values(ParentCase{"/data/model.bin", "/data"},
                                           ParentCase{"out/tensor.txt", "out"},
                                           ParentCase{"model.bin", ""},
                                           ParentCase{"/data/sub/", "/data"},
                                           ParentCase{"a/b\\", "a"},
                                           ParentCase{"", ""},
                                           ParentCase{"/", ""},
                                           ParentCase{"dir/", ""}));

#if defined(_WIN32)
// Drive letters and backslashes; one trailing separator is dropped first.
INSTANTIATE_TEST_SUITE_P(WindowsCases, ParentPath,
                         ::testing::Values(ParentCase{"C:\\data\\model.bin", "C:\\data"},
                                           ParentCase{"C:\\data\\sub\\", "C:\\data"},
                                           ParentCase{"C:\\data/sub/", "C:\\data"},
                                           ParentCase{"out\\tensor.txt", "out"},
                                           ParentCase{"D:\\app\\bin\\../share\\zq_audio.bin",
                                                      "D:\\app\\bin\\../share"},
                                           ParentCase{"C:model.bin", "C:"}));
#endif

// Runs each test in a fresh folder under the system's temporary folder.
class CreateDirs : public ::testing::Test {
 protected:
  // Each % of the pattern becomes a random hex digit, so separate runs get separate folders.
  void SetUp() override {
    root = fs::temp_directory_path() / fs::unique_path("zq_create_dirs_%%%%-%%%%-%%%%");
    fs::create_directories(root);
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Path under the fixture folder, as a string for the functions under test.
  std::string at(const std::string &relative) const { return (root / relative).string(); }

  fs::path root;
};

// An empty path returns false without touching the file system.
TEST_F(CreateDirs, EmptyPathIsNoWork) { EXPECT_FALSE(createDirs("")); }

// createDirs returns true because create_directories made at least one level.
TEST_F(CreateDirs, CreatesEveryMissingLevel) {
  EXPECT_TRUE(createDirs(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(root / "a"));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

// The current folder is restored before the checks, so later expectations and TearDown do not run
// with root as the current folder.
TEST_F(CreateDirs, RelativePathIsResolvedAgainstTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  const bool created = createDirs("a/b/c");
  fs::current_path(previous);
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

// The second call sees an existing folder and returns false; a regular file at the path also gives
// false and is not replaced.
TEST_F(CreateDirs, ExistingFolderOrFileIsLeftAlone) {
  ASSERT_TRUE(createDirs(at("here")));
  EXPECT_FALSE(createDirs(at("here")));

  const fs::path file = root / "plain.txt";
  std::ofstream(file.string()) << "x";
  EXPECT_FALSE(createDirs(file.string()));
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A path through a regular file makes create_directories fail, which surfaces as the OPEN_ERROR
// exception whose text starts with the path and ends with the system's message.
TEST_F(CreateDirs, ParentThatIsAFileThrowsOpenError) {
  const fs::path file = root / "plain.txt";
  std::ofstream(file.string()) << "x";
  const std::string target = (file / "sub").string();

  // captureException runs the call and hands back the Exception it threw.
  const Exception e = test::captureException([&] { createDirs(target); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OPEN_ERROR);
  EXPECT_EQ(test::functionOf(e), "zq::createDirs");
  const std::string prefix = "Failed to create directory: " + target + ", message: ";
  const std::string message = e.what();
  // Only the prefix is compared, since the system's message text differs between platforms.
  ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
  EXPECT_GT(message.size(), prefix.size()) << "the system's message follows";
  EXPECT_FALSE(fs::exists(file / "sub"));
}

#if defined(_WIN32)
// Backslashes are separators here, so three nested folders result, not one folder with backslashes
// in its name.
TEST_F(CreateDirs, BackslashRelativePathCreatesEveryLevel) {
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  const bool created = createDirs("a\\b\\c");
  fs::current_path(previous);
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
}

TEST_F(CreateDirs, DriveQualifiedPathCreatesEveryLevel) {
  // root is absolute with a drive letter (C:\...\Temp\...); spell it with
  // backslashes only.
  std::string target = root.string() + "\\d\\e";
  // root.string() may mix separators; rewriting every slash gives a path spelled with backslashes
  // only.
  for (char &c : target) {
    if (c == '/') c = '\\';
  }
  // Checks the premise that the temporary folder sits on a drive letter.
  ASSERT_EQ(target[1], ':') << target;
  EXPECT_TRUE(createDirs(target));
  EXPECT_TRUE(fs::is_directory(root / "d" / "e"));
  EXPECT_FALSE(createDirs(target)) << "now it exists";
}
#endif

// parentPath gives an empty string for a bare file name, and createDirs treats empty as nothing to
// do, so the pair can be called before writing such a file without error.
TEST_F(CreateDirs, ParentOfAFileInTheCurrentFolderNeedsNoFolder) {
  EXPECT_FALSE(createDirs(parentPath("model.bin")));
}

}  // namespace
}  // namespace zq
