// Loading a model container into the TensorFlow Lite backend.
#include <cstring>
#include <memory>
#include <utility>

#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_debug_files.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_exception.h"

namespace zq {

namespace {

// Failures of load carry this function name whatever helper raises them.
#define ZQ_LOAD_FAIL(code, message)                                                           \
  throw ::zq::Exception(nullptr, (code), "zq::NetBackendTfLite::Impl::load", __FILE__, __LINE__, \
                        message)

struct OptionsDeleter {
  void operator()(TfLiteInterpreterOptions *p_options) const {
    TfLiteInterpreterOptionsDelete(p_options);
  }
};

// The tensor's name, or an empty text for a tensor without one.
const char *tensorName(const TfLiteTensor *p_tensor) {
  const char *p_name = TfLiteTensorName(p_tensor);
  return p_name == nullptr ? "" : p_name;
}

}  // namespace

void NetBackendTfLite::Impl::buildInterpreter() {
  m_interpreter.reset();
  m_model.reset();
  m_view.reset();
  // TfLiteModelCreate verifies the flatbuffer (file identifier included)
  // and reads the bytes in place: m_modelData must outlive m_model.
  if (!m_modelData.empty()) {
    m_model.reset(TfLiteModelCreate(m_modelData.data(), m_modelData.size()));
  }
  if (!m_model) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Can't create FlatBufferModel from ZQ container.");
  }
  // The view rejects what TensorFlow Lite 2.9's interpreter builder and
  // kernels would crash on or blow up (no subgraph, an operator without its
  // first input, windows below 1), so it comes first. To the caller that is
  // the runtime refusing the model; the reason stays in the description.
  std::unique_ptr<TfLiteModelView> view;
  try {
    view.reset(new TfLiteModelView(m_modelData.data(), m_modelData.size()));
  } catch (const Exception &e) {
    throw Exception(&e, ZQ_STATUS_OPERATION_ERROR, "zq::NetBackendTfLite::Impl::load", __FILE__,
                    __LINE__, "Can't create TF-Lite runtime.");
  }
  // All built-in operators, no custom ones; diagnostics go to TensorFlow
  // Lite's default error reporter (standard error).
  std::unique_ptr<TfLiteInterpreterOptions, OptionsDeleter> options(
      TfLiteInterpreterOptionsCreate());
  if (!options) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Can't create TF-Lite runtime.");
  }
  m_interpreterThreads = interpreterThreadCount(m_numThreads);
  TfLiteInterpreterOptionsSetNumThreads(options.get(), m_interpreterThreads);
  TfLiteInterpreter *p_interpreter = TfLiteInterpreterCreate(m_model.get(), options.get());
  if (p_interpreter == nullptr) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Can't create TF-Lite runtime.");
  }
  m_interpreter.reset(p_interpreter, TfLiteInterpreterDelete);
  m_view = std::move(view);
}

void NetBackendTfLite::Impl::recordTensorSources() {
  TfLiteInterpreter *p_interpreter = m_interpreter.get();
  m_tensorSources.assign(m_view->tensorCount(), TensorSource());
  const int32_t input_count = TfLiteInterpreterGetInputTensorCount(p_interpreter);
  for (int32_t i = 0; i < input_count; ++i) {
    const int32_t index = TfLiteInterpreterGetInputTensorIndex(p_interpreter, i);
    if (index >= 0 && static_cast<size_t>(index) < m_tensorSources.size() &&
        m_tensorSources[index].kind == TensorSource::NONE) {
      m_tensorSources[index] = {TensorSource::INPUT, i};
    }
  }
  const int32_t output_count = TfLiteInterpreterGetOutputTensorCount(p_interpreter);
  for (int32_t i = 0; i < output_count; ++i) {
    const int32_t index = TfLiteInterpreterGetOutputTensorIndex(p_interpreter, i);
    if (index >= 0 && static_cast<size_t>(index) < m_tensorSources.size() &&
        m_tensorSources[index].kind == TensorSource::NONE) {
      m_tensorSources[index] = {TensorSource::OUTPUT, i};
    }
  }
  for (size_t index = 0; index < m_tensorSources.size(); ++index) {
    const TfLiteModelTensor &tensor = m_view->tensor(index);
    if (m_tensorSources[index].kind == TensorSource::NONE && tensor.constantData != nullptr &&
        !tensor.isVariable) {
      m_tensorSources[index] = {TensorSource::CONSTANT, 0};
    }
  }
}

namespace {

// Description of the interpreter's graph: model facts from the file, and the
// runtime's own view of every tensor that the C API exposes.
ModelDescription describeModel(const TfLiteInterpreter *p_interpreter,
                               const TfLiteModelView &view,
                               const std::vector<NetBackendTfLite::Impl::TensorSource> &sources) {
  ModelDescription description;
  description.nodeCount = view.operatorCount();
  const int32_t input_count = TfLiteInterpreterGetInputTensorCount(p_interpreter);
  for (int32_t i = 0; i < input_count; ++i) {
    description.inputNames.push_back(
        tensorName(TfLiteInterpreterGetInputTensor(p_interpreter, i)));
  }
  const int32_t output_count = TfLiteInterpreterGetOutputTensorCount(p_interpreter);
  for (int32_t i = 0; i < output_count; ++i) {
    description.outputNames.push_back(
        tensorName(TfLiteInterpreterGetOutputTensor(p_interpreter, i)));
  }
  description.tensors.resize(view.tensorCount());
  for (size_t index = 0; index < view.tensorCount(); ++index) {
    const TfLiteModelTensor &model_tensor = view.tensor(index);
    TensorDescription &line = description.tensors[index];
    const TfLiteTensor *p_runtime = nullptr;
    if (sources[index].kind == NetBackendTfLite::Impl::TensorSource::INPUT) {
      p_runtime = TfLiteInterpreterGetInputTensor(p_interpreter, sources[index].position);
    } else if (sources[index].kind == NetBackendTfLite::Impl::TensorSource::OUTPUT) {
      p_runtime = TfLiteInterpreterGetOutputTensor(p_interpreter, sources[index].position);
    }
    if (p_runtime != nullptr) {
      const TfLiteQuantizationParams params = TfLiteTensorQuantizationParams(p_runtime);
      line.name = tensorName(p_runtime);
      line.bytes = TfLiteTensorByteSize(p_runtime);
      line.type = TfLiteTensorType(p_runtime);
      line.scale = params.scale;
      line.zeroPoint = params.zero_point;
    } else {
      line.name = model_tensor.name;
      line.bytes = model_tensor.bytes;
      line.type = model_tensor.type;
      line.scale = model_tensor.scale;
      line.zeroPoint = model_tensor.zeroPoint;
    }
  }
  return description;
}

}  // namespace

void NetBackendTfLite::Impl::load(const std::string &container_path,
                                  const std::vector<std::string> &inputs,
                                  const std::vector<std::string> &outputs,
                                  const std::string &model_name, const std::string &options) {
  (void)options;
  // A second load starts from scratch; the old model must go before the
  // bytes it reads are replaced.
  reset();

  Container container;
  // A file is read whole; one far larger than any model is refused unread.
  loadContainer(container_path, container, kMaxModelFileBytes);
  const std::string suffix = model_name.empty() ? std::string() : "_" + model_name;
  const std::string model_key = "tflite" + suffix;
  const std::string spec_key = "tflite_spec" + suffix;
  readStream(container, model_key, m_modelData);
  if (inputs.empty() && outputs.empty() && container.hasStream(spec_key)) {
    m_spec = NetSpec(container, spec_key);
  } else {
    m_spec = NetSpec(inputs, outputs, TENSOR_OTHER, NONE, NONE, ORDER_NONE);
  }

  buildInterpreter();

  // Outputs by name: every tensor of the graph whose name is one of the
  // specification's outputs, in increasing tensor index. Unnamed tensors
  // cannot be selected.
  m_outputTensorIndexes.assign(m_spec.outputs.size(), 0);
  std::vector<int32_t> graph_indexes;
  for (size_t t = 0; t < m_view->tensorCount(); ++t) {
    const std::string &name = m_view->tensor(t).name;
    if (name.empty()) {
      continue;
    }
    for (size_t k = 0; k < m_spec.outputs.size(); ++k) {
      if (m_spec.outputs[k] == name) {
        m_outputTensorIndexes[k] = static_cast<int32_t>(t);
        graph_indexes.push_back(static_cast<int32_t>(t));
        break;
      }
    }
  }
  if (graph_indexes.size() != m_spec.outputs.size()) {
    ZQ_LOAD_FAIL(ZQ_STATUS_ASSERTION, "Assertion failed: graph_indexes.size() == outputs.size()");
  }
  // The C API has no SetOutputs: the interpreter is rebuilt over a copy of
  // the model whose subgraph outputs are graph_indexes.
  if (graph_indexes != m_view->outputs()) {
    m_interpreter.reset();
    m_model.reset();
    std::vector<char> selected = replaceSubgraphOutputs(m_modelData, graph_indexes);
    m_view.reset();
    m_modelData.swap(selected);
    buildInterpreter();
  }
  // The interpreter is held from here on; failures below leave it in place.
  if (m_deviceType == DEVICE_GPU) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Unsupported GPU delegate.");
  }
  if (m_deviceType == DEVICE_DSP) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Unsupported HEXAGON delegate.");
  }
  if (TfLiteInterpreterAllocateTensors(m_interpreter.get()) != kTfLiteOk) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Can't allocate memory for tensors.");
  }

  // Output positions in the interpreter's list, so that forward needs no search.
  const std::vector<int32_t> output_list = interpreterOutputIndexes();
  m_outputPositions.clear();
  for (int32_t index : m_outputTensorIndexes) {
    int32_t position = -1;
    for (size_t p = 0; p < output_list.size(); ++p) {
      if (output_list[p] == index) {
        position = static_cast<int32_t>(p);
        break;
      }
    }
    ZQ_ASSERT(position >= 0);
    m_outputPositions.push_back(position);
  }
  recordTensorSources();

  if (m_debugOutput) {
    TfLiteInterpreterResetVariableTensors(m_interpreter.get());
    writeModelDescription(kModelDescriptionFileName,
                          describeModel(m_interpreter.get(), *m_view, m_tensorSources));
  }

  TfLiteInterpreter *p_interpreter = m_interpreter.get();
  const int32_t input_count = TfLiteInterpreterGetInputTensorCount(p_interpreter);
  if (m_spec.inputs.size() != static_cast<size_t>(input_count)) {
    ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR,
                 "Input tensors count doesn't equal to input tensors of the model");
  }
  for (const std::string &input : m_spec.inputs) {
    int32_t position = -1;
    for (int32_t i = 0; i < input_count; ++i) {
      // Exact comparison: an empty name finds an unnamed input.
      if (input == tensorName(TfLiteInterpreterGetInputTensor(p_interpreter, i))) {
        position = i;
        break;
      }
    }
    if (position < 0) {
      ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Can't find input by name.");
    }
    m_inputPositions.push_back(position);
    const TfLiteType type =
        TfLiteTensorType(TfLiteInterpreterGetInputTensor(p_interpreter, position));
    if (type != kTfLiteFloat32 && type != kTfLiteUInt8) {
      ZQ_LOAD_FAIL(ZQ_STATUS_OPERATION_ERROR, "Unsupported type of data of Tensor");
    }
  }
  m_loaded = true;
}

}  // namespace zq
