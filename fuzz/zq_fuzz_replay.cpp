// Replays corpus files through a fuzz target without libFuzzer: every file
// named on the command line, and every file inside each folder named there
// (in name order), is passed to LLVMFuzzerTestOneInput once. Used by ctest
// with any compiler; exits 1 when a path cannot be read.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_fuzz_target.h"

namespace fs = boost::filesystem;

namespace {

bool replayFile(const fs::path &path) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path path(argv[i]);
    boost::system::error_code error;
    if (fs::is_directory(path, error)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry &item : fs::directory_iterator(path)) {
        if (fs::is_regular_file(item.path())) files.push_back(item.path());
      }
      std::sort(files.begin(), files.end());
      for (const fs::path &file : files) {
        if (!replayFile(file)) return 1;
        ++count;
      }
    } else {
      if (!replayFile(path)) return 1;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return count == 0 ? 1 : 0;
}
