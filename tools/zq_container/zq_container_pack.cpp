// zq-container pack: reads the named files and writes them as one container,
// then reads the container back to prove that the engine can load it. The
// container is written to a temporary file beside OUT and renamed over OUT
// only once it has been read back, so a failed pack never costs the user an
// existing OUT.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "zq_container_cli.h"
#include "zq_container_writer.h"
#include "zq_class_labels.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"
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

// Refuses an OUT that is one of the inputs (the same file by device and
// inode, whatever the spelling of the path) and an OUT that exists but is no
// regular file: renaming over a device, pipe or folder is never what the user
// meant.
void checkOutput(const std::string &output, const std::vector<Source> &sources) {
  namespace fs = boost::filesystem;
  boost::system::error_code error;
  const fs::file_status status = fs::status(fs::path(output), error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, "zq::cli::runPack", __FILE__, __LINE__,
                    "%s: the output exists and is not a regular file.", output.c_str());
  }
  for (const Source &source : sources) {
    if (source.path == output || fs::equivalent(fs::path(source.path), fs::path(output), error)) {
      throw UsageError("the output " + output + " is also the input of the key " + printableKey(source.key));
    }
  }
}

// The file that OUT's rename replaces: the target of a symbolic link, so
// that packing onto a link updates the file it points at.
boost::filesystem::path renameTarget(const std::string &output) {
  namespace fs = boost::filesystem;
  boost::system::error_code error;
  const fs::path resolved = fs::canonical(fs::path(output), error);
  return error ? fs::path(output) : resolved;
}

// A fresh name beside target, in the same folder so the rename stays on one
// file system and replaces target atomically.
boost::filesystem::path temporaryBeside(const boost::filesystem::path &target) {
  namespace fs = boost::filesystem;
  const fs::path unique = fs::unique_path("%%%%%%%%%%%%");
  return target.parent_path() / fs::path("." + target.filename().string() + "." + unique.string() + ".tmp");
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

  checkOutput(output, sources);

  std::vector<ContainerEntry> entries;
  bool has_spec = false;
  for (const Source &source : sources) {
    entries.push_back({source.key, readWholeFile(source.path)});
    has_spec = has_spec || source.key == "tflite_spec";
    // zq-detect names classes from this stream: refuse one it cannot read.
    if (source.key == "labels") {
      const std::string problem = zq_events::labelsProblem(entries.back().data, nullptr);
      if (!problem.empty()) {
        throw Exception(nullptr, ZQ_STATUS_PARSE_ERROR, "zq::cli::runPack", __FILE__, __LINE__,
                        "%s: %s", source.path.c_str(), problem.c_str());
      }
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
  const boost::filesystem::path target = renameTarget(output);
  const std::string temporary = temporaryBeside(target).string();
  writeContainer(temporary, entries);
  try {
    verifyWritten(temporary, entries);
    if (has_spec) verifySpec(temporary, model.get());
    boost::system::error_code error;
    boost::filesystem::rename(boost::filesystem::path(temporary), target, error);
    if (error) {
      throw Exception(nullptr, ZQ_STATUS_WRITE_ERROR, "zq::cli::runPack", __FILE__, __LINE__,
                      "Can't replace %s: %s", output.c_str(), error.message().c_str());
    }
  } catch (...) {
    removePartialFile(temporary);
    throw;
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace zq
