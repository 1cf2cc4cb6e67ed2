// zq-container pack: reads the named files and writes them as one container,
// then reads the container back to prove that the engine can load it.
#include <string>
#include <vector>

#include "zq_container_cli.h"
#include "zq_container_writer.h"
#include "zq_labels_check.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace cli {

namespace {

struct Source {
  std::string key;
  std::string path;
};

// Reads the container back as the engine would and compares every stream;
// a description stored under "tflite_spec" must also read as a NetSpec.
void verifyWritten(const std::string &path, const std::vector<ContainerEntry> &entries) {
  Container container;
  loadContainer(path, container);
  for (const ContainerEntry &entry : entries) {
    std::vector<char> bytes;
    readStream(container, entry.key, bytes);
    if (std::string(bytes.begin(), bytes.end()) != entry.data) {
      throw Exception(nullptr, ZQ_STATUS_WRITE_ERROR, "zq::cli::runPack", __FILE__, __LINE__,
                      "Stream %s reads back differently from what was written.",
                      printableKey(entry.key).c_str());
    }
  }
}

void verifySpec(const std::string &path) {
  Container container;
  loadContainer(path, container);
  try {
    NetSpec spec(container, "tflite_spec");
  } catch (const Exception &e) {
    throw Exception(nullptr, e.code(), "zq::cli::runPack", __FILE__, __LINE__,
                    "The stream \"tflite_spec\" is not a valid network description: %s", e.what());
  }
}

}  // namespace

int runPack(const std::vector<std::string> &args) {
  std::string output;
  std::vector<Source> sources;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    auto value = [&](const char *p_option) -> std::string {
      if (i + 1 >= args.size()) throw UsageError(std::string("option ") + p_option + " needs a value");
      return args[++i];
    };
    if (arg == "-o" || arg == "--output") {
      if (!output.empty()) throw UsageError("the output is given more than once");
      output = value(arg.c_str());
      if (output.empty()) throw UsageError("the output path is empty");
    } else if (arg == "--model") {
      sources.push_back({"tflite", value("--model")});
    } else if (arg == "--spec") {
      sources.push_back({"tflite_spec", value("--spec")});
    } else if (arg == "--labels") {
      sources.push_back({"labels", value("--labels")});
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else {
      const size_t equals = arg.find('=');
      if (equals == std::string::npos) throw UsageError("expected KEY=FILE, got " + arg);
      sources.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
      if (sources.back().path.empty()) throw UsageError("no file given for the key " + sources.back().key);
    }
  }
  if (output.empty()) throw UsageError("pack needs an output: -o OUT");
  if (sources.empty()) throw UsageError("pack needs at least one stream");
  for (size_t i = 0; i < sources.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (sources[i].key == sources[j].key) {
        throw UsageError("the key " + printableKey(sources[i].key) + " is given more than once");
      }
    }
  }

  std::vector<ContainerEntry> entries;
  bool has_spec = false;
  for (const Source &source : sources) {
    entries.push_back({source.key, readWholeFile(source.path)});
    has_spec = has_spec || source.key == "tflite_spec";
    // zq-detect names classes from this stream: refuse one it cannot read.
    if (source.key == "labels") {
      const std::string problem = labelsProblem(entries.back().data, nullptr);
      if (!problem.empty()) {
        throw Exception(nullptr, ZQ_STATUS_PARSE_ERROR, "zq::cli::runPack", __FILE__, __LINE__,
                        "%s: %s", source.path.c_str(), problem.c_str());
      }
    }
  }
  writeContainer(output, entries);
  try {
    verifyWritten(output, entries);
    if (has_spec) verifySpec(output);
  } catch (...) {
    removePartialFile(output);
    throw;
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace zq
