// The allow-list, shape inference and budgets of the model graph check.
#include "zq_tflite_graph_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zq_core/zq_exception.h"
#include "zq_tflite_format_generated.h"
#include "zq_tflite_model_view.h"

namespace zq {

namespace fmt = ::zq::tflite_format;

namespace {

using Shape = std::vector<int64_t>;

// Built-in operator codes, as numbered in the model file.
enum Op : int32_t {
  // Only the codes this check branches on are named. Any other code reaches the default refusal in
  // checkOperator.
  ADD = 0, AVERAGE_POOL_2D = 1, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4,
  DEQUANTIZE = 6, FLOOR = 8, FULLY_CONNECTED = 9, L2_NORMALIZATION = 11, LOGISTIC = 14,
  MAX_POOL_2D = 17, MUL = 18, RELU = 19, RELU_N1_TO_1 = 20, RELU6 = 21, RESHAPE = 22,
  SOFTMAX = 25, SVDF = 27, TANH = 28, CALL = 31, CUSTOM = 32, PAD = 34, TRANSPOSE = 39,
  MEAN = 40, SUB = 41, SQUEEZE = 43, UNIDIRECTIONAL_SEQUENCE_LSTM = 44, EXP = 47,
  LOG_SOFTMAX = 50, PRELU = 54, MAXIMUM = 55, MINIMUM = 57, NEG = 59, PADV2 = 60,
  EXPAND_DIMS = 70, LOG = 73, SUM = 74, SQRT = 75, RSQRT = 76, REDUCE_MAX = 82, SQUARE = 92,
  LEAKY_RELU = 98, ABS = 101, ELU = 111, QUANTIZE = 114, HARD_SWISH = 117, IF = 118, WHILE = 119,
  CALL_ONCE = 129,
};

// Indexed by builtin code: entry i names code i, so builtinOperatorName looks a name up by
// position. A code past the end has no name.
const char *const kOperatorNames[] = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE",
    "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP",
    "L2_NORMALIZATION", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC",
    "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU", "RELU_N1_TO_1", "RELU6", "RESHAPE",
    "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH", "CONCAT_EMBEDDINGS",
    "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE", "PAD",
    "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND",
    "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP", "TOPK_V2", "SPLIT", "LOG_SOFTMAX",
    "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM", "ARG_MAX", "MINIMUM",
    "LESS", "NEG", "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE", "SIN",
    "TRANSPOSE_CONV", "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG",
    "SUM", "SQRT", "RSQRT", "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX",
    "PACK", "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN",
    "FLOOR_DIV", "REDUCE_ANY", "SQUARE", "ZEROS_LIKE", "FILL", "FLOOR_MOD", "RANGE",
    "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU", "SQUARED_DIFFERENCE", "MIRROR_PAD", "ABS",
    "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND", "COS", "WHERE", "RANK",
    "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE", "MATRIX_SET_DIAG", "ROUND",
    "HARD_SWISH", "IF", "WHILE", "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5",
    "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM", "BATCH_MATMUL",
    "PLACEHOLDER_FOR_GREATER_OP_CODES", "CUMSUM", "CALL_ONCE", "BROADCAST_TO", "RFFT2D",
    "CONV_3D", "IMAG", "REAL", "COMPLEX_ABS", "HASHTABLE", "HASHTABLE_FIND", "HASHTABLE_IMPORT",
    "HASHTABLE_SIZE", "REDUCE_ALL", "CONV_3D_TRANSPOSE", "VAR_HANDLE", "READ_VARIABLE",
    "ASSIGN_VARIABLE", "BROADCAST_ARGS", "RANDOM_STANDARD_NORMAL", "BUCKETIZE",
    "RANDOM_UNIFORM", "MULTINOMIAL", "GELU", "DYNAMIC_UPDATE_SLICE",
};

// TfLiteType numbers of the element types operators may use.
bool usableType(int32_t type) {
  // Callers reach this through in() and requireCounts. An operator reading or writing a tensor of
  // any number not listed here is refused.
  switch (type) {
    case 1:   // float32
    case 2:   // int32
    case 3:   // uint8
    case 4:   // int64
    case 7:   // int16
    case 9:   // int8
    case 10:  // float16 (constants of float16-quantised models)
      return true;
    default:
      return false;
  }
}

// a * b, saturating at the largest uint64_t (never wraps).
uint64_t mulSat(uint64_t a, uint64_t b) {
  // b is compared with max / a before multiplying, so the product can never wrap; a == 0 gives 0.
  // Example: a = b = 2^32 gives b > 2^32 - 1, so the result is max.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

uint64_t addSat(uint64_t a, uint64_t b) {
  // b > max - a means a + b would wrap, so max is returned instead.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Element count of a shape with extents >= 0, saturating.
uint64_t elementsOf(const Shape &shape) {
  // An empty shape (a scalar) gives 1, and any zero extent gives 0. readTensors refuses negative
  // extents before calling this, because a cast negative extent would count as huge.
  uint64_t count = 1;
  for (int64_t extent : shape) count = mulSat(count, static_cast<uint64_t>(extent));
  return count;
}

std::string shapeText(const Shape &shape) {
  // Example: {1,4} gives "[1,4]"; an empty shape gives "[]".
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    text += (i > 0 ? "," : "") + std::to_string(shape[i]);
  }
  return text + "]";
}

// TensorFlow Lite's output extent of a window along one axis.
int64_t windowOutput(int64_t in, int64_t filter, int64_t stride, int64_t dilation,
                     fmt::Padding padding) {
  // effective is the span of a dilated window: filter 3 at dilation 2 covers 5. SAME gives ceil(in
  // / stride), so in 7 at stride 2 gives 4. VALID gives (in - effective) / stride + 1, so in 7,
  // effective 5, stride 2 gives (7+2-5)/2 = 2. A result below 1 means the window does not fit, and
  // windowed refuses it.
  const int64_t effective = (filter - 1) * dilation + 1;
  if (padding == fmt::Padding::SAME) return (in + stride - 1) / stride;
  return (in + stride - effective) / stride;
}

// Facts about one tensor, read once per subgraph: elements is the saturated product of shape, and
// p_data points into the model's buffer when the tensor is constant.
struct TensorFacts {
  int32_t type = 0;
  Shape shape;
  uint64_t elements = 0;
  const uint8_t *p_data = nullptr;  // constant data, or null
  size_t dataSize = 0;
  bool isVariable = false;
};

// Walks one subgraph's operators in file order and tracks which tensors have been written. For
// each operator it infers the output shape from the input shapes and compares it with the declared
// one. It adds estimated multiply-accumulates and memory to a GraphCost that checkModelGraph
// shares across subgraphs.
class SubgraphCheck {
 public:
  SubgraphCheck(const fmt::Model *p_model, size_t index, GraphCost *p_cost)
      : m_model(p_model), m_index(index), m_cost(p_cost) {
    // checkModelGraph only passes indices below the subgraph count.
    m_subgraph = p_model->subgraphs()->Get(static_cast<flatbuffers::uoffset_t>(index));
  }

  void run() {
    // readTensors must come first, because exists() and m_written use the size of m_tensors. Both
    // must run before the loop, because checkDataFlow reads m_written.
    readTensors();
    readGraphLists();
    const auto *p_operators = m_subgraph->operators();
    const size_t count = p_operators == nullptr ? 0 : p_operators->size();
    // m_operator is a member so that refuse can name the current operator in its message.
    for (m_operator = 0; m_operator < count; ++m_operator) {
      m_op = p_operators->Get(static_cast<flatbuffers::uoffset_t>(m_operator));
      // The member vectors are reused for each operator, so they are cleared before being filled
      // again.
      m_inputs.clear();
      m_outputs.clear();
      if (m_op->inputs() != nullptr) m_inputs.assign(m_op->inputs()->begin(), m_op->inputs()->end());
      if (m_op->outputs() != nullptr) {
        m_outputs.assign(m_op->outputs()->begin(), m_op->outputs()->end());
      }
      // m_code is set before checkDataFlow, so a refusal there already names the operator.
      m_code = operatorCode();
      // Data flow goes first, because it bounds-checks every input and output index. in(), out()
      // and requireCounts then index m_tensors without their own range checks.
      checkDataFlow();
      checkOperator();
    }
    // Resetting m_operator keeps refusals after the loop from naming the last operator.
    m_operator = kNoOperator;
    // An output nothing writes would hand the caller whatever its memory
    // held, the same stale bytes after every run.
    if (m_subgraph->outputs() != nullptr) {
      // readGraphLists has already checked these indices, so indexing m_tensors is in range.
      for (int32_t index : *m_subgraph->outputs()) {
        const TensorFacts &tensor = m_tensors[static_cast<size_t>(index)];
        if (!m_written[static_cast<size_t>(index)] && tensor.p_data == nullptr && !tensor.isVariable) {
          refuse(ZQ_STATUS_CORRUPTED, "graph output %d is never written.", index);
        }
      }
    }
  }

 private:
  // The largest size_t can never be a real operator index.
  static constexpr size_t kNoOperator = static_cast<size_t>(-1);

  // Throws code with "Invalid TFLite model: " and where it happened before
  // the formatted reason.
  [[noreturn]] void refuse(int32_t code, const char *p_format, ...) const ZQ_PRINTF_FORMAT(3, 4) {
    // vsnprintf truncates a reason longer than 511 characters and always terminates the string.
    char reason[512];
    va_list args;
    va_start(args, p_format);
    std::vsnprintf(reason, sizeof reason, p_format, args);
    va_end(args);
    std::string where;
    // Subgraph 0 is left unnamed. A refusal in operator 3 of subgraph 1 starts "subgraph 1
    // operator 3 (CONV_2D) ".
    if (m_index != 0) where = "subgraph " + std::to_string(m_index) + " ";
    if (m_operator != kNoOperator) {
      where += "operator " + std::to_string(m_operator) + " (" + operatorName(m_code) + ") ";
    }
    ZQ_THROW(code, "Invalid TFLite model: %s%s", where.c_str(), reason);
  }

  static std::string operatorName(int32_t code) {
    const char *p_name = builtinOperatorName(code);
    // A code outside the table prints as "builtin operator <code>".
    return p_name != nullptr ? p_name : "builtin operator " + std::to_string(code);
  }

  void readTensors() {
    const auto *p_tensors = m_subgraph->tensors();
    const auto *p_buffers = m_model->buffers();
    const size_t count = p_tensors == nullptr ? 0 : p_tensors->size();
    // m_tensors is sized once, here. exists() and every later index check rely on this count.
    m_tensors.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const fmt::Tensor *p_tensor = p_tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
      TensorFacts &facts = m_tensors[i];
      // The file's type numbering is converted to TfLiteType numbering, so usableType and every
      // type comparison below use TfLiteType numbers.
      facts.type = tfliteTypeFromFileType(static_cast<int8_t>(p_tensor->type()));
      facts.isVariable = p_tensor->is_variable();
      if (p_tensor->shape() != nullptr) {
        for (int32_t extent : *p_tensor->shape()) {
          // Negative extents are refused before elementsOf, which would read a cast negative
          // extent as an enormous count.
          if (extent < 0) refuse(ZQ_STATUS_CORRUPTED, "tensor %zu has a negative extent.", i);
          facts.shape.push_back(extent);
        }
      }
      facts.elements = elementsOf(facts.shape);
      // A shape whose product overflowed saturates to the largest uint64_t, so it is also refused
      // here.
      if (facts.elements > kMaxTensorElements) {
        refuse(ZQ_STATUS_OUT_OF_RANGE, "tensor %zu %s holds %llu elements, more than the %llu allowed.",
               i, shapeText(facts.shape).c_str(), static_cast<unsigned long long>(facts.elements),
               static_cast<unsigned long long>(kMaxTensorElements));
      }
      // m_cost is shared, so this keeps the largest tensor across all subgraphs.
      m_cost->largestTensorElements = std::max(m_cost->largestTensorElements, facts.elements);
      const uint32_t buffer = p_tensor->buffer();
      // A buffer index past the list, a missing data vector or an empty one all mean the tensor
      // has no constant data.
      if (p_buffers != nullptr && buffer < p_buffers->size()) {
        const auto *p_bytes = p_buffers->Get(buffer)->data();
        if (p_bytes != nullptr && p_bytes->size() > 0) {
          facts.p_data = p_bytes->data();
          facts.dataSize = p_bytes->size();
        }
      }
      // Example: float32 [2,3] needs 24 bytes. A type whose size is 0 yields 0 bytes and skips the
      // constant size match below.
      const uint64_t bytes = mulSat(facts.elements, tfliteTypeSize(facts.type));
      if (facts.p_data != nullptr) {
        // Kernels read constants by their shape: the data must be exactly that.
        if (tfliteTypeSize(facts.type) != 0 && facts.dataSize != bytes) {
          refuse(ZQ_STATUS_CORRUPTED,
                 "tensor %zu %s holds %zu bytes of constant data where its shape needs %llu.", i,
                 shapeText(facts.shape).c_str(), facts.dataSize, static_cast<unsigned long long>(bytes));
        }
      } else {
        // Only tensors without constant data are counted toward the arena; constants are read from
        // the model's buffers.
        m_cost->arenaBytes = addSat(m_cost->arenaBytes, bytes);
      }
    }
  }

  void readGraphLists() {
    // Both lists are checked before m_written is filled, because filling it indexes by these
    // values.
    for (const auto *p_list : {m_subgraph->inputs(), m_subgraph->outputs()}) {
      if (p_list == nullptr) continue;
      for (int32_t index : *p_list) {
        if (!exists(index)) {
          refuse(ZQ_STATUS_CORRUPTED, "graph %s %d is not a tensor.",
                 p_list == m_subgraph->inputs() ? "input" : "output", index);
        }
      }
    }
    // Graph inputs start as written. Every other tensor starts unwritten until an operator lists
    // it as an output.
    m_written.assign(m_tensors.size(), false);
    if (m_subgraph->inputs() != nullptr) {
      for (int32_t index : *m_subgraph->inputs()) m_written[static_cast<size_t>(index)] = true;
    }
  }

  bool exists(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < m_tensors.size();
  }

  int32_t operatorCode() const {
    const auto *p_codes = m_model->operator_codes();
    const uint32_t index = m_op->opcode_index();
    // The operator's opcode_index must name an entry of the model's operator_codes list, or the
    // operator is refused.
    if (p_codes == nullptr || index >= p_codes->size()) {
      refuse(ZQ_STATUS_CORRUPTED, "has no operator code (index %u).", index);
    }
    const fmt::OperatorCode *p_code = p_codes->Get(index);
    // The runtime takes the larger of the old one-byte field and the new one.
    return std::max<int32_t>(static_cast<int32_t>(p_code->builtin_code()),
                             static_cast<int32_t>(p_code->deprecated_builtin_code()));
  }

  // TensorFlow Lite 2.9 plans tensor memory for a graph in which every tensor
  // has at most one writer, written before it is read, and never a constant
  // or a graph input; it does not check this. A second writer of another size
  // makes a kernel write past the tensor's memory, and a tensor read before
  // anything writes it hands uninitialised memory to a kernel.
  void checkDataFlow() {
    for (int32_t index : m_inputs) {
      if (index == -1) continue;  // an optional input left out
      // The index is checked before m_tensors is indexed with it.
      if (!exists(index)) {
        refuse(ZQ_STATUS_CORRUPTED, "reads tensor %d, which does not exist.", index);
      }
      const TensorFacts &tensor = m_tensors[static_cast<size_t>(index)];
      // Constants and variable tensors may be read without a writer. A tensor that is neither, and
      // that no earlier operator or the graph inputs wrote, is refused.
      if (!m_written[static_cast<size_t>(index)] && tensor.p_data == nullptr && !tensor.isVariable) {
        refuse(ZQ_STATUS_CORRUPTED, "reads tensor %d before anything writes it.", index);
      }
    }
    for (int32_t index : m_outputs) {
      if (!exists(index)) {
        refuse(ZQ_STATUS_CORRUPTED, "writes tensor %d, which does not exist.", index);
      }
      // Graph inputs are marked written from the start and constants have data. Listing either as
      // an output is refused the same way as a second writer.
      if (m_written[static_cast<size_t>(index)] || m_tensors[static_cast<size_t>(index)].p_data != nullptr) {
        refuse(ZQ_STATUS_CORRUPTED,
               "writes tensor %d, which is a graph input, a constant or written before.", index);
      }
      // Marking the output lets later operators read it and lets a second writer be caught.
      m_written[static_cast<size_t>(index)] = true;
    }
  }

  // ------------------------------------------------------------ accessors

  void requireCounts(size_t min_inputs, size_t max_inputs, size_t outputs) const {
    // The input count includes -1 entries for optional inputs left out.
    if (m_inputs.size() < min_inputs || m_inputs.size() > max_inputs) {
      refuse(ZQ_STATUS_CORRUPTED, "has %zu inputs, not %zu to %zu.", m_inputs.size(), min_inputs,
             max_inputs);
    }
    if (m_outputs.size() != outputs) {
      refuse(ZQ_STATUS_CORRUPTED, "has %zu outputs, not %zu.", m_outputs.size(), outputs);
    }
    // checkDataFlow has already bounded these output indices.
    for (int32_t index : m_outputs) {
      if (!usableType(m_tensors[static_cast<size_t>(index)].type)) {
        refuse(ZQ_STATUS_CORRUPTED, "writes tensor %d of an element type it cannot hold.", index);
      }
      if (m_tensors[static_cast<size_t>(index)].elements == 0) {
        refuse(ZQ_STATUS_CORRUPTED, "writes the empty tensor %d.", index);
      }
    }
  }

  // True only when input k is listed and is not -1, the marker for an optional input left out.
  bool has(size_t k) const { return k < m_inputs.size() && m_inputs[k] >= 0; }

  // Input k, which must be present and of a usable element type.
  const TensorFacts &in(size_t k) const {
    if (!has(k)) refuse(ZQ_STATUS_CORRUPTED, "lacks its input %zu.", k);
    // Indexing is in range, because checkDataFlow checked every input that is not -1.
    const TensorFacts &tensor = m_tensors[static_cast<size_t>(m_inputs[k])];
    if (!usableType(tensor.type)) {
      refuse(ZQ_STATUS_CORRUPTED, "reads input %zu of an element type it cannot use.", k);
    }
    // Kernels divide by extents and index the first element unasked.
    if (tensor.elements == 0) refuse(ZQ_STATUS_CORRUPTED, "reads the empty tensor %d.", m_inputs[k]);
    return tensor;
  }

  // No checks are made here. Callers reach this only after requireCounts has fixed the output
  // count and checkDataFlow has bounded the index.
  const TensorFacts &out(size_t k) const { return m_tensors[static_cast<size_t>(m_outputs[k])]; }

  const Shape &rankedShape(const TensorFacts &tensor, size_t min_rank, size_t max_rank,
                           const char *p_what) const {
    // Example: a [1,28,28] input where 4 axes are needed is refused with "needs an input with 4 to
    // 4 axes, got [1,28,28]."
    if (tensor.shape.size() < min_rank || tensor.shape.size() > max_rank) {
      refuse(ZQ_STATUS_CORRUPTED, "needs %s with %zu to %zu axes, got %s.", p_what, min_rank,
             max_rank, shapeText(tensor.shape).c_str());
    }
    return tensor.shape;
  }

  // The values of constant integer input k (int32 or int64, data checked
  // against the shape when the tensors were read).
  std::vector<int64_t> constantInts(size_t k, const char *p_what) const {
    const TensorFacts &tensor = in(k);
    // Constant data is required. readTensors matched dataSize to elements × type size, so the
    // reads below stay inside the buffer. memcpy also copes with unaligned data.
    if (tensor.p_data == nullptr || (tensor.type != 2 && tensor.type != 4)) {
      refuse(ZQ_STATUS_CORRUPTED, "needs %s as a constant int32 or int64 tensor.", p_what);
    }
    // elements is bounded by kMaxTensorElements, which limits this allocation.
    std::vector<int64_t> values(static_cast<size_t>(tensor.elements));
    for (size_t i = 0; i < values.size(); ++i) {
      if (tensor.type == 2) {
        int32_t value;
        std::memcpy(&value, tensor.p_data + 4 * i, 4);
        values[i] = value;
      } else {
        std::memcpy(&values[i], tensor.p_data + 8 * i, 8);
      }
    }
    return values;
  }

  void requireOutputShape(size_t k, const Shape &shape) const {
    // Rank and every extent must match exactly, so a computed [4] refuses a declared [1,4].
    if (out(k).shape != shape) {
      refuse(ZQ_STATUS_CORRUPTED, "declares output %zu as %s but computes %s.", k,
             shapeText(out(k).shape).c_str(), shapeText(shape).c_str());
    }
  }

  void requireSameType(const TensorFacts &a, const TensorFacts &b) const {
    if (a.type != b.type) refuse(ZQ_STATUS_CORRUPTED, "mixes element types.");
  }

  // NONE, RELU, RELU_N1_TO_1, RELU6, and TANH where the kernel applies it
  // itself (the recurrent cells).
  void requireActivation(fmt::ActivationFunctionType activation, bool tanh = false) const {
    // The raw enum number is compared: 0 to 3 pass, and 4 also passes when tanh is true.
    if (static_cast<int>(activation) < 0 || static_cast<int>(activation) > (tanh ? 4 : 3)) {
      refuse(ZQ_STATUS_CORRUPTED, "has an unsupported fused activation %d.",
             static_cast<int>(activation));
    }
  }

  // Both totals saturate, so no run of costs can wrap around below the budgets checked in
  // checkModelGraph.
  void spend(uint64_t macs, uint64_t scratch_bytes = 0) {
    m_cost->macs = addSat(m_cost->macs, macs);
    m_cost->arenaBytes = addSat(m_cost->arenaBytes, scratch_bytes);
  }

  // Normalises axis (negative counts from the end) into [0, rank).
  int64_t axisIn(int64_t axis, size_t rank) const {
    const int64_t r = static_cast<int64_t>(rank);
    // Example: axis -1 of rank 4 gives 3, while axis 4 of rank 4 is refused.
    if (axis < -r || axis >= r) {
      refuse(ZQ_STATUS_CORRUPTED, "names axis %lld of a tensor with %zu axes.",
             static_cast<long long>(axis), rank);
    }
    return axis < 0 ? axis + r : axis;
  }

  // ------------------------------------------------------------ operators

  void checkOperator() {
    // refuse never returns, so the cases that refuse cannot fall through into the next case.
    switch (m_code) {
      case ADD: case SUB: case MUL: case MAXIMUM: case MINIMUM: case PRELU:
        return checkBroadcast();
      case RELU: case RELU_N1_TO_1: case RELU6: case LOGISTIC: case TANH: case HARD_SWISH:
      case LEAKY_RELU: case ELU: case ABS: case NEG: case SQUARE: case SQRT: case RSQRT:
      case EXP: case LOG: case FLOOR: case QUANTIZE: case DEQUANTIZE: case SOFTMAX:
      case LOG_SOFTMAX: case L2_NORMALIZATION:
        return checkElementwise();
      case RESHAPE: return checkReshape();
      case SQUEEZE: return checkSqueeze();
      case EXPAND_DIMS: return checkExpandDims();
      case TRANSPOSE: return checkTranspose();
      case CONCATENATION: return checkConcatenation();
      case PAD: case PADV2: return checkPad();
      case MEAN: case SUM: case REDUCE_MAX: return checkReduce();
      case CONV_2D: return checkConv();
      case DEPTHWISE_CONV_2D: return checkDepthwiseConv();
      case AVERAGE_POOL_2D: case MAX_POOL_2D: return checkPool();
      case FULLY_CONNECTED: return checkFullyConnected();
      case SVDF: return checkSvdf();
      case UNIDIRECTIONAL_SEQUENCE_LSTM: return checkSequenceLstm();
      case CALL: case IF: case WHILE: case CALL_ONCE:
        refuse(ZQ_STATUS_UNSUPPORTED, "is control flow, which is not supported.");
      case CUSTOM: {
        // operatorCode has already validated opcode_index, so this Get is in range.
        const fmt::OperatorCode *p_code = m_model->operator_codes()->Get(m_op->opcode_index());
        refuse(ZQ_STATUS_UNSUPPORTED, "is the custom operator \"%s\", which is not supported.",
               p_code->custom_code() != nullptr ? p_code->custom_code()->c_str() : "");
      }
      default:
        refuse(ZQ_STATUS_UNSUPPORTED, "is not among the operators this backend accepts.");
    }
  }

  void checkBroadcast() {
    // Broadcasting works from the trailing axis: extents must be equal, or one of them must be 1.
    requireCounts(2, 2, 1);
    const Shape &a = rankedShape(in(0), 0, 4, "inputs");
    const Shape &b = rankedShape(in(1), 0, 4, "inputs");
    requireSameType(in(0), in(1));
    // Example: [2,1,3] with [4,3]. From the back: 3,3 gives 3; 1,4 gives 4; 2 and a padded 1 give
    // 2. The result is [2,4,3].
    Shape result(std::max(a.size(), b.size()), 1);
    for (size_t i = 0; i < result.size(); ++i) {
      const int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
      const int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
      if (x != y && x != 1 && y != 1) {
        refuse(ZQ_STATUS_CORRUPTED, "cannot broadcast %s with %s.", shapeText(a).c_str(),
               shapeText(b).c_str());
      }
      result[result.size() - 1 - i] = x == 1 ? y : x;
    }
    // Each accessor returns non-null only when the options table is of that kind. MAXIMUM, MINIMUM
    // and PRELU carry none of these, so their activation goes unchecked.
    if (const auto *p = m_op->builtin_options_as_AddOptions()) requireActivation(p->fused_activation_function());
    if (const auto *p = m_op->builtin_options_as_SubOptions()) requireActivation(p->fused_activation_function());
    if (const auto *p = m_op->builtin_options_as_MulOptions()) requireActivation(p->fused_activation_function());
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    // One multiply-accumulate is charged per output element.
    spend(elementsOf(result));
  }

  void checkElementwise() {
    requireCounts(1, 1, 1);
    // The softmax family needs 1 to 4 axes, and the other element-wise operators 0 to 6.
    const bool softmax = m_code == SOFTMAX || m_code == LOG_SOFTMAX || m_code == L2_NORMALIZATION;
    const Shape &shape = rankedShape(in(0), softmax ? 1 : 0, softmax ? 4 : 6, "an input");
    // Converting operators change the type; the others keep it (a narrower
    // output than input would make the kernel write past it). A softmax
    // may widen quantised 8-bit scores to int16, nothing else: TensorFlow
    // Lite 2.9 prepares a float softmax into an int16 tensor and then
    // writes floats into it.
    const bool widened = (m_code == SOFTMAX || m_code == LOG_SOFTMAX) && out(0).type == 7 /* int16 */ &&
                         (in(0).type == 9 /* int8 */ || in(0).type == 3 /* uint8 */);
    if (m_code != QUANTIZE && m_code != DEQUANTIZE && !widened) {
      requireSameType(in(0), out(0));
    }
    requireOutputShape(0, shape);
    // The softmax family is charged three per element, the others one.
    spend(mulSat(elementsOf(shape), softmax ? 3 : 1));
  }

  void checkReshape() {
    requireCounts(1, 2, 1);
    const TensorFacts &input = in(0);
    std::vector<int64_t> wanted;
    // The runtime takes a one-axis int32 shape input when there is one, else
    // the options.
    if (m_inputs.size() == 2 && in(1).shape.size() == 1 && in(1).type == 2) {
      wanted = constantInts(1, "the new shape");
    } else {
      const fmt::ReshapeOptions *p_options = m_op->builtin_options_as_ReshapeOptions();
      if (p_options != nullptr && p_options->new_shape() != nullptr) {
        wanted.assign(p_options->new_shape()->begin(), p_options->new_shape()->end());
      }
      if (wanted.size() > 8) refuse(ZQ_STATUS_CORRUPTED, "asks for more than 8 axes.");
      if (wanted.size() == 1 && wanted[0] == 0) wanted.clear();  // the old form of a scalar
    }
    Shape result;
    int stretch = -1;
    uint64_t known = 1;
    for (size_t i = 0; i < wanted.size(); ++i) {
      // Only the first -1 becomes the stretch axis. A second -1 falls to the negative-extent
      // refusal.
      if (wanted[i] == -1 && stretch < 0) {
        stretch = static_cast<int>(i);
        result.push_back(1);
        continue;
      }
      if (wanted[i] < 0) refuse(ZQ_STATUS_CORRUPTED, "asks for the extent %lld.", static_cast<long long>(wanted[i]));
      result.push_back(wanted[i]);
      known = mulSat(known, static_cast<uint64_t>(wanted[i]));
    }
    if (stretch >= 0) {
      if (known == 0 || input.elements % known != 0) {
        refuse(ZQ_STATUS_CORRUPTED, "cannot reshape %s to %s.", shapeText(input.shape).c_str(),
               shapeText(wanted).c_str());
      }
      // Example: input [2,6] (12 elements) with wanted [3,-1] gives known 3, so the stretch extent
      // is 12 / 3 = 4 and the result is [3,4].
      result[static_cast<size_t>(stretch)] = static_cast<int64_t>(input.elements / known);
    }
    // This also catches a shape with no -1 whose product differs, such as [5,2] for 12 elements.
    if (elementsOf(result) != input.elements) {
      refuse(ZQ_STATUS_CORRUPTED, "cannot reshape %s to %s.", shapeText(input.shape).c_str(),
             shapeText(wanted).c_str());
    }
    requireSameType(input, out(0));
    requireOutputShape(0, result);
  }

  void checkSqueeze() {
    requireCounts(1, 1, 1);
    const Shape &shape = rankedShape(in(0), 0, 8, "an input");
    std::vector<bool> drop(shape.size(), false);
    const fmt::SqueezeOptions *p_options = m_op->builtin_options_as_SqueezeOptions();
    // With explicit axes, each named axis must have extent 1. Without them, every axis of extent 1
    // is dropped. Example: [1,3,1] gives [3] with no axes, and [3,1] with axes {0}.
    if (p_options != nullptr && p_options->squeeze_dims() != nullptr && p_options->squeeze_dims()->size() > 0) {
      if (p_options->squeeze_dims()->size() > 8) refuse(ZQ_STATUS_CORRUPTED, "names more than 8 axes.");
      for (int32_t axis : *p_options->squeeze_dims()) {
        const size_t a = static_cast<size_t>(axisIn(axis, shape.size()));
        if (shape[a] != 1) refuse(ZQ_STATUS_CORRUPTED, "squeezes axis %d of extent other than 1.", axis);
        drop[a] = true;
      }
    } else {
      for (size_t a = 0; a < shape.size(); ++a) drop[a] = shape[a] == 1;
    }
    Shape result;
    for (size_t a = 0; a < shape.size(); ++a) {
      if (!drop[a]) result.push_back(shape[a]);
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
  }

  void checkExpandDims() {
    requireCounts(2, 2, 1);
    const Shape &shape = rankedShape(in(0), 0, 7, "an input");
    const std::vector<int64_t> axis = constantInts(1, "the axis");
    if (axis.size() != 1) refuse(ZQ_STATUS_CORRUPTED, "needs exactly one axis.");
    // The position may equal the input rank, which appends an axis. Example: [2,3] with axis -1
    // maps to position 2 and gives [2,3,1].
    const int64_t position = axisIn(axis[0], shape.size() + 1);
    Shape result = shape;
    result.insert(result.begin() + position, 1);
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
  }

  void checkTranspose() {
    requireCounts(2, 2, 1);
    const Shape &shape = rankedShape(in(0), 1, 6, "an input");
    const std::vector<int64_t> perm = constantInts(1, "the permutation");
    if (perm.size() != shape.size()) refuse(ZQ_STATUS_CORRUPTED, "has a permutation of the wrong length.");
    std::vector<bool> seen(shape.size(), false);
    Shape result;
    for (int64_t p : perm) {
      // Each axis must appear exactly once. Example: [2,3,4] with perm {2,0,1} gives [4,2,3].
      if (p < 0 || p >= static_cast<int64_t>(shape.size()) || seen[static_cast<size_t>(p)]) {
        refuse(ZQ_STATUS_CORRUPTED, "has no valid permutation.");
      }
      seen[static_cast<size_t>(p)] = true;
      result.push_back(shape[static_cast<size_t>(p)]);
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    spend(elementsOf(result));
  }

  void checkConcatenation() {
    // Checked first, because rankedShape(in(0)) needs an input 0.
    if (m_inputs.empty()) refuse(ZQ_STATUS_CORRUPTED, "has no inputs.");
    requireCounts(1, m_inputs.size(), 1);
    const fmt::ConcatenationOptions *p_options = m_op->builtin_options_as_ConcatenationOptions();
    const Shape &first = rankedShape(in(0), 1, 6, "inputs");
    // Without options, the axis is 0.
    const size_t axis = static_cast<size_t>(axisIn(p_options != nullptr ? p_options->axis() : 0, first.size()));
    if (p_options != nullptr) requireActivation(p_options->fused_activation_function());
    Shape result = first;
    // The axis extent starts at zero because the loop adds every input, the first included.
    // Example: [2,3] and [2,5] along axis 1 give [2,8].
    result[axis] = 0;
    for (size_t k = 0; k < m_inputs.size(); ++k) {
      const Shape &shape = in(k).shape;
      requireSameType(in(0), in(k));
      if (shape.size() != first.size()) refuse(ZQ_STATUS_CORRUPTED, "joins inputs of different ranks.");
      for (size_t a = 0; a < shape.size(); ++a) {
        if (a != axis && shape[a] != first[a]) {
          refuse(ZQ_STATUS_CORRUPTED, "joins %s and %s along axis %zu.", shapeText(first).c_str(),
                 shapeText(shape).c_str(), axis);
        }
      }
      result[axis] += shape[axis];
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    spend(elementsOf(result));
  }

  void checkPad() {
    requireCounts(m_code == PADV2 ? 3 : 2, m_code == PADV2 ? 3 : 2, 1);
    const Shape &shape = rankedShape(in(0), 1, 4, "an input");
    const std::vector<int64_t> paddings = constantInts(1, "the paddings");
    // Paddings must be shaped [rank,2], holding a before and after value for each axis.
    if (in(1).shape != Shape{static_cast<int64_t>(shape.size()), 2}) {
      refuse(ZQ_STATUS_CORRUPTED, "needs paddings of shape [%zu,2].", shape.size());
    }
    Shape result = shape;
    for (size_t a = 0; a < shape.size(); ++a) {
      const int64_t before = paddings[2 * a];
      const int64_t after = paddings[2 * a + 1];
      if (before < 0 || after < 0 || before > static_cast<int64_t>(kMaxTensorElements) ||
          after > static_cast<int64_t>(kMaxTensorElements)) {
        refuse(ZQ_STATUS_CORRUPTED, "pads axis %zu by %lld and %lld.", a,
               static_cast<long long>(before), static_cast<long long>(after));
      }
      // Example: [1,4] padded by {0,0,1,2} gives [1,7].
      result[a] += before + after;
    }
    if (m_code == PADV2) {
      // PADV2's third input is the padding value: exactly one element, of the input's type.
      if (in(2).elements != 1) refuse(ZQ_STATUS_CORRUPTED, "needs one padding value.");
      requireSameType(in(0), in(2));
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    spend(elementsOf(result));
  }

  void checkReduce() {
    requireCounts(2, 2, 1);
    const Shape &shape = rankedShape(in(0), 1, 6, "an input");
    // The type is checked before constantInts, which on its own would also accept int64.
    if (in(1).type != 2) refuse(ZQ_STATUS_CORRUPTED, "needs int32 axes.");
    // The axes input is a scalar or has one axis.
    rankedShape(in(1), 0, 1, "axes");
    const std::vector<int64_t> axes = constantInts(1, "the axes");
    std::vector<bool> reduced(shape.size(), false);
    // A repeated axis is simply marked again, not refused.
    for (int64_t axis : axes) reduced[static_cast<size_t>(axisIn(axis, shape.size()))] = true;
    const fmt::ReducerOptions *p_options = m_op->builtin_options_as_ReducerOptions();
    const bool keep = p_options != nullptr && p_options->keep_dims();
    Shape result;
    for (size_t a = 0; a < shape.size(); ++a) {
      if (!reduced[a]) {
        result.push_back(shape[a]);
      } else if (keep) {
        result.push_back(1);
      }
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    // Charges one multiply-accumulate per input element and 8 scratch bytes per output element.
    spend(in(0).elements, mulSat(elementsOf(result), 8));
  }

  // Window settings and output extent of a convolution or pooling.
  struct Window {
    // These defaults apply when the options are missing. Stride 0 makes windowed refuse, so a
    // windowed operator without options never passes.
    fmt::Padding padding = fmt::Padding::SAME;
    int64_t strideW = 0, strideH = 0, dilationW = 1, dilationH = 1;
  };

  Shape windowed(const Shape &input, int64_t filter_h, int64_t filter_w, const Window &w,
                 int64_t channels) const {
    // The input is read as [batch, height, width, channels]: input[1] is height and input[2] is
    // width.
    if (w.strideW < 1 || w.strideH < 1 || w.dilationW < 1 || w.dilationH < 1 || filter_h < 1 ||
        filter_w < 1) {
      refuse(ZQ_STATUS_CORRUPTED, "has a window, stride or dilation below 1.");
    }
    if (w.padding != fmt::Padding::SAME && w.padding != fmt::Padding::VALID) {
      refuse(ZQ_STATUS_CORRUPTED, "has an unknown padding.");
    }
    const int64_t height = windowOutput(input[1], filter_h, w.strideH, w.dilationH, w.padding);
    const int64_t width = windowOutput(input[2], filter_w, w.strideW, w.dilationW, w.padding);
    // Example: VALID padding, input height 3, filter 5, stride 1 gives (3+1-5)/1 = -1, which is
    // refused.
    if (height < 1 || width < 1) refuse(ZQ_STATUS_CORRUPTED, "has a window larger than its input.");
    return Shape{input[0], height, width, channels};
  }

  // The bias input k (optional when allowed) holds one value per channel.
  void checkBias(size_t k, int64_t channels, bool required) const {
    if (!has(k)) {
      if (required) refuse(ZQ_STATUS_CORRUPTED, "lacks its bias.");
      return;
    }
    // Only the element count is compared, so [8] and [1,8] both pass for 8 channels.
    if (in(k).elements != static_cast<uint64_t>(channels)) {
      refuse(ZQ_STATUS_CORRUPTED, "has a bias %s for %lld channels.", shapeText(in(k).shape).c_str(),
             static_cast<long long>(channels));
    }
  }

  void checkConv() {
    requireCounts(2, 3, 1);
    const Shape &input = rankedShape(in(0), 4, 4, "an input");
    const Shape &filter = rankedShape(in(1), 4, 4, "a filter");
    // The filter is [out, h, w, in per group]. Input channels must be a multiple of filter
    // channels, and output channels a multiple of the group count. Example: input 8 channels with
    // filter [16,3,3,4] gives 2 groups, and 16 % 2 = 0.
    const int64_t filter_channels = filter[3];
    if (filter_channels < 1 || input[3] % filter_channels != 0 ||
        filter[0] % (input[3] / filter_channels) != 0) {
      refuse(ZQ_STATUS_CORRUPTED, "has a filter %s for an input %s.", shapeText(filter).c_str(),
             shapeText(input).c_str());
    }
    checkBias(2, filter[0], false);
    Window w;
    if (const fmt::Conv2DOptions *p = m_op->builtin_options_as_Conv2DOptions()) {
      w = Window{p->padding(), p->stride_w(), p->stride_h(), p->dilation_w_factor(), p->dilation_h_factor()};
      requireActivation(p->fused_activation_function());
    }
    const Shape result = windowed(input, filter[1], filter[2], w, filter[0]);
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    // positions is the number of output pixels across the batch.
    const uint64_t positions = elementsOf(result) / static_cast<uint64_t>(filter[0]);
    const uint64_t patch = mulSat(mulSat(static_cast<uint64_t>(filter[1]), static_cast<uint64_t>(filter[2])),
                                  static_cast<uint64_t>(input[3]));
    // The kernel may unroll every input patch into a scratch matrix.
    spend(mulSat(elementsOf(result), mulSat(static_cast<uint64_t>(filter[1] * filter[2]),
                                            static_cast<uint64_t>(filter_channels))),
          mulSat(mulSat(positions, patch), 4));
  }

  void checkDepthwiseConv() {
    // TensorFlow Lite 2.9 accepts a depthwise convolution without a bias but
    // crashes running it.
    requireCounts(3, 3, 1);
    const Shape &input = rankedShape(in(0), 4, 4, "an input");
    const Shape &filter = rankedShape(in(1), 4, 4, "a filter");
    const int64_t channels = filter[3];
    // The filter is [1, h, w, channels], and output channels must be a multiple of input channels.
    // Example: 8 input and 16 filter channels give a multiplier of 2.
    if (filter[0] != 1 || input[3] < 1 || channels % input[3] != 0) {
      refuse(ZQ_STATUS_CORRUPTED, "has a filter %s for an input %s.", shapeText(filter).c_str(),
             shapeText(input).c_str());
    }
    checkBias(2, channels, true);
    Window w;
    if (const fmt::DepthwiseConv2DOptions *p = m_op->builtin_options_as_DepthwiseConv2DOptions()) {
      w = Window{p->padding(), p->stride_w(), p->stride_h(), p->dilation_w_factor(), p->dilation_h_factor()};
      requireActivation(p->fused_activation_function());
      // Optimised kernels take the multiplier from the options: it must be
      // the one the filter has.
      if (p->depth_multiplier() != channels / input[3]) {
        refuse(ZQ_STATUS_CORRUPTED, "has a depth multiplier of %d for %lld input and %lld output channels.",
               p->depth_multiplier(), static_cast<long long>(input[3]), static_cast<long long>(channels));
      }
    }
    const Shape result = windowed(input, filter[1], filter[2], w, channels);
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    spend(mulSat(elementsOf(result), static_cast<uint64_t>(filter[1] * filter[2])));
  }

  void checkPool() {
    requireCounts(1, 1, 1);
    const Shape &input = rankedShape(in(0), 4, 4, "an input");
    Window w;
    int64_t filter_w = 0, filter_h = 0;
    // Without options, the filter extents and strides stay 0, and windowed refuses the operator.
    if (const fmt::Pool2DOptions *p = m_op->builtin_options_as_Pool2DOptions()) {
      w = Window{p->padding(), p->stride_w(), p->stride_h(), 1, 1};
      filter_w = p->filter_width();
      filter_h = p->filter_height();
      requireActivation(p->fused_activation_function());
    }
    const Shape result = windowed(input, filter_h, filter_w, w, input[3]);
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    spend(mulSat(elementsOf(result), static_cast<uint64_t>(filter_w * filter_h)));
  }

  void checkFullyConnected() {
    requireCounts(2, 3, 1);
    const Shape &input = rankedShape(in(0), 1, 6, "an input");
    const Shape &weights = rankedShape(in(1), 2, 2, "weights");
    const int64_t units = weights[0];
    const int64_t depth = weights[1];
    // The input is flattened into batch × depth. Example: [2,3,4] (24 elements) with weights
    // [10,4] gives batch 6 and result [6,10], or [2,3,10] with keep_num_dims.
    if (units < 1 || depth < 1 || in(0).elements % static_cast<uint64_t>(depth) != 0) {
      refuse(ZQ_STATUS_CORRUPTED, "has weights %s for an input %s.", shapeText(weights).c_str(),
             shapeText(input).c_str());
    }
    checkBias(2, units, false);
    bool keep_dims = false;
    if (const fmt::FullyConnectedOptions *p = m_op->builtin_options_as_FullyConnectedOptions()) {
      requireActivation(p->fused_activation_function());
      if (p->weights_format() != fmt::FullyConnectedOptionsWeightsFormat::DEFAULT) {
        refuse(ZQ_STATUS_CORRUPTED, "has shuffled weights, which are not supported.");
      }
      keep_dims = p->keep_num_dims();
    }
    const uint64_t batch = in(0).elements / static_cast<uint64_t>(depth);
    Shape result;
    if (keep_dims) {
      if (input.back() != depth) refuse(ZQ_STATUS_CORRUPTED, "keeps the axes of an input whose last axis is not the depth.");
      result = input;
      result.back() = units;
    } else {
      result = Shape{static_cast<int64_t>(batch), units};
    }
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    // Charges batch × units × depth multiply-accumulates and 4 scratch bytes per input element.
    spend(mulSat(mulSat(batch, static_cast<uint64_t>(units)), static_cast<uint64_t>(depth)),
          mulSat(in(0).elements, 4));
  }

  void checkSvdf() {
    requireCounts(5, 5, 1);
    const Shape &input = rankedShape(in(0), 2, 2, "an input");
    const Shape &feature = rankedShape(in(1), 2, 2, "feature weights");
    const Shape &time = rankedShape(in(2), 2, 2, "time weights");
    const TensorFacts &state = in(4);
    rankedShape(state, 2, 2, "a state");
    const fmt::SVDFOptions *p_options = m_op->builtin_options_as_SVDFOptions();
    const int64_t rank = p_options != nullptr ? p_options->rank() : 0;
    const int64_t batch = input[0];
    const int64_t filters = feature[0];
    const int64_t memory = time[1];
    // Shapes are input [batch, size], feature [filters, size], time [filters, memory], and a
    // variable state [batch, memory × filters]. filters must divide by rank. Example: rank 2 and
    // filters 8 give 4 units.
    if (rank < 1 || filters % rank != 0 || input[1] != feature[1] || time[0] != filters ||
        !state.isVariable || state.shape != Shape{batch, memory * filters}) {
      refuse(ZQ_STATUS_CORRUPTED, "has inconsistent shapes or rank.");
    }
    if (p_options != nullptr) requireActivation(p_options->fused_activation_function(), true);
    const int64_t units = filters / rank;
    checkBias(3, units, false);
    requireSameType(in(0), out(0));
    requireOutputShape(0, Shape{batch, units});
    const uint64_t per_batch = mulSat(static_cast<uint64_t>(filters), static_cast<uint64_t>(input[1] + memory));
    spend(mulSat(static_cast<uint64_t>(batch), per_batch),
          mulSat(mulSat(static_cast<uint64_t>(batch), static_cast<uint64_t>(filters)), 16));
  }

  void checkSequenceLstm() {
    // The exact 20 or 24 check comes first, because requireCounts alone would accept 21 to 23.
    if (m_inputs.size() != 20 && m_inputs.size() != 24) {
      refuse(ZQ_STATUS_CORRUPTED, "has %zu inputs, not 20 or 24.", m_inputs.size());
    }
    requireCounts(20, 24, 1);
    const Shape &input = rankedShape(in(0), 3, 3, "an input");
    const Shape &to_output = rankedShape(in(4), 2, 2, "input weights");
    const Shape &recurrent = rankedShape(in(8), 2, 2, "recurrent weights");
    // cells is taken from the rows of input 4, and the output width from the columns of recurrent
    // weights input 8.
    const int64_t cells = to_output[0];
    const int64_t n_input = input[2];
    const int64_t n_output = recurrent[1];
    const fmt::UnidirectionalSequenceLSTMOptions *p_options =
        m_op->builtin_options_as_UnidirectionalSequenceLSTMOptions();
    const bool time_major = p_options != nullptr && p_options->time_major();
    if (p_options != nullptr) requireActivation(p_options->fused_activation_function(), true);
    // Time-major input is [steps, batch, n_input]; otherwise it is [batch, steps, n_input].
    const int64_t batch = time_major ? input[1] : input[0];
    const int64_t steps = time_major ? input[0] : input[1];
    // Required and optional weights and biases with the extents the cell needs.
    const struct {
      size_t index;
      bool required;
      Shape shape;
    } expected[] = {
        {1, false, {cells, n_input}},  {2, true, {cells, n_input}},    {3, true, {cells, n_input}},
        {4, true, {cells, n_input}},   {5, false, {cells, n_output}},  {6, true, {cells, n_output}},
        {7, true, {cells, n_output}},  {8, true, {cells, n_output}},   {9, false, {cells}},
        {10, false, {cells}},          {11, false, {cells}},           {12, false, {cells}},
        {13, true, {cells}},           {14, true, {cells}},            {15, true, {cells}},
        {16, false, {n_output, cells}}, {17, false, {n_output}},
    };
    // Missing optional entries are skipped. Every present entry must match its expected shape
    // exactly.
    for (const auto &e : expected) {
      if (!has(e.index)) {
        if (e.required) refuse(ZQ_STATUS_CORRUPTED, "lacks its input %zu.", e.index);
        continue;
      }
      if (in(e.index).shape != e.shape) {
        refuse(ZQ_STATUS_CORRUPTED, "has input %zu of shape %s, not %s.", e.index,
               shapeText(in(e.index).shape).c_str(), shapeText(e.shape).c_str());
      }
    }
    // Without projection weights (input 16), the output width must equal the cell count.
    if (!has(16) && n_output != cells) refuse(ZQ_STATUS_CORRUPTED, "has no projection but %lld outputs for %lld cells.",
                                             static_cast<long long>(n_output), static_cast<long long>(cells));
    // Layer norm inputs 20 to 23, when present, each hold one value per cell.
    for (size_t k = 20; k < m_inputs.size(); ++k) {
      if (has(k) && in(k).shape != Shape{cells}) refuse(ZQ_STATUS_CORRUPTED, "has a layer norm input of the wrong shape.");
    }
    const TensorFacts &output_state = in(18);
    const TensorFacts &cell_state = in(19);
    // Inputs 18 and 19 must be variables holding batch × n_output and batch × cells elements.
    if (!output_state.isVariable || !cell_state.isVariable ||
        output_state.elements != static_cast<uint64_t>(batch * n_output) ||
        cell_state.elements != static_cast<uint64_t>(batch * cells)) {
      refuse(ZQ_STATUS_CORRUPTED, "has state tensors that do not fit its cell.");
    }
    Shape result = input;
    result[2] = n_output;
    requireSameType(in(0), out(0));
    requireOutputShape(0, result);
    // Per step and batch item: four gates × cells × (n_input + n_output), plus n_output × cells
    // for a projection. Example: 2 cells, 3 inputs, 2 outputs and no projection give 4 × 2 × 5 =
    // 40.
    const uint64_t per_step = addSat(mulSat(4 * static_cast<uint64_t>(cells), static_cast<uint64_t>(n_input + n_output)),
                                     has(16) ? mulSat(static_cast<uint64_t>(n_output), static_cast<uint64_t>(cells)) : 0);
    spend(mulSat(mulSat(static_cast<uint64_t>(steps), static_cast<uint64_t>(batch)), per_step),
          mulSat(mulSat(static_cast<uint64_t>(batch), static_cast<uint64_t>(cells)), 4 * 4 * 2));
  }

  const fmt::Model *m_model;
  size_t m_index;
  // Shared by every SubgraphCheck of one model, so costs add up across subgraphs.
  GraphCost *m_cost;
  const fmt::SubGraph *m_subgraph = nullptr;
  std::vector<TensorFacts> m_tensors;
  // Runs parallel to m_tensors: true once a graph input or an earlier operator has written the
  // tensor.
  std::vector<bool> m_written;
  size_t m_operator = kNoOperator;
  const fmt::Operator *m_op = nullptr;
  int32_t m_code = 0;
  std::vector<int32_t> m_inputs;
  std::vector<int32_t> m_outputs;
};

}  // namespace

const char *builtinOperatorName(int32_t code) {
  const int32_t count = static_cast<int32_t>(sizeof kOperatorNames / sizeof kOperatorNames[0]);
  // Example: code 3 gives "CONV_2D". A negative code or one past the table gives null.
  return code >= 0 && code < count ? kOperatorNames[code] : nullptr;
}

GraphCost checkModelGraph(const void *p_data, size_t size) {
  (void)size;
  const fmt::Model *p_model = fmt::GetModel(p_data);
  GraphCost cost;
  const auto *p_subgraphs = p_model->subgraphs();
  const size_t subgraph_count = p_subgraphs == nullptr ? 0 : p_subgraphs->size();
  size_t operators = 0;
  // Operators in all subgraphs are counted before any per-operator check, so an oversized model is
  // refused before any of that work is done.
  for (size_t s = 0; s < subgraph_count; ++s) {
    const auto *p_operators = p_subgraphs->Get(static_cast<flatbuffers::uoffset_t>(s))->operators();
    operators += p_operators == nullptr ? 0 : p_operators->size();
  }
  if (operators > kMaxOperators) {
    ZQ_THROW(ZQ_STATUS_OUT_OF_RANGE, "Invalid TFLite model: %zu operators, more than the %zu allowed.",
             operators, kMaxOperators);
  }
  // Every subgraph adds to the same cost, so the budgets below apply to the model's totals.
  for (size_t s = 0; s < subgraph_count; ++s) {
    SubgraphCheck(p_model, s, &cost).run();
  }
  // largestTensorElements gets no budget here; readTensors already limits each tensor.
  if (cost.macs > kMaxMacsPerRun) {
    ZQ_THROW(ZQ_STATUS_OUT_OF_RANGE,
             "Invalid TFLite model: a run needs %llu multiply-accumulates, more than the %llu allowed.",
             static_cast<unsigned long long>(cost.macs), static_cast<unsigned long long>(kMaxMacsPerRun));
  }
  if (cost.arenaBytes > kMaxArenaBytes) {
    ZQ_THROW(ZQ_STATUS_OUT_OF_RANGE,
             "Invalid TFLite model: its tensors need %llu bytes, more than the %llu allowed.",
             static_cast<unsigned long long>(cost.arenaBytes), static_cast<unsigned long long>(kMaxArenaBytes));
  }
  return cost;
}

}  // namespace zq
