// zq-container verify: loads a container's network exactly as the engine
// does (TensorFlow Lite backend on the CPU, names from the JSON description,
// the backend's layouts), prints its inputs and outputs, runs it once on
// silence-like zeros, and says whether the engine can use it: also whether
// the scores it gave are finite and the optional streams follow their rules.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_container_cli.h"
#include "zq_class_labels.h"
#include "zq_model_streams.h"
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

// The optional streams every host reads through libzq_events: each one
// present must follow its rule, since every host refuses a model whose
// stream breaks it. The labels are printed (escaped) when they can be read.
void checkOptionalStreams(Container &container, std::vector<std::string> *p_problems) {
  for (const char *key : {"labels", "model_info", "thresholds"}) {
    if (!container.hasStream(key)) continue;
    std::vector<char> bytes;
    readStream(container, key, bytes);
    const std::string text(bytes.begin(), bytes.end());
    if (std::string(key) == "labels") {
      std::vector<std::string> names;
      zq_events::labelsProblem(text, &names);
      std::string joined;
      for (const std::string &name : names) joined += (joined.empty() ? "" : ", ") + printableKey(name);
      if (!names.empty()) std::printf("labels:  %s\n", joined.c_str());
    }
    const std::string problem = zq_events::optionalStreamProblem(key, text);
    if (!problem.empty()) p_problems->push_back(problem);
  }
}

// How many of the first output's float scores are NaN or infinite: the
// engine cannot rank such scores, so such a network is of no use to it.
size_t nonFiniteScores(const Tensor &scores) {
  const unsigned char *p_bytes = static_cast<const unsigned char *>(scores.data());
  size_t count = 0;
  for (int64_t i = 0; i < scores.layout().elementCount; ++i) {
    float value = 0.0f;
    std::memcpy(&value, p_bytes + i * static_cast<int64_t>(sizeof value), sizeof value);
    count += std::isfinite(value) ? 0 : 1;
  }
  return count;
}

}  // namespace

int runVerify(const std::vector<std::string> &args) {
  if (args.size() != 1) throw UsageError("verify needs exactly one container FILE");
  const std::string &path = args[0];
  // The container first, so that a broken file is named before the network
  // is looked at; its labels are checked at the end.
  Container container;
  loadContainerFile(path, &container);

  if (!container.hasStream("tflite")) {
    std::printf("problem: the container has no \"tflite\" stream (the TensorFlow Lite network the engine runs)\n");
    std::printf("verdict: NOT usable by the engine\n");
    return kExitFileError;
  }
  // The model's own names first: a description that names tensors the model
  // does not have is explained with the real names, before the backend
  // refuses it.
  {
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
    const size_t non_finite = nonFiniteScores(outputs[0]);
    if (non_finite > 0) {
      problems.push_back("the run on zeros gave " + std::to_string(non_finite) +
                         " scores that are NaN or infinite; the engine cannot classify with them");
    }
  }
  checkOptionalStreams(container, &problems);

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
