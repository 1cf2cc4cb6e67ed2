// zq-container pack: reads the named files and writes them as one container,
// then reads the container back to prove that the engine can load it. The
// container is written to a temporary file beside OUT and renamed over OUT
// only once it has been read back, so a failed pack never costs the user an
// existing OUT. What every host would refuse at load is refused here: an
// unreadable model or description, a broken optional stream, a container
// larger than the engine loads.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"
#include "zq_container_cli.h"
#include "zq_container_output.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"
#include "zq_model_streams.h"
#include "zq_model_tensors.h"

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

// The description must read as a NetSpec and, with a model beside it, name
// only the model's own tensors.
void verifySpec(const std::string &path, const ModelTensors *p_model) {
  Container container;
  loadContainer(path, container);
  NetSpec spec;
  try {
    spec = NetSpec(container, "tflite_spec");
  } catch (const Exception &e) {
    throw Exception(nullptr, e.code(), "zq::cli::runPack", __FILE__, __LINE__,
                    "The stream \"tflite_spec\" is not a valid network description: %s", e.what());
  }
  if (p_model == nullptr) return;
  const std::string problem = specNamesProblem(*p_model, spec.inputs, spec.outputs);
  if (!problem.empty()) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, "zq::cli::runPack", __FILE__, __LINE__,
                    "The description \"tflite_spec\" does not fit the model: %s", problem.c_str());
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
      if (equals == 0) throw UsageError("no key given before the file in " + arg);
      sources.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
      if (sources.back().path.empty()) throw UsageError("no file given for the key " + sources.back().key);
    }
  }
  if (output.empty()) throw UsageError("pack needs an output: -o OUT");
  if (sources.empty()) throw UsageError("pack needs at least one stream");
  // One more for the description pack may add.
  if (sources.size() + 1 > CONTAINER_MAX_STREAMS) {
    throw UsageError("a container holds at most " + std::to_string(CONTAINER_MAX_STREAMS) + " streams");
  }
  std::set<std::string> keys;
  for (const Source &source : sources) {
    if (!keys.insert(source.key).second) {
      throw UsageError("the key " + printableKey(source.key) + " is given more than once");
    }
  }
  std::vector<NamedInput> inputs;
  for (const Source &source : sources) inputs.push_back({"the key " + printableKey(source.key), source.path});
  checkOutput(output, inputs);

  std::vector<ContainerEntry> entries;
  bool has_spec = false;
  uint64_t total = 0;
  for (const Source &source : sources) {
    entries.push_back({source.key, readWholeFile(source.path, kMaxModelFileBytes)});
    total += entries.back().data.size() + source.key.size() + CONTAINER_HEADER_SIZE + CONTAINER_KEY_LENGTH_SIZE;
    if (total > kMaxModelFileBytes) {
      throw Exception(nullptr, ZQ_STATUS_OUT_OF_RANGE, "zq::cli::runPack", __FILE__, __LINE__,
                      "The container would hold more than the %llu bytes the engine loads.",
                      static_cast<unsigned long long>(kMaxModelFileBytes));
    }
    has_spec = has_spec || source.key == "tflite_spec";
    // Every host reads these streams through libzq_events and refuses a
    // model whose stream breaks its rule: refuse to write one.
    const std::string problem = zq_events::optionalStreamProblem(source.key, entries.back().data);
    if (!problem.empty()) {
      throw Exception(nullptr, ZQ_STATUS_PARSE_ERROR, "zq::cli::runPack", __FILE__, __LINE__, "%s: %s",
                      source.path.c_str(), problem.c_str());
    }
  }
  // The model, when there is one, must be readable; without a description
  // the one the engine needs is written from the model's first input and
  // output.
  std::unique_ptr<ModelTensors> model;
  for (const ContainerEntry &entry : entries) {
    if (entry.key != "tflite") continue;
    try {
      model = std::make_unique<ModelTensors>(readModelTensors(entry.data));
    } catch (const Exception &e) {
      throw Exception(nullptr, e.code(), "zq::cli::runPack", __FILE__, __LINE__,
                      "The stream \"tflite\" is not a readable TensorFlow Lite model: %s", e.what());
    }
  }
  if (model && !has_spec) {
    const std::string spec = specFromModel(*model);
    if (spec.empty()) {
      throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, "zq::cli::runPack", __FILE__, __LINE__,
                      "The model has no named first input and output to describe; give --spec FILE.");
    }
    entries.push_back({"tflite_spec", spec});
    has_spec = true;
    std::fprintf(stderr, "zq-container: no --spec given; the description names the model's first input %s "
                         "and first output %s\n",
                 describeTensor(model->inputs[0]).c_str(), describeTensor(model->outputs[0]).c_str());
  }
  writeOutput(output, inputs, true, [&](const std::string &temporary) {
    writeContainer(temporary, entries);
    verifyWritten(temporary, entries);
    if (has_spec) verifySpec(temporary, model.get());
  });
  return kExitOk;
}

}  // namespace cli
}  // namespace zq
