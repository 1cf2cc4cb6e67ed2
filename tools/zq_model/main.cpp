// zq-model: writes the TensorFlow Lite file of the sound classifier from the
// weights exported by the training recipe.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "zq_classifier_graph.h"
#include "zq_exported_weights.h"

namespace {

const char kUsage[] = "usage: zq-model --weights WEIGHTS.bin -o MODEL.tflite\n";

// Each option takes the following argument. An unknown argument, or an option given without its
// value, prints usage to stderr and exits 2. Help exits 0 at once, even if other arguments follow
// it.
int run(int argc, char **argv) {
  std::string weights_path;
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--weights" && i + 1 < argc) {
      weights_path = argv[++i];
    } else if (arg == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (weights_path.empty() || out_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string model = zq::buildClassifierModel(zq::ExportedWeights::load(weights_path));
  // The stream state is checked only after close, so a failure to open, write or flush is caught
  // here. The partial output file is then removed and the tool exits 1.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(model.data(), static_cast<std::streamsize>(model.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "zq-model: cannot write %s\n", out_path.c_str());
    std::remove(out_path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Errors from loading the weights or building the graph end up here with exit status 1.
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq-model: %s\n", e.what());
    return 1;
  }
}
