// Read-only view of the primary subgraph of a TensorFlow Lite model held in
// memory, for what the TensorFlow Lite C API does not expose: every tensor's
// name, type, shape, quantisation and constant data, the subgraph's input
// and output lists and its operator count. Also rewrites a model so that a
// chosen list of tensors becomes the subgraph's outputs.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_VIEW_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// One tensor of the primary subgraph, as the model file describes it.
struct TfLiteModelTensor {
  std::string name;              // empty when the file gives no name
  int32_t type = 0;              // TfLiteType numbering; 0 (kTfLiteNoType) when unknown
  std::vector<int32_t> shape;    // as stored; empty for a scalar
  uint64_t bytes = 0;            // element count x element size; 0 without a fixed size
  float scale = 0.0f;            // per-tensor quantisation, else 0
  int32_t zeroPoint = 0;         // per-tensor quantisation, else 0
  bool isVariable = false;
  // Constant data inside the model bytes, or null. Valid while those bytes live.
  const uint8_t *constantData = nullptr;
  size_t constantSize = 0;
};

// The TfLiteType number of an element type as numbered in the model file
// (FLOAT32 0 -> kTfLiteFloat32 1, ...); 0 (kTfLiteNoType) for unknown values.
int32_t tfliteTypeFromFileType(int8_t file_type);

// Bytes per element of a TfLiteType, or 0 when the type has no fixed size.
size_t tfliteTypeSize(int32_t tflite_type);

// How much of a model the view checks: everything the backend needs before
// it builds a runtime, or only that the bytes are a readable model (for
// tools that describe a file without running it).
enum class ModelCheck { GRAPH, FORMAT_ONLY };

class TfLiteModelView {
 public:
  // Verifies the bytes, checks every subgraph with checkModelGraph
  // (zq_tflite_graph_check.h) and reads the primary subgraph (subgraph 0).
  // The bytes must stay alive and unchanged while the view's constantData
  // pointers are used. Throws zq::Exception ZQ_STATUS_CORRUPTED when the
  // bytes are not a readable model or have no subgraph, and the failures of
  // checkModelGraph (an operator outside the allow-list, a graph order,
  // parameter or shape TensorFlow Lite 2.9 cannot run safely, a model above
  // the budgets). With ModelCheck::FORMAT_ONLY the graph is not checked.
  TfLiteModelView(const void *p_data, size_t size, ModelCheck check = ModelCheck::GRAPH);

  size_t tensorCount() const { return m_tensors.size(); }
  // Requires index < tensorCount().
  const TfLiteModelTensor &tensor(size_t index) const { return m_tensors[index]; }
  const std::vector<int32_t> &inputs() const { return m_inputs; }
  const std::vector<int32_t> &outputs() const { return m_outputs; }
  // False when the subgraph has no outputs field at all (outputs() is then empty).
  bool hasOutputsField() const { return m_hasOutputsField; }
  size_t operatorCount() const { return m_operatorCount; }

 private:
  std::vector<TfLiteModelTensor> m_tensors;
  std::vector<int32_t> m_inputs;
  std::vector<int32_t> m_outputs;
  bool m_hasOutputsField = false;
  size_t m_operatorCount = 0;
};

// Returns a copy of model whose primary subgraph lists outputs as its
// outputs. The new list is appended at the end of the copy (4-byte aligned)
// and the subgraph's existing outputs field is pointed at it; nothing else
// moves, so the copy stays a valid flatbuffer. Throws zq::Exception
// ZQ_STATUS_CORRUPTED when model is not a readable model,
// ZQ_STATUS_UNSUPPORTED when its subgraph has no outputs field to repoint,
// ZQ_STATUS_OUT_OF_RANGE when the copy would exceed the format's 2 GiB limit.
std::vector<char> replaceSubgraphOutputs(const std::vector<char> &model,
                                         const std::vector<int32_t> &outputs);

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_VIEW_H_
