// Tensor exchange and inference of the TensorFlow Lite backend.
#include <algorithm>
#include <cstring>

#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_debug_files.h"
#include "zq_core/zq_exception.h"

namespace zq {

namespace {

#define ZQ_BACKEND_FAIL(function, message)                                                    \
  throw ::zq::Exception(nullptr, ::zq::ZQ_STATUS_OPERATION_ERROR, (function), __FILE__, __LINE__, \
                        message)

constexpr char kForwardFunction[] = "zq::NetBackendTfLite::Impl::forward";

// The tensor's dimensions, first to last; a fifth one fails in pushBack.
TensorSize shapeOf(const TfLiteTensor *p_tensor) {
  TensorSize shape;
  const int32_t dims = TfLiteTensorNumDims(p_tensor);
  for (int32_t d = 0; d < dims; ++d) {
    shape.pushBack(TfLiteTensorDim(p_tensor, d));
  }
  return shape;
}

// Layout of destination for TFLite output p_tensor with batch count batch.
TensorLayout destinationLayout(const TfLiteTensor *p_tensor, int32_t batch) {
  TensorSize shape = shapeOf(p_tensor);
  if (batch != 1) {
    if (shape.axisCount() > 0 && shape[0] != 1) {
      TensorSize batched;
      batched.pushBack(1);
      for (int axis = 0; axis < shape.axisCount(); ++axis) {
        batched.pushBack(shape[axis]);
      }
      shape = batched;
    }
    // An empty shape fails here with TensorSize's out-of-range message.
    shape[0] = batch;
  }
  return TensorLayout(dataTypeFromTfLiteType(TfLiteTensorType(p_tensor)), TENSOR_OTHER, shape,
                      TensorSize(), ORDER_NONE);
}

}  // namespace

TensorLayout NetBackendTfLite::Impl::srcLayout(uint64_t index) const {
  // After a failed load the recorded positions may be incomplete.
  if (index >= m_spec.inputs.size() || !m_loaded) {
    ZQ_BACKEND_FAIL("zq::NetBackendTfLite::Impl::srcLayout",
                    "Unacceptable index of source tensor");
  }
  const TfLiteTensor *p_tensor =
      TfLiteInterpreterGetInputTensor(m_interpreter.get(), m_inputPositions[index]);
  return TensorLayout(dataTypeFromTfLiteType(TfLiteTensorType(p_tensor)), TENSOR_NHWC,
                      shapeOf(p_tensor), TensorSize(), m_spec.channelOrder);
}

TensorLayout NetBackendTfLite::Impl::dstLayout(uint64_t index) const {
  if (index >= m_spec.outputs.size() || !m_loaded) {
    ZQ_BACKEND_FAIL("zq::NetBackendTfLite::Impl::dstLayout",
                    "Unacceptable index of destination tensor");
  }
  const TfLiteTensor *p_tensor =
      TfLiteInterpreterGetOutputTensor(m_interpreter.get(), m_outputPositions[index]);
  return TensorLayout(dataTypeFromTfLiteType(TfLiteTensorType(p_tensor)), TENSOR_OTHER,
                      shapeOf(p_tensor), TensorSize(), ORDER_NONE);
}

void NetBackendTfLite::Impl::makeTfliteFromZqTensor(const Tensor &source, int32_t input,
                                                    int32_t batch_item) {
  TfLiteTensor *p_tensor =
      TfLiteInterpreterGetInputTensor(m_interpreter.get(), m_inputPositions[input]);
  const TfLiteType type = TfLiteTensorType(p_tensor);
  if (type != kTfLiteFloat32 && type != kTfLiteUInt8) {
    ZQ_BACKEND_FAIL("zq::NetBackendTfLite::Impl::makeTfliteFromZqTensor",
                    "Unsupported type of data of Tensor");
  }
  // A plain block copy: the source's bytes are taken as the input's type.
  const size_t bytes = TfLiteTensorByteSize(p_tensor);
  if (bytes > 0) {
    void *p_data = TfLiteTensorData(p_tensor);
    // A model whose tensors TFLite could not place leaves them without memory.
    if (p_data == nullptr) {
      ZQ_BACKEND_FAIL("zq::NetBackendTfLite::Impl::makeTfliteFromZqTensor",
                      "Input tensor holds no data");
    }
    std::memcpy(p_data, source.data(batch_item, 0, 0, 0), bytes);
  }
}

void NetBackendTfLite::Impl::dumpTensors(int32_t batch_item) const {
  TfLiteInterpreter *p_interpreter = m_interpreter.get();
  for (size_t index = 0; index < m_tensorSources.size(); ++index) {
    const TfLiteModelTensor &model_tensor = m_view->tensor(index);
    TensorValues values;
    values.type = model_tensor.type;
    const TensorSource &source = m_tensorSources[index];
    const TfLiteTensor *p_runtime = nullptr;
    if (source.kind == TensorSource::INPUT) {
      p_runtime = TfLiteInterpreterGetInputTensor(p_interpreter, source.position);
    } else if (source.kind == TensorSource::OUTPUT) {
      p_runtime = TfLiteInterpreterGetOutputTensor(p_interpreter, source.position);
    } else if (source.kind == TensorSource::CONSTANT) {
      values.p_data = model_tensor.constantData;
      values.bytes = model_tensor.constantSize;
    }
    if (p_runtime != nullptr) {
      values.type = TfLiteTensorType(p_runtime);
      values.p_data = TfLiteTensorData(p_runtime);
      values.bytes = TfLiteTensorByteSize(p_runtime);
    }
    dumpTensor(values, "tensor_" + std::to_string(batch_item) + std::to_string(index));
  }
}

void NetBackendTfLite::Impl::forward(const std::vector<Tensor> &sources,
                                     std::vector<Tensor> &destinations) {
  // Without inputs there is no batch count to read.
  if (sources.size() != m_spec.inputs.size() || sources.empty()) {
    ZQ_BACKEND_FAIL(kForwardFunction, "Unacceptable source tensors");
  }
  if (destinations.size() != m_spec.outputs.size()) {
    ZQ_BACKEND_FAIL(kForwardFunction, "Unacceptable destination tensors");
  }
  if (!m_loaded) {
    throw Exception(nullptr, ZQ_STATUS_UNINITIALIZED, kForwardFunction, __FILE__, __LINE__,
                    "The network is not loaded.");
  }

  const int32_t batch = sources[0].layout().size[0];
  for (size_t i = 0; i < sources.size(); ++i) {
    const TensorLayout &layout = sources[i].layout();
    const TensorLayout expected = srcLayout(i);
    if (layout.size[0] != batch || layout.size[1] != expected.size[1] ||
        layout.size[2] != expected.size[2] || layout.size[3] != expected.size[3]) {
      ZQ_BACKEND_FAIL(kForwardFunction, "Unacceptable layout of source tensor");
    }
    // Each batch item is copied as one block of the input's byte count, so
    // the source must be dense, have memory and hold that many bytes per
    // item (a source of another element size does not).
    if (batch > 0) {
      const uint64_t input_bytes = TfLiteTensorByteSize(
          TfLiteInterpreterGetInputTensor(m_interpreter.get(), m_inputPositions[i]));
      const bool has_memory = sources[i].buffer() && sources[i].buffer()->cpuPtr() != nullptr;
      if (!layout.contiguous || !has_memory ||
          layout.dataSize < input_bytes * static_cast<uint64_t>(batch)) {
        ZQ_BACKEND_FAIL(kForwardFunction, "Unacceptable layout of source tensor");
      }
    }
  }

  for (int32_t b = 0; b < batch; ++b) {
    for (size_t k = 0; k < sources.size(); ++k) {
      makeTfliteFromZqTensor(sources[k], static_cast<int32_t>(k), b);
    }
    // A failed run leaves the outputs holding whatever an earlier run or the
    // failing kernel left there: nothing of it may reach the destinations.
    if (TfLiteInterpreterInvoke(m_interpreter.get()) != kTfLiteOk) {
      ZQ_BACKEND_FAIL(kForwardFunction, "The network failed to run.");
    }
    if (m_debugOutput) {
      dumpTensors(b);
    }
    for (size_t k = 0; k < destinations.size(); ++k) {
      const TfLiteTensor *p_tensor =
          TfLiteInterpreterGetOutputTensor(m_interpreter.get(), m_outputPositions[k]);
      if (b == 0) {
        destinations[k].reuse(destinationLayout(p_tensor, batch), DeviceContext());
      }
      // Types reported as FLOAT_32 may be narrower in TFLite (int8, bool):
      // never read past the TFLite tensor.
      const uint64_t item_bytes = destinations[k].layout().dataSize / static_cast<uint64_t>(batch);
      const uint64_t bytes = std::min<uint64_t>(item_bytes, TfLiteTensorByteSize(p_tensor));
      if (bytes > 0) {
        const void *p_data = TfLiteTensorData(p_tensor);
        // A failed invocation can leave an output without memory (a
        // corrupt model whose operator lacks a constant input).
        if (p_data == nullptr) {
          ZQ_BACKEND_FAIL(kForwardFunction, "Output tensor holds no data");
        }
        std::memcpy(destinations[k].data(b, 0, 0, 0), p_data, bytes);
      }
    }
  }
}

}  // namespace zq
