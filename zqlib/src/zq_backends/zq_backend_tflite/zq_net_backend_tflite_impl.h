// zq::NetBackendTfLite::Impl: everything the TensorFlow Lite backend knows
// about its network: settings, the specification, the model bytes, model and
// interpreter, and where each named input and output lives. load builds it
// (zq_net_backend_tflite_load.cpp); srcLayout, dstLayout and forward use
// only what load recorded (zq_net_backend_tflite_forward.cpp).
//
// TensorFlow Lite is reached through its C API, which shapes the design:
//  - TfLiteModelCreate always verifies the flatbuffer before use (a corrupt
//    model is refused instead of read blindly) and reads the bytes in place.
//  - There is no access to graph tensors by index and no node count: the
//    tensor list (names, types, shapes, quantisation, constant data) and the
//    operator count come from the model bytes (TfLiteModelView). Tensors
//    that kernels add while preparing are not counted.
//  - There is no SetOutputs: the interpreter is built over a copy of the
//    model whose subgraph outputs list the selected tensors
//    (replaceSubgraphOutputs); the first interpreter is discarded. A model
//    without an outputs field cannot be rewritten and is refused.
//  - Values are readable only for interpreter inputs and outputs; constant
//    tensors are read from the model bytes; other tensors cannot be dumped.
//  - Interpreter input and output graph indexes and the variable-tensor
//    reset come from c_api_experimental.h (zq_tflite_c_api.h).
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_IMPL_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_c_api.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_view.h"
#include "zq_core/zq_net_container.h"

namespace zq {

// The layout data type of a TfLiteType: int32 FIXED_32, uint8 FIXED_8,
// int16 FIXED_16, any other FLOAT_32.
DataType dataTypeFromTfLiteType(int32_t tflite_type);

// The thread count load hands to the interpreter for a thread setting:
// the setting when above 0, else -1 (TensorFlow Lite chooses).
int32_t interpreterThreadCount(int32_t num_threads);

class NetBackendTfLite::Impl {
 public:
  explicit Impl(DeviceType device_type);
  ~Impl();
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  // See INetBackend::load. Failures name "zq::NetBackendTfLite::Impl::load".
  // After a failure the object refuses srcLayout, dstLayout and forward and
  // can be destroyed or loaded again; a second call starts from scratch.
  void load(const std::string &container_path, const std::vector<std::string> &inputs,
            const std::vector<std::string> &outputs, const std::string &model_name,
            const std::string &options);
  // See INetBackend; all three need a completed load.
  TensorLayout srcLayout(uint64_t index) const;
  TensorLayout dstLayout(uint64_t index) const;
  void forward(const std::vector<Tensor> &sources, std::vector<Tensor> &destinations);

  // Graph tensor indexes of the interpreter's output list, in list order;
  // empty without an interpreter.
  std::vector<int32_t> interpreterOutputIndexes() const;

  struct ModelDeleter {
    void operator()(TfLiteModel *p_model) const { TfLiteModelDelete(p_model); }
  };

  // Where the values of a graph tensor can be read for a dump.
  struct TensorSource {
    enum Kind { NONE, INPUT, OUTPUT, CONSTANT } kind = NONE;
    int32_t position = 0;  // in the interpreter's input or output list
  };

  // Settings and state, destroyed in reverse order: the interpreter before
  // the model, the model before the bytes it reads.
  bool m_debugOutput = false;
  bool m_auxFlag = false;
  NetSpec m_spec;
  DeviceType m_deviceType;
  std::vector<char> m_modelData;
  std::vector<int32_t> m_inputPositions;
  std::vector<int32_t> m_outputTensorIndexes;
  int32_t m_numThreads = 1;
  std::unique_ptr<TfLiteModel, ModelDeleter> m_model;
  std::shared_ptr<TfLiteInterpreter> m_interpreter;

  // What the C API needs beyond the members above.
  // For each output of m_spec, its position in the interpreter's output list.
  std::vector<int32_t> m_outputPositions;
  // The model in m_modelData, read from its bytes.
  std::unique_ptr<TfLiteModelView> m_view;
  // For each graph tensor, where a dump reads its values.
  std::vector<TensorSource> m_tensorSources;
  // The thread count the interpreter was built with (0 before load).
  int32_t m_interpreterThreads = 0;
  // True once load has completed; forward refuses to run before.
  bool m_loaded = false;

 private:
  // Releases interpreter, model, view and recorded indexes (not the
  // settings, the specification or the bytes).
  void reset();
  // Builds m_model, the interpreter and m_view over m_modelData, replacing
  // the old ones; throws the load failures of model and runtime creation.
  void buildInterpreter();
  // Fills m_tensorSources from the interpreter's lists and the view.
  void recordTensorSources();
  // Copies batch item batch_item of source into the TFLite tensor of input
  // (an index into m_spec.inputs). The source was checked by forward.
  void makeTfliteFromZqTensor(const Tensor &source, int32_t input, int32_t batch_item);
  // Writes the dump file of every graph tensor for batch item batch_item.
  void dumpTensors(int32_t batch_item) const;
};

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_IMPL_H_
