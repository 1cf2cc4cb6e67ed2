// The inputs and outputs of the TensorFlow Lite model inside a container, as
// the model itself names them, and the check that a network description
// names only tensors the model has. zq-container prints them so that a
// converter's names (e.g. "serving_default_dense_input:0") are visible.
#ifndef ZQ_TOOLS_ZQ_CONTAINER_ZQ_MODEL_TENSORS_H_
#define ZQ_TOOLS_ZQ_CONTAINER_ZQ_MODEL_TENSORS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zq {
namespace cli {

struct ModelTensor {
  std::string name;
  std::vector<int32_t> shape;
  std::string type;  // "float32", "int8", ...
};

struct ModelTensors {
  std::vector<ModelTensor> inputs;   // the graph's inputs, in order
  std::vector<ModelTensor> outputs;  // the graph's outputs, in order
  std::vector<std::string> names;    // every named tensor of the graph
};

// Reads the model bytes. Throws zq::Exception when they are not a model the
// backend can read.
ModelTensors readModelTensors(const std::string &model_bytes);

// "\"name\" float32 [1,96,48,1]".
std::string describeTensor(const ModelTensor &tensor);

// The model's inputs and outputs on lines of their own, each prefixed with
// indent.
std::string describeModelTensors(const ModelTensors &tensors, const std::string &indent);

// Returns "" when every input name of a description is one of the model's
// inputs (and there are as many) and every output name is a tensor of the
// model; otherwise the reason, listing the model's real inputs and outputs.
std::string specNamesProblem(const ModelTensors &tensors, const std::vector<std::string> &inputs,
                             const std::vector<std::string> &outputs);

// A description of the model's first input and first output, as JSON, or ""
// when the model has no named input or output.
std::string specFromModel(const ModelTensors &tensors);

}  // namespace cli
}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_CONTAINER_ZQ_MODEL_TENSORS_H_
