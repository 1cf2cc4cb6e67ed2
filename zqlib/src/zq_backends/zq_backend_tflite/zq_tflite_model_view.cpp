// Model reading over the generated accessors of the format subset.
#include "zq_tflite_model_view.h"

#include <cstring>
#include <limits>

#include "zq_core/zq_exception.h"
#include "zq_tflite_format_generated.h"

namespace zq {

namespace fmt = ::zq::tflite_format;

namespace {

// Verifies model bytes and returns the primary subgraph.
const fmt::SubGraph *primarySubgraph(const void *p_data, size_t size) {
  if (p_data == nullptr || size == 0 || size > FLATBUFFERS_MAX_BUFFER_SIZE) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: empty or oversized buffer.");
  }
  flatbuffers::Verifier verifier(static_cast<const uint8_t *>(p_data), size);
  if (!fmt::VerifyModelBuffer(verifier)) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: the flatbuffer does not verify.");
  }
  const fmt::Model *p_model = fmt::GetModel(p_data);
  if (p_model->subgraphs() == nullptr || p_model->subgraphs()->size() == 0) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: the model has no subgraph.");
  }
  return p_model->subgraphs()->Get(0);
}

std::vector<int32_t> toVector(const flatbuffers::Vector<int32_t> *p_values) {
  if (p_values == nullptr) {
    return {};
  }
  return std::vector<int32_t>(p_values->begin(), p_values->end());
}

// False when a pooling or convolution window, stride or dilation is below
// 1: TensorFlow Lite 2.9 does not check them and derives absurd output sizes
// (a negative pooling filter width gives an output of gigabytes, allocated
// and computed) instead of failing.
bool windowOptionsValid(const fmt::Operator *p_operator) {
  if (const fmt::Pool2DOptions *p = p_operator->builtin_options_as_Pool2DOptions()) {
    return p->stride_w() >= 1 && p->stride_h() >= 1 && p->filter_width() >= 1 &&
           p->filter_height() >= 1;
  }
  if (const fmt::Conv2DOptions *p = p_operator->builtin_options_as_Conv2DOptions()) {
    return p->stride_w() >= 1 && p->stride_h() >= 1 && p->dilation_w_factor() >= 1 &&
           p->dilation_h_factor() >= 1;
  }
  if (const fmt::DepthwiseConv2DOptions *p =
          p_operator->builtin_options_as_DepthwiseConv2DOptions()) {
    return p->stride_w() >= 1 && p->stride_h() >= 1 && p->dilation_w_factor() >= 1 &&
           p->dilation_h_factor() >= 1;
  }
  return true;
}

// TensorFlow Lite 2.9 plans tensor memory for a graph in which every tensor
// has at most one writer, written before it is read, and never a constant or
// a graph input; it does not check this. A second writer of another size
// makes a kernel write past the tensor's memory, and a tensor read before
// anything writes it hands uninitialised memory to a kernel. It also takes
// -1 (its optional-tensor marker) as a graph input or output, and its C API
// then hands out a null tensor for it. Throws ZQ_STATUS_CORRUPTED for such
// a graph.
void checkDataFlow(const fmt::SubGraph *p_subgraph, const std::vector<TfLiteModelTensor> &tensors,
                   const std::vector<int32_t> &graph_inputs,
                   const std::vector<int32_t> &graph_outputs) {
  const auto exists = [&tensors](int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < tensors.size();
  };
  for (const std::vector<int32_t> *p_list : {&graph_inputs, &graph_outputs}) {
    for (int32_t index : *p_list) {
      if (!exists(index)) {
        ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: graph %s %d is not a tensor.",
                 p_list == &graph_inputs ? "input" : "output", index);
      }
    }
  }
  std::vector<bool> written(tensors.size(), false);
  for (int32_t index : graph_inputs) {
    written[static_cast<size_t>(index)] = true;
  }
  const auto *p_operators = p_subgraph->operators();
  const size_t operator_count = p_operators == nullptr ? 0 : p_operators->size();
  for (size_t i = 0; i < operator_count; ++i) {
    const fmt::Operator *p_operator = p_operators->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (const auto *p_inputs = p_operator->inputs()) {
      for (int32_t index : *p_inputs) {
        if (index == -1) {
          continue;  // an optional input left out
        }
        if (!exists(index)) {
          ZQ_THROW(ZQ_STATUS_CORRUPTED,
                   "Invalid TFLite model: operator %zu reads tensor %d, which does not exist.", i,
                   index);
        }
        const TfLiteModelTensor &tensor = tensors[static_cast<size_t>(index)];
        if (!written[static_cast<size_t>(index)] && tensor.constantData == nullptr &&
            !tensor.isVariable) {
          ZQ_THROW(ZQ_STATUS_CORRUPTED,
                   "Invalid TFLite model: operator %zu reads tensor %d before anything writes it.",
                   i, index);
        }
      }
    }
    if (const auto *p_outputs = p_operator->outputs()) {
      for (int32_t index : *p_outputs) {
        if (!exists(index)) {
          ZQ_THROW(ZQ_STATUS_CORRUPTED,
                   "Invalid TFLite model: operator %zu writes tensor %d, which does not exist.", i,
                   index);
        }
        if (written[static_cast<size_t>(index)] ||
            tensors[static_cast<size_t>(index)].constantData != nullptr) {
          ZQ_THROW(ZQ_STATUS_CORRUPTED,
                   "Invalid TFLite model: operator %zu writes tensor %d, which is a graph input, a "
                   "constant or written before.",
                   i, index);
        }
        written[static_cast<size_t>(index)] = true;
      }
    }
  }
}

}  // namespace

int32_t tfliteTypeFromFileType(int8_t file_type) {
  // File numbering on the left, TfLiteType on the right.
  switch (static_cast<fmt::TensorType>(file_type)) {
    case fmt::TensorType::FLOAT32: return 1;
    case fmt::TensorType::FLOAT16: return 10;
    case fmt::TensorType::INT32: return 2;
    case fmt::TensorType::UINT8: return 3;
    case fmt::TensorType::INT64: return 4;
    case fmt::TensorType::STRING: return 5;
    case fmt::TensorType::BOOL: return 6;
    case fmt::TensorType::INT16: return 7;
    case fmt::TensorType::COMPLEX64: return 8;
    case fmt::TensorType::INT8: return 9;
    case fmt::TensorType::FLOAT64: return 11;
    case fmt::TensorType::COMPLEX128: return 12;
    case fmt::TensorType::UINT64: return 13;
    case fmt::TensorType::RESOURCE: return 14;
    case fmt::TensorType::VARIANT: return 15;
    case fmt::TensorType::UINT32: return 16;
  }
  return 0;
}

size_t tfliteTypeSize(int32_t tflite_type) {
  switch (tflite_type) {
    case 3:   // uint8
    case 6:   // bool
    case 9:   // int8
      return 1;
    case 7:   // int16
    case 10:  // float16
      return 2;
    case 1:   // float32
    case 2:   // int32
    case 16:  // uint32
      return 4;
    case 4:   // int64
    case 8:   // complex64
    case 11:  // float64
    case 13:  // uint64
      return 8;
    case 12:  // complex128
      return 16;
    default:  // no type, string, resource, variant
      return 0;
  }
}

TfLiteModelView::TfLiteModelView(const void *p_data, size_t size) {
  const fmt::SubGraph *p_subgraph = primarySubgraph(p_data, size);
  const fmt::Model *p_model = fmt::GetModel(p_data);
  const auto *p_buffers = p_model->buffers();

  m_inputs = toVector(p_subgraph->inputs());
  m_hasOutputsField = p_subgraph->outputs() != nullptr;
  m_outputs = toVector(p_subgraph->outputs());
  m_operatorCount = p_subgraph->operators() == nullptr ? 0 : p_subgraph->operators()->size();
  // Every built-in operator needs its first input; TensorFlow Lite 2.9's
  // kernels dereference a missing one (-1) while preparing the graph.
  for (size_t i = 0; i < m_operatorCount; ++i) {
    const fmt::Operator *p_operator =
        p_subgraph->operators()->Get(static_cast<flatbuffers::uoffset_t>(i));
    const auto *p_inputs = p_operator->inputs();
    if (p_inputs != nullptr && p_inputs->size() > 0 && p_inputs->Get(0) < 0) {
      ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: operator %zu has no first input.", i);
    }
    if (!windowOptionsValid(p_operator)) {
      ZQ_THROW(ZQ_STATUS_CORRUPTED,
               "Invalid TFLite model: operator %zu has a window, stride or dilation below 1.", i);
    }
  }

  const auto *p_tensors = p_subgraph->tensors();
  const size_t count = p_tensors == nullptr ? 0 : p_tensors->size();
  m_tensors.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const fmt::Tensor *p_tensor = p_tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
    TfLiteModelTensor &info = m_tensors[i];
    if (p_tensor->name() != nullptr) {
      info.name.assign(p_tensor->name()->c_str(), p_tensor->name()->size());
    }
    info.type = tfliteTypeFromFileType(static_cast<int8_t>(p_tensor->type()));
    info.shape = toVector(p_tensor->shape());
    uint64_t elements = 1;
    bool known = true;
    for (int32_t extent : info.shape) {
      if (extent < 0) {
        known = false;
        break;
      }
      elements *= static_cast<uint64_t>(extent);
    }
    info.bytes = known ? elements * tfliteTypeSize(info.type) : 0;
    const fmt::QuantizationParameters *p_quant = p_tensor->quantization();
    if (p_quant != nullptr && p_quant->scale() != nullptr && p_quant->zero_point() != nullptr &&
        p_quant->scale()->size() == 1 && p_quant->zero_point()->size() == 1) {
      info.scale = p_quant->scale()->Get(0);
      info.zeroPoint = static_cast<int32_t>(p_quant->zero_point()->Get(0));
    }
    info.isVariable = p_tensor->is_variable();
    const uint32_t buffer_index = p_tensor->buffer();
    if (p_buffers != nullptr && buffer_index < p_buffers->size()) {
      const auto *p_bytes = p_buffers->Get(buffer_index)->data();
      if (p_bytes != nullptr && p_bytes->size() > 0) {
        info.constantData = p_bytes->data();
        info.constantSize = p_bytes->size();
      }
    }
  }
  checkDataFlow(p_subgraph, m_tensors, m_inputs, m_outputs);
}

std::vector<char> replaceSubgraphOutputs(const std::vector<char> &model,
                                         const std::vector<int32_t> &outputs) {
  const fmt::SubGraph *p_subgraph = primarySubgraph(model.data(), model.size());
  // Generated tables hide their flatbuffers::Table base; the field lookup is its.
  const flatbuffers::voffset_t field_offset =
      reinterpret_cast<const flatbuffers::Table *>(p_subgraph)
          ->GetOptionalFieldOffset(fmt::SubGraph::VT_OUTPUTS);
  if (field_offset == 0) {
    ZQ_THROW(ZQ_STATUS_UNSUPPORTED,
             "Can't select outputs: the model's subgraph has no outputs field.");
  }
  const size_t field_position =
      static_cast<size_t>(reinterpret_cast<const char *>(p_subgraph) - model.data()) +
      field_offset;

  const size_t vector_position = (model.size() + 3) & ~static_cast<size_t>(3);
  const size_t new_size = vector_position + sizeof(uint32_t) * (1 + outputs.size());
  if (new_size > FLATBUFFERS_MAX_BUFFER_SIZE) {
    ZQ_THROW(ZQ_STATUS_OUT_OF_RANGE, "Can't select outputs: the model would exceed 2 GiB.");
  }
  std::vector<char> copy(new_size, 0);
  std::memcpy(copy.data(), model.data(), model.size());
  char *p_vector = copy.data() + vector_position;
  flatbuffers::WriteScalar<uint32_t>(p_vector, static_cast<uint32_t>(outputs.size()));
  for (size_t i = 0; i < outputs.size(); ++i) {
    flatbuffers::WriteScalar<int32_t>(p_vector + sizeof(uint32_t) * (1 + i), outputs[i]);
  }
  // Flatbuffer offsets are relative to their own position and point forward.
  flatbuffers::WriteScalar<flatbuffers::uoffset_t>(
      copy.data() + field_position,
      static_cast<flatbuffers::uoffset_t>(vector_position - field_position));
  return copy;
}

}  // namespace zq
