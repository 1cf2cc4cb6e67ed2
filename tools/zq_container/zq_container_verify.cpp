// zq-container verify: loads a container's network exactly as the engine
// does (TensorFlow Lite backend on the CPU, names from the JSON description,
// the backend's layouts), prints its inputs and outputs, runs it once on
// silence-like zeros, and says whether the engine can use it.
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_container_cli.h"
#include "zq_class_labels.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"
#include "zq_core/zq_tensor.h"
#include "zq_model_tensors.h"
#include "zq_network_check.h"

namespace zq {
namespace cli {

namespace {

constexpr size_t kEngineScores = 8;  // background and classes 1..7

std::string describeLayout(const TensorLayout &layout) {
  std::string shape = "[";
  for (int i = 0; i < static_cast<int>(layout.size.axisCount()); ++i) {
    if (i > 0) shape += ",";
    shape += std::to_string(layout.size[i]);
  }
  shape += "]";
  return std::string(TensorLayout::dataTypeName(layout.dataType)) + " " + shape + " " +
         TensorLayout::formatName(layout.format) + ", " + std::to_string(layout.elementCount) +
         " values";
}

// The labels stream, when present, must be a JSON array of 8 strings.
bool checkLabels(Container &container, std::string *p_problem) {
  if (!container.hasStream("labels")) return true;
  std::vector<char> bytes;
  readStream(container, "labels", bytes);
  std::vector<std::string> names;
  *p_problem = zq_events::labelsProblem(std::string(bytes.begin(), bytes.end()), &names);
  if (!names.empty()) {
    std::string joined;
    for (const std::string &name : names) joined += (joined.empty() ? "" : ", ") + name;
    std::printf("labels:  %s\n", joined.c_str());
  }
  return p_problem->empty();
}

}  // namespace

int runVerify(const std::vector<std::string> &args) {
  if (args.size() != 1) throw UsageError("verify needs exactly one container FILE");
  const std::string &path = args[0];
  // The container first, so that a broken file is named before the network
  // is looked at; its labels are checked at the end.
  Container container;
  loadContainerFile(path, &container);

  // The model's own names first: a description that names tensors the model
  // does not have is explained with the real names, before the backend
  // refuses it.
  if (container.hasStream("tflite")) {
    std::vector<char> model;
    readStream(container, "tflite", model);
    ModelTensors tensors;
    try {
      tensors = readModelTensors(std::string(model.begin(), model.end()));
    } catch (const std::exception &e) {
      std::printf("problem: the \"tflite\" stream is not a readable TensorFlow Lite model: %s\n", e.what());
      std::printf("verdict: NOT usable by the engine\n");
      return kExitFileError;
    }
    std::fputs(describeModelTensors(tensors, "").c_str(), stdout);
    if (container.hasStream("tflite_spec")) {
      const NetSpec spec(container, "tflite_spec");
      const std::string problem = specNamesProblem(tensors, spec.inputs, spec.outputs);
      if (!problem.empty()) {
        std::printf("problem: the description \"tflite_spec\" does not fit the model: %s\n", problem.c_str());
        std::printf("verdict: NOT usable by the engine\n");
        return kExitFileError;
      }
    }
  }

  std::shared_ptr<INetBackend> backend(createNetBackendTFlite(DEVICE_CPU, 0),
                                       [](INetBackend *p_backend) { delete p_backend; });
  backend->load(path, std::vector<std::string>(), std::vector<std::string>(), std::string(),
                std::string());

  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  for (size_t i = 0; i < backend->inputNames().size(); ++i) {
    inputs.emplace_back(backend->srcLayout(i), DeviceContext());
    std::printf("input %zu:  \"%s\"  %s\n", i, backend->inputNames()[i].c_str(),
                describeLayout(inputs.back().layout()).c_str());
  }
  for (size_t i = 0; i < backend->outputNames().size(); ++i) {
    outputs.emplace_back(backend->dstLayout(i), DeviceContext());
    std::printf("output %zu: \"%s\"  %s\n", i, backend->outputNames()[i].c_str(),
                describeLayout(outputs.back().layout()).c_str());
  }

  std::vector<std::string> problems;
  try {
    checkAnalysableNetwork(*backend, inputs, outputs);
  } catch (const std::exception &e) {
    problems.push_back(e.what());
  }
  if (problems.empty()) {
    try {
      backend->forward(inputs, outputs);
    } catch (const Exception &e) {
      problems.push_back(std::string("running the network failed: ") + e.what());
    }
  }
  if (problems.empty()) {
    const int64_t scores = outputs[0].layout().elementCount;
    std::printf("run:     one inference on zeros gave %lld scores\n", static_cast<long long>(scores));
    if (scores != static_cast<int64_t>(kEngineScores)) {
      problems.push_back("the first output holds " + std::to_string(scores) +
                         " scores, not 8 (background and classes 1 to 7)");
    }
  }
  std::string label_problem;
  if (!checkLabels(container, &label_problem)) problems.push_back(label_problem);

  if (problems.empty()) {
    std::printf("verdict: usable by the engine\n");
    return kExitOk;
  }
  for (const std::string &problem : problems) std::printf("problem: %s\n", problem.c_str());
  std::printf("verdict: NOT usable by the engine\n");
  return kExitFileError;
}

}  // namespace cli
}  // namespace zq
