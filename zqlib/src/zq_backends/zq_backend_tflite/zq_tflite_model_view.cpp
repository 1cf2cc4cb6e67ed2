// Model reading over the generated accessors of the format subset.
#include "zq_tflite_model_view.h"

#include <cstring>
#include <limits>

#include "zq_core/zq_exception.h"
#include "zq_tflite_format_generated.h"
#include "zq_tflite_graph_check.h"

namespace zq {

namespace fmt = ::zq::tflite_format;

namespace {

// Verifies model bytes and returns the primary subgraph.
const fmt::SubGraph *primarySubgraph(const void *p_data, size_t size) {
  // A null pointer, a zero size or a size past the flatbuffer limit is refused before a verifier
  // is built, so the verifier only ever walks a non-empty range the format can address.
  if (p_data == nullptr || size == 0 || size > FLATBUFFERS_MAX_BUFFER_SIZE) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: empty or oversized buffer.");
  }
  flatbuffers::Verifier verifier(static_cast<const uint8_t *>(p_data), size);
  // VerifyModelBuffer checks the whole buffer's offsets and tables, and also its file identifier,
  // as the wrong-identifier test shows; GetModel below does no checking of its own and relies on
  // this having passed.
  if (!fmt::VerifyModelBuffer(verifier)) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: the flatbuffer does not verify.");
  }
  const fmt::Model *p_model = fmt::GetModel(p_data);
  // A model can verify yet omit the subgraphs vector or leave it empty; both are refused here, so
  // the Get(0) below always has an element to return.
  if (p_model->subgraphs() == nullptr || p_model->subgraphs()->size() == 0) {
    ZQ_THROW(ZQ_STATUS_CORRUPTED, "Invalid TFLite model: the model has no subgraph.");
  }
  return p_model->subgraphs()->Get(0);
}

// An absent vector (the field left out of the file) reads as an empty list, the same as a present
// empty one; the constructor keeps m_hasOutputsField so the two cases stay distinguishable for
// outputs.
std::vector<int32_t> toVector(const flatbuffers::Vector<int32_t> *p_values) {
  if (p_values == nullptr) {
    return {};
  }
  return std::vector<int32_t>(p_values->begin(), p_values->end());
}

}  // namespace

// The file enum and TfLiteType are numbered differently, so each case names its file type and
// returns the runtime number; for example file FLOAT32 (0) becomes 1 and file FLOAT16 (1) becomes
// 10.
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
  // Any value outside the listed cases, such as 16 or -1 in the tests, leaves the switch and maps
  // to 0.
  return 0;
}

// Keyed by TfLiteType numbering, so it takes the result of tfliteTypeFromFileType, not the raw
// file value.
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
    // A 0 here makes the constructor report bytes as 0 for the tensor, the same as an unknown
    // shape.
    default:  // no type, string, resource, variant
      return 0;
  }
}

TfLiteModelView::TfLiteModelView(const void *p_data, size_t size, ModelCheck check) {
  // Verification happens inside primarySubgraph, so the unchecked GetModel on the next line only
  // runs on bytes that passed it.
  const fmt::SubGraph *p_subgraph = primarySubgraph(p_data, size);
  const fmt::Model *p_model = fmt::GetModel(p_data);
  const auto *p_buffers = p_model->buffers();

  m_inputs = toVector(p_subgraph->inputs());
  // Recorded before toVector runs, because toVector turns a missing outputs vector into the same
  // empty list as an empty one.
  m_hasOutputsField = p_subgraph->outputs() != nullptr;
  m_outputs = toVector(p_subgraph->outputs());
  // A missing operators vector counts as zero operators.
  m_operatorCount = p_subgraph->operators() == nullptr ? 0 : p_subgraph->operators()->size();
  // Every subgraph, before anything else reads the graph.
  if (check == ModelCheck::GRAPH) checkModelGraph(p_data, size);

  // A subgraph without a tensors vector yields an empty m_tensors rather than an error.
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
    // The element count is the product of the extents, starting from 1, so a scalar's empty shape
    // gives 1 element; for example float32 {2,2} gives 4 elements times 4 bytes, 16.
    uint64_t elements = 1;
    bool known = true;
    for (int32_t extent : info.shape) {
      // A negative extent marks a dimension whose size is not fixed, so the size is unknown and
      // bytes is set to 0 instead of a product.
      if (extent < 0) {
        known = false;
        break;
      }
      elements *= static_cast<uint64_t>(extent);
    }
    info.bytes = known ? elements * tfliteTypeSize(info.type) : 0;
    const fmt::QuantizationParameters *p_quant = p_tensor->quantization();
    // Only per-tensor quantisation is read: exactly one scale and one zero point; per-channel
    // lists, or a missing scale or zero-point list, leave scale and zeroPoint at 0.
    if (p_quant != nullptr && p_quant->scale() != nullptr && p_quant->zero_point() != nullptr &&
        p_quant->scale()->size() == 1 && p_quant->zero_point()->size() == 1) {
      info.scale = p_quant->scale()->Get(0);
      info.zeroPoint = static_cast<int32_t>(p_quant->zero_point()->Get(0));
    }
    info.isVariable = p_tensor->is_variable();
    const uint32_t buffer_index = p_tensor->buffer();
    // A missing buffers vector or an out-of-range buffer index leaves constantData null rather
    // than throwing.
    if (p_buffers != nullptr && buffer_index < p_buffers->size()) {
      const auto *p_bytes = p_buffers->Get(buffer_index)->data();
      // Absent or empty data means the tensor is not a constant; otherwise the pointer addresses
      // the caller's model bytes directly, so it is only valid while they live.
      if (p_bytes != nullptr && p_bytes->size() > 0) {
        info.constantData = p_bytes->data();
        info.constantSize = p_bytes->size();
      }
    }
  }
}

std::vector<char> replaceSubgraphOutputs(const std::vector<char> &model,
                                         const std::vector<int32_t> &outputs) {
  // Verifying first and locating subgraph 0 means the offset arithmetic below works on a table
  // known to lie inside model.
  const fmt::SubGraph *p_subgraph = primarySubgraph(model.data(), model.size());
  // Generated tables hide their flatbuffers::Table base; the field lookup is its.
  const flatbuffers::voffset_t field_offset =
      reinterpret_cast<const flatbuffers::Table *>(p_subgraph)
          ->GetOptionalFieldOffset(fmt::SubGraph::VT_OUTPUTS);
  // A vtable offset of 0 means the field is absent, so there is no slot to repoint; adding one
  // would need a new vtable, so the call throws instead.
  if (field_offset == 0) {
    ZQ_THROW(ZQ_STATUS_UNSUPPORTED,
             "Can't select outputs: the model's subgraph has no outputs field.");
  }
  // Absolute position of the outputs field's offset slot in model: the table's start relative to
  // the buffer plus the field's offset within the table.
  const size_t field_position =
      static_cast<size_t>(reinterpret_cast<const char *>(p_subgraph) - model.data()) +
      field_offset;

  // Rounds the old size up to a multiple of 4, since the length word and int32 elements need
  // 4-byte alignment; for example size 1001 gives 1004, and 1000 stays 1000.
  const size_t vector_position = (model.size() + 3) & ~static_cast<size_t>(3);
  // The new vector is one uint32 length word followed by one int32 per output; for example two
  // outputs at position 1004 give new_size 1004 + 12 = 1016.
  const size_t new_size = vector_position + sizeof(uint32_t) * (1 + outputs.size());
  if (new_size > FLATBUFFERS_MAX_BUFFER_SIZE) {
    ZQ_THROW(ZQ_STATUS_OUT_OF_RANGE, "Can't select outputs: the model would exceed 2 GiB.");
  }
  // Zero-filled, so any padding between the old end and the new vector is zero bytes.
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
  // The old outputs vector stays in place, now unreferenced, and no other offset changes because
  // everything before the appended bytes is copied unmoved.
  return copy;
}

}  // namespace zq
