// zq-test-model: writes a small container the engine can load, for tests and
// as the placeholder default model. The network is the engine's simplest
// form (input [1,96,48,1] -> dense -> 8 logits) with zero weights, so its
// scores are its bias: "--class K" makes class K win every analysis with a
// probability near 1; without it all scores are equal and nothing is ever
// classified (only loud sounds are reported).
//
// "--scores S0,...,S7" sets the eight scores themselves ("nan" and "inf"
// allowed: a broken network). "--stream KEY=BYTES" adds a further stream
// (e.g. model_info, thresholds).
//
// usage: zq-test-model [--class K | --scores LIST] [--labels] [--stream KEY=BYTES]... OUT.bin
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <exception>
#include <string>
#include <vector>

#include "zq_core/zq_container_writer.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"

int main(int argc, char **argv) {
  int winning_class = 0;
  bool with_labels = false;
  std::vector<float> scores;
  bool bad_scores = false;
  std::string out;
  std::vector<zq::ContainerEntry> extra;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--class" && i + 1 < argc) {
      winning_class = std::atoi(argv[++i]);
    } else if (arg == "--scores" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        char *p_end = nullptr;
        scores.push_back(std::strtof(item.c_str(), &p_end));
        bad_scores = bad_scores || item.empty() || *p_end != '\0';
      }
    } else if (arg == "--labels") {
      with_labels = true;
    } else if (arg == "--stream" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos) {
      const std::string item = argv[++i];
      extra.push_back({item.substr(0, item.find('=')), item.substr(item.find('=') + 1)});
    } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
      out = arg;
    } else {
      std::fprintf(stderr, "usage: zq-test-model [--class K | --scores LIST] [--labels] [--stream KEY=BYTES]... OUT.bin\n");
      return 2;
    }
  }
  if (out.empty() || winning_class < 0 || winning_class > 7 || bad_scores ||
      (!scores.empty() && (scores.size() != 8 || winning_class > 0))) {
    std::fprintf(stderr, "usage: zq-test-model [--class K | --scores LIST] [--labels] [--stream KEY=BYTES]... OUT.bin\n");
    return 2;
  }
  try {
    zq::tflite_writer::DenseNetworkSpec spec;
    spec.units = 8;
    spec.bias.assign(8, 0.0f);
    if (winning_class > 0) spec.bias[static_cast<size_t>(winning_class)] = 20.0f;
    if (!scores.empty()) spec.bias = scores;
    std::vector<zq::ContainerEntry> entries;
    entries.push_back({"tflite", zq::tflite_writer::writeDenseNetwork(spec)});
    entries.push_back({"tflite_spec", "{\"inputs\": [\"" + spec.inputName + "\"], \"outputs\": [\"" +
                                          spec.denseName + "\"]}"});
    if (with_labels) {
      entries.push_back({"labels", "[\"background\", \"alarm\", \"siren\", \"glass breaking\", \"bang\", "
                                   "\"dog bark\", \"scream\", \"speech\"]"});
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    zq::writeContainer(out, entries);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq-test-model: %s\n", e.what());
    return 1;
  }
  return 0;
}
