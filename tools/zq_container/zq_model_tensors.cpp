/*
 * Reads a TensorFlow Lite model's inputs, outputs and named tensors into a ModelTensors value,
 * then formats and checks that value. readModelTensors fills it through the backend's model view,
 * which it opens for the format only. describeTensor and describeModelTensors turn the value into
 * text. specNamesProblem compares a description's names against it, and specFromModel builds a
 * minimal JSON description from it. Every function after readModelTensors works only on the
 * ModelTensors value, so the model bytes are parsed once.
 */
#include "zq_model_tensors.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_view.h"

namespace zq {
namespace cli {

namespace {

// Names of the TfLiteType numbers of TensorFlow Lite 2.9.
std::string typeName(int32_t type) {
  // The table is indexed by the type number. A number past its end or below zero falls through to
  // the next line, so 42 prints as "type 42".
  static const char *const kNames[] = {"none",      "float32", "int32",  "uint8",   "int64",   "string",
                                       "bool",      "int16",   "complex64", "int8", "float16", "float64",
                                       "complex128", "uint64", "resource", "variant", "uint32", "uint16"};
  if (type >= 0 && type < static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return kNames[type];
  return "type " + std::to_string(type);
}

// Name and shape are copied into the returned ModelTensor, so the result outlives the view, which
// readModelTensors destroys on return.
ModelTensor tensorAt(const TfLiteModelView &view, int32_t index) {
  const TfLiteModelTensor &t = view.tensor(static_cast<size_t>(index));
  return ModelTensor{t.name, t.shape, typeName(t.type)};
}

// The separator test is whether text is still empty; describeTensor never returns "", so only the
// first entry goes without ", ". An empty list reads "none", so the problem message always has
// something after each colon.
std::string quotedNames(const std::vector<ModelTensor> &tensors) {
  std::string text;
  for (const ModelTensor &t : tensors) text += (text.empty() ? "" : ", ") + describeTensor(t);
  return text.empty() ? "none" : text;
}

}  // namespace

ModelTensors readModelTensors(const std::string &model_bytes) {
  // Only described here: the backend checks the graph when it loads it.
  TfLiteModelView view(model_bytes.data(), model_bytes.size(), ModelCheck::FORMAT_ONLY);
  ModelTensors tensors;
  // Inputs and outputs keep the graph's order, so inputs[0] and outputs[0] are the graph's first
  // input and first output.
  for (int32_t index : view.inputs()) tensors.inputs.push_back(tensorAt(view, index));
  for (int32_t index : view.outputs()) tensors.outputs.push_back(tensorAt(view, index));
  // Every tensor with a non-empty name goes in, inputs and outputs included, in tensor-table
  // order; unnamed tensors are skipped.
  for (size_t i = 0; i < view.tensorCount(); ++i) {
    if (!view.tensor(i).name.empty()) tensors.names.push_back(view.tensor(i).name);
  }
  return tensors;
}

std::string describeTensor(const ModelTensor &tensor) {
  std::string shape = "[";
  // A shape of {1,96,48,1} gives "[1,96,48,1]", and an empty shape gives "[]".
  for (size_t i = 0; i < tensor.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(tensor.shape[i]);
  return "\"" + tensor.name + "\" " + tensor.type + " " + shape + "]";
}

std::string describeModelTensors(const ModelTensors &tensors, const std::string &indent) {
  std::string text;
  for (size_t i = 0; i < tensors.inputs.size(); ++i) {
    // Input lines have two spaces after the colon and output lines one, so "model input 0:  " and
    // "model output 0: " line up.
    text += indent + "model input " + std::to_string(i) + ":  " + describeTensor(tensors.inputs[i]) + "\n";
  }
  for (size_t i = 0; i < tensors.outputs.size(); ++i) {
    text += indent + "model output " + std::to_string(i) + ": " + describeTensor(tensors.outputs[i]) + "\n";
  }
  return text;
}

std::string specNamesProblem(const ModelTensors &tensors, const std::vector<std::string> &inputs,
                             const std::vector<std::string> &outputs) {
  std::string problem;
  // Every unknown input is reported, joined by "; ", rather than stopping at the first.
  for (const std::string &name : inputs) {
    const bool found = std::any_of(tensors.inputs.begin(), tensors.inputs.end(),
                                   [&](const ModelTensor &t) { return t.name == name; });
    if (!found) problem += (problem.empty() ? "" : "; ") + std::string("the input \"") + name + "\" is not an input of the model";
  }
  // The count is compared only when every name was found. Two found names against a model with
  // three inputs give "the description names 2 inputs, the model has 3".
  if (problem.empty() && inputs.size() != tensors.inputs.size()) {
    problem = "the description names " + std::to_string(inputs.size()) + " inputs, the model has " +
              std::to_string(tensors.inputs.size());
  }
  // Outputs are looked up among all named tensors, not only the graph's outputs, so an
  // intermediate tensor is accepted. Their count is not compared.
  for (const std::string &name : outputs) {
    if (std::find(tensors.names.begin(), tensors.names.end(), name) == tensors.names.end()) {
      problem += (problem.empty() ? "" : "; ") + std::string("the output \"") + name + "\" is not a tensor of the model";
    }
  }
  if (problem.empty()) return problem;
  return problem + ". The model's inputs: " + quotedNames(tensors.inputs) + "; its outputs: " +
         quotedNames(tensors.outputs);
}

// Only the first input and the first output are written, even when the model has several. A result
// looks like {"inputs":["x"],"outputs":["y"]} plus a newline, and the rapidjson writer escapes the
// names.
std::string specFromModel(const ModelTensors &tensors) {
  if (tensors.inputs.empty() || tensors.outputs.empty() || tensors.inputs[0].name.empty() ||
      tensors.outputs[0].name.empty()) {
    return std::string();
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  json.StartObject();
  json.Key("inputs");
  json.StartArray();
  json.String(tensors.inputs[0].name.c_str(), static_cast<rapidjson::SizeType>(tensors.inputs[0].name.size()));
  json.EndArray();
  json.Key("outputs");
  json.StartArray();
  json.String(tensors.outputs[0].name.c_str(), static_cast<rapidjson::SizeType>(tensors.outputs[0].name.size()));
  json.EndArray();
  json.EndObject();
  return std::string(buffer.GetString()) + "\n";
}

}  // namespace cli
}  // namespace zq
