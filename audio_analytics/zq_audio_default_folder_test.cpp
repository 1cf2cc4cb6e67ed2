// The default model folder: "../share" relative to the folder of the library
// file itself, wherever the library is copied. The test copies the built
// libraries into a fresh tree (root/lib, on Windows root/bin with the DLLs)
// and loads the copy at run time (dlopen, LoadLibraryEx).
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <ostream>
#include <string>

#include "zq_audio_analytics.h"
#include "zq_audio_test_support.h"

namespace {

namespace fs = boost::filesystem;

#if defined(_WIN32)
constexpr const char *kLibraryFolder = "bin";
constexpr const char *kLibraryExtension = ".dll";
#else
constexpr const char *kLibraryFolder = "lib";
constexpr const char *kLibraryExtension = ".so";
#endif

// The exported functions of one loaded copy of the library.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const fs::path &path) {
#if defined(_WIN32)
    // The copy's own folder is searched for its imports (zq_memory.dll,
    // tensorflowlite_c.dll), as for a host that loads it from its tree.
    m_handle = LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_handle == nullptr) return;
    init = reinterpret_cast<decltype(init)>(
        reinterpret_cast<void (*)()>(GetProcAddress(m_handle, "zqAudio_Init")));
    release = reinterpret_cast<decltype(release)>(
        reinterpret_cast<void (*)()>(GetProcAddress(m_handle, "zqAudio_Release")));
#else
    // Kept mapped after dlclose, as the process-wide allocator the library
    // creates lives until the process ends.
    m_handle = dlopen(path.string().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m_handle == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(m_handle, "zqAudio_Init"));
    release = reinterpret_cast<decltype(release)>(dlsym(m_handle, "zqAudio_Release"));
#endif
  }
  ~LoadedLibrary() {
#if defined(_WIN32)
    // Unloaded, so that the next tree's copy is a module of its own.
    if (m_handle != nullptr) FreeLibrary(m_handle);
#else
    if (m_handle != nullptr) dlclose(m_handle);
#endif
  }
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;

  bool ok() const { return m_handle != nullptr && init != nullptr && release != nullptr; }

  // Why loading failed, for the test's message.
  static std::string error() {
#if defined(_WIN32)
    return "LoadLibraryEx error " + std::to_string(GetLastError());
#else
    const char *p_text = dlerror();
    return p_text != nullptr ? p_text : "";
#endif
  }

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
#if defined(_WIN32)
  HMODULE m_handle = nullptr;
#else
  void *m_handle = nullptr;
#endif
};

// Copies every shared library of the build's library folder into
// root/<kLibraryFolder>.
void copyLibraries(const fs::path &root) {
  fs::create_directories(root / kLibraryFolder);
  for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(ZQ_AUDIO_LIBRARY_DIR))) {
    const std::string name = entry.path().filename().string();
    if (fs::is_regular_file(entry.path()) && name.find(kLibraryExtension) != std::string::npos) {
      fs::copy_file(entry.path(), root / kLibraryFolder / name, fs::copy_options::overwrite_existing);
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
  LoadedLibrary library(root / kLibraryFolder / ZQ_AUDIO_LIBRARY_NAME);
  ASSERT_TRUE(library.ok()) << LoadedLibrary::error();
  // The current directory plays no part.
  const fs::path previous = fs::current_path();
  fs::current_path(root / kLibraryFolder);
  EXPECT_EQ(library.initWithDefaultFolder(), GetParam().found);
  fs::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, DefaultFolderTest,
    ::testing::Values(TreeCase{"ShareBesideLib", "share", true},
                      // A copy next to the library is not where it is looked for.
                      TreeCase{"NextToTheLibrary", kLibraryFolder, false},
                      TreeCase{"InTheRoot", ".", false},
                      TreeCase{"NoContainer", nullptr, false}),
    [](const ::testing::TestParamInfo<TreeCase> &info) { return info.param.name; });

// A library installed under a folder whose name is not ASCII. The engine
// works on narrow strings: on Linux they are the file name's bytes, so any
// name works; on Windows they are in the ANSI code page (the conversion of
// Boost.Filesystem and of the C runtime's fopen), so the default model is
// found exactly when that code page can spell the folder's name, and
// otherwise zqAudio_Init returns null (name a modelFolder then).
struct NameCase {
  const char *label;
  const char *utf8;
  const wchar_t *wide;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

fs::path folderName(const NameCase &c) {
#if defined(_WIN32)
  return fs::path(std::wstring(c.wide));
#else
  return fs::path(std::string(c.utf8));
#endif
}

// Whether narrow strings can carry the name on this system.
bool narrowCanSpell(const NameCase &c) {
#if defined(_WIN32)
  if (GetACP() == CP_UTF8) return true;
  BOOL lossy = FALSE;
  char narrow[256];
  const int length =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, c.wide, -1, narrow, sizeof narrow, nullptr, &lossy);
  return length > 0 && !lossy;
#else
  (void)c;
  return true;
#endif
}

class NonAsciiTreeTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NonAsciiTreeTest, FindsTheDefaultModelWhenNarrowStringsCanSpellTheFolder) {
  zq::test::TempFolder tree;
  const fs::path root = fs::path(tree.path()) / folderName(GetParam());
  copyLibraries(root);
  // Written under an ASCII name, then copied by wide-capable paths.
  const fs::path staging = fs::path(tree.path()) / "staging";
  fs::create_directories(staging);
  zq::test::writeModelContainer(staging.string(), model(), zq::test::denseSpecJson());
  fs::create_directories(root / "share");
  fs::copy_file(staging / "zq_audio.bin", root / "share" / "zq_audio.bin");

  LoadedLibrary library(root / kLibraryFolder / ZQ_AUDIO_LIBRARY_NAME);
  ASSERT_TRUE(library.ok()) << LoadedLibrary::error();
  EXPECT_EQ(library.initWithDefaultFolder(), narrowCanSpell(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NonAsciiTreeTest,
    ::testing::Values(NameCase{"Latin", "zq_\xc3\xa9t\xc3\xa9_\xc3\x9f", L"zq_\u00e9t\u00e9_\u00df"},
                      NameCase{"Japanese", "zq_\xe6\x97\xa5\xe6\x9c\xac", L"zq_\u65e5\u672c"},
                      NameCase{"Emoji", "zq_\xf0\x9f\x8e\xb5", L"zq_\U0001F3B5"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

}  // namespace
