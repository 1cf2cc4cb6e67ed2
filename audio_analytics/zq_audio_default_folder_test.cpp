// The default model folder: "../share" relative to the folder of the library
// file itself, wherever the library is copied. The test copies the built
// libraries into a fresh tree root/lib and loads the copy with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <ostream>
#include <string>

#include "zq_audio_analytics.h"
#include "zq_audio_test_support.h"

namespace {

namespace fs = boost::filesystem;

// The exported functions of one loaded copy of the library.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string &path) {
    // Kept mapped after dlclose, as the process-wide allocator the library
    // creates lives until the process ends.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_handle == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(m_handle, "zqAudio_Init"));
    release = reinterpret_cast<decltype(release)>(dlsym(m_handle, "zqAudio_Release"));
  }
  ~LoadedLibrary() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  bool ok() const { return m_handle != nullptr && init != nullptr && release != nullptr; }

  // True when an engine with a null model folder can be created.
  bool initWithDefaultFolder() const {
    const zqAudioInitParams params = {16000, 1, 40, nullptr};
    zqAudioEngine *p_engine = init(&params);
    if (p_engine == nullptr) return false;
    release(p_engine);
    return true;
  }

  zqAudioEngine *(*init)(const zqAudioInitParams *) = nullptr;
  int32_t (*release)(zqAudioEngine *) = nullptr;

 private:
  void *m_handle = nullptr;
};

// Copies every shared library of the build's lib folder into root/lib.
void copyLibraries(const fs::path &root) {
  fs::create_directories(root / "lib");
  for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(ZQ_AUDIO_LIBRARY_DIR))) {
    const std::string name = entry.path().filename().string();
    if (fs::is_regular_file(entry.path()) && name.find(".so") != std::string::npos) {
      fs::copy_file(entry.path(), root / "lib" / name, fs::copy_options::overwrite_existing);
    }
  }
}

std::string model() { return zq::test::constantScoresModel(std::vector<float>(8, 0.0f)); }

struct TreeCase {
  const char *name;
  const char *containerFolder;  // relative to the tree's root; null: no container
  bool found;
};

void PrintTo(const TreeCase &c, std::ostream *os) { *os << c.name; }

class DefaultFolderTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(DefaultFolderTest, FindsTheContainerInShareBesideTheLibraryFolder) {
  zq::test::TempFolder tree;
  const fs::path root(tree.path());
  copyLibraries(root);
  if (GetParam().containerFolder != nullptr) {
    fs::create_directories(root / GetParam().containerFolder);
    zq::test::writeModelContainer((root / GetParam().containerFolder).string(), model(),
                                  zq::test::denseSpecJson());
  }
  LoadedLibrary library((root / "lib" / ZQ_AUDIO_LIBRARY_NAME).string());
  ASSERT_TRUE(library.ok()) << dlerror();
  // The current directory plays no part.
  const fs::path previous = fs::current_path();
  fs::current_path(root / "lib");
  EXPECT_EQ(library.initWithDefaultFolder(), GetParam().found);
  fs::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, DefaultFolderTest,
    ::testing::Values(TreeCase{"ShareBesideLib", "share", true},
                      // A copy next to the library is not where it is looked for.
                      TreeCase{"NextToTheLibrary", "lib", false}, TreeCase{"InTheRoot", ".", false},
                      TreeCase{"NoContainer", nullptr, false}),
    [](const ::testing::TestParamInfo<TreeCase> &info) { return info.param.name; });

}  // namespace
