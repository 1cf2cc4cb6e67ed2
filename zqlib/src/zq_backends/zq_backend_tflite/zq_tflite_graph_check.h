// Static check of every subgraph of a TensorFlow Lite model before an
// interpreter is built over it. A model file is untrusted input, and
// TensorFlow Lite 2.9 trusts much of what a file declares (shapes, indices,
// windows, the graph's order), so only an allow-list of built-in operators
// whose parameters and shapes are validated here is accepted, and the work
// the graph asks for is bounded before any of it is done.
//
// What is accepted (all in every subgraph, with the same rules):
//  - operators: ADD, SUB, MUL, MAXIMUM, MINIMUM, PRELU (broadcasting, up to
//    4 axes); RELU, RELU_N1_TO_1, RELU6, LOGISTIC, TANH, HARD_SWISH,
//    LEAKY_RELU, ELU, ABS, NEG, SQUARE, SQRT, RSQRT, EXP, LOG, FLOOR,
//    QUANTIZE, DEQUANTIZE, SOFTMAX, LOG_SOFTMAX, L2_NORMALIZATION;
//    RESHAPE, SQUEEZE, EXPAND_DIMS, TRANSPOSE, CONCATENATION, PAD, PADV2;
//    MEAN, SUM, REDUCE_MAX; CONV_2D, DEPTHWISE_CONV_2D, AVERAGE_POOL_2D,
//    MAX_POOL_2D, FULLY_CONNECTED; SVDF, UNIDIRECTIONAL_SEQUENCE_LSTM.
//  - Control flow (CALL, IF, WHILE, CALL_ONCE) is refused outright, so no
//    subgraph but the first can ever run and none can recurse; custom
//    operators and every other built-in are refused with their name.
//  - Every output shape is computed here in 64-bit arithmetic from the
//    inputs and parameters and must equal the shape the file declares;
//    shape, axis, permutation and padding inputs must be constants.
//  - Budgets, summed over all subgraphs: see the limits below.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_GRAPH_CHECK_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_GRAPH_CHECK_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// Limits of a model the backend loads, with wide headroom over audio
// classifiers: the bundled one needs about 3 million multiply-accumulates,
// 0.5 MB of tensors and scratch space and 28 000 elements in its largest
// tensor, and the engine analyses at most about once a second.
// Largest container file read at all (model, description and labels).
constexpr uint64_t kMaxModelFileBytes = 256ull << 20;
// Multiply-accumulates (or element operations) of one run of the graph.
constexpr uint64_t kMaxMacsPerRun = 500000000ull;
// Bytes of all non-constant tensors plus kernel scratch space: an upper
// bound of the memory TensorFlow Lite plans for a run.
constexpr uint64_t kMaxArenaBytes = 256ull << 20;
// Elements of any one tensor; keeps TensorFlow Lite's 32-bit size
// arithmetic far from overflow.
constexpr uint64_t kMaxTensorElements = 1ull << 26;
// Operators over all subgraphs.
constexpr size_t kMaxOperators = 10000;

// What the graph asks for, as the check computed it.
struct GraphCost {
  uint64_t macs = 0;
  uint64_t arenaBytes = 0;
  uint64_t largestTensorElements = 0;
};

// Checks the model whose bytes (p_data, size) have already passed the
// flatbuffer verifier; the bytes are only read. Returns the cost. Throws
// zq::Exception naming the subgraph, operator and reason:
// ZQ_STATUS_UNSUPPORTED for an operator outside the allow-list,
// ZQ_STATUS_OUT_OF_RANGE for a model above a limit, ZQ_STATUS_CORRUPTED for
// anything else (bad graph order, parameters, shapes or constants).
GraphCost checkModelGraph(const void *p_data, size_t size);

// The name of a built-in operator code ("CONV_2D"), or null for a code this
// table does not know.
const char *builtinOperatorName(int32_t code);

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_GRAPH_CHECK_H_
