// Writes TensorFlow Lite model files (flatbuffers, schema version 3) from a
// graph described in code: tensors (with or without constant data) and
// built-in operators of one subgraph. Tests use it to make the networks they
// load, and model export can use it to write trained networks. The writer
// also produces deliberately broken files (wrong file identifier, no outputs
// field) so that readers can be tested against them.
//
// Not part of the shipped library: link the static library zq_tflite_writer.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_WRITER_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq {
namespace tflite_writer {

// Element types, numbered as in the model file (not as the runtime's TfLiteType).
enum class ElementType : int8_t {
  FLOAT32 = 0,
  INT32 = 2,
  UINT8 = 3,
  INT64 = 4,
  INT16 = 7,
  INT8 = 9,
};

// Bytes per element of the type: 1, 2, 4 or 8.
size_t elementSize(ElementType type);

// Fused activation of an operator, numbered as in the model file.
enum class Activation : int8_t { NONE = 0, RELU = 1, RELU6 = 3 };

// Padding of convolutions and pooling, numbered as in the model file.
enum class Padding : int8_t { SAME = 0, VALID = 1 };

// Settings of the finished file.
struct WriteOptions {
  // Bytes 4 to 7 of the file. Anything but "TFL3" makes a file that
  // TensorFlow Lite refuses. Must hold exactly four characters.
  std::string fileIdentifier = "TFL3";
  // Leave the subgraph's outputs field out entirely (not just empty).
  bool omitOutputsField = false;
  // Model.version; TensorFlow Lite accepts only 3.
  uint32_t schemaVersion = 3;
  // Write an empty subgraph list (the collected graph is left out).
  bool omitSubgraph = false;
  // Appended unchecked to the subgraph's inputs and outputs, for damaged
  // models in tests (-1, TensorFlow Lite's optional-tensor marker, or an
  // index past the tensor list).
  std::vector<int32_t> extraInputIndexes;
  std::vector<int32_t> extraOutputIndexes;
};

// Collects one subgraph and writes it as a model file. Tensor and operator
// methods return indexes into the subgraph in the order of the calls; an
// index given to a later call must come from an earlier call of the same
// writer. Operators are stored in call order, which must be an execution
// order. Arguments that break these rules throw std::invalid_argument.
class ModelWriter {
 public:
  ModelWriter();
  ~ModelWriter();
  ModelWriter(const ModelWriter &) = delete;
  ModelWriter &operator=(const ModelWriter &) = delete;

  // A tensor without constant data (an input, output or intermediate).
  // shape may have any number of axes, none for a scalar.
  int addTensor(const std::string &name, ElementType type, const std::vector<int32_t> &shape);

  // A float32 tensor with constant data; values.size() must equal the
  // product of the shape.
  int addConstantTensor(const std::string &name, const std::vector<int32_t> &shape,
                        const std::vector<float> &values);
  // An int32 tensor with constant data (for example a RESHAPE shape).
  int addConstantInt32Tensor(const std::string &name, const std::vector<int32_t> &shape,
                             const std::vector<int32_t> &values);
  // A tensor of any type with constant data given as raw little-endian
  // bytes; bytes.size() must equal element count times element size.
  int addConstantRawTensor(const std::string &name, ElementType type,
                           const std::vector<int32_t> &shape, const std::string &bytes);

  // Per-tensor affine quantisation (one scale, one zero point) of tensor.
  void setQuantization(int tensor, float scale, int64_t zero_point);
  // Marks tensor as a variable (state kept by the runtime between runs).
  void setVariable(int tensor);

  // output = activation(input x weights^T + bias); weights is [units, depth],
  // bias (or -1 for none) is [units].
  int addFullyConnected(int input, int weights, int bias, int output,
                        Activation activation = Activation::NONE);
  // output = input with output's shape. new_shape is stored in the options;
  // shape_tensor (an int32 constant, or -1) is given as second input.
  int addReshape(int input, int shape_tensor, int output, const std::vector<int32_t> &new_shape);
  // output = activation(a + b), broadcasting as TensorFlow Lite does.
  int addAdd(int a, int b, int output, Activation activation = Activation::NONE);
  // output = softmax(beta * input) over the last axis.
  int addSoftmax(int input, int output, float beta = 1.0f);
  // NHWC convolution with filter [out_channels, kh, kw, in_channels] and bias
  // [out_channels] (or -1).
  int addConv2D(int input, int filter, int bias, int output, Padding padding, int stride_w,
                int stride_h, Activation activation = Activation::NONE);
  // NHWC depthwise convolution with filter [1, kh, kw, channels * multiplier]
  // and bias [channels * multiplier]. The bias is required: TensorFlow Lite
  // 2.9 accepts a depthwise convolution without one but crashes running it.
  int addDepthwiseConv2D(int input, int filter, int bias, int output, Padding padding,
                         int stride_w, int stride_h, int depth_multiplier,
                         Activation activation = Activation::NONE);
  int addMaxPool2D(int input, int output, Padding padding, int stride_w, int stride_h,
                   int filter_w, int filter_h, Activation activation = Activation::NONE);
  int addAveragePool2D(int input, int output, Padding padding, int stride_w, int stride_h,
                       int filter_w, int filter_h, Activation activation = Activation::NONE);
  // Mean over the axes held by axes (an int32 constant tensor).
  int addMean(int input, int axes, int output, bool keep_dims);
  // output = round(input / scale) + zero_point with output's quantisation
  // (set it with setQuantization); output is uint8, int8 or int16.
  int addQuantize(int input, int output);

  // Any built-in operator by its code in the model file (CONV_2D is 3), with
  // no options: for operators the methods above do not cover, including ones
  // a reader must refuse. Input indexes may be -1 (left out).
  int addOperator(int32_t builtin_code, const std::vector<int32_t> &inputs,
                  const std::vector<int32_t> &outputs);

  // Appends graph's tensors, operators, inputs and outputs as a further
  // subgraph of this model (after this writer's own one and earlier ones),
  // as they stand when this is called. Tensor indexes inside it are graph's own.
  void addSubgraph(const ModelWriter &graph);

  // Subgraph inputs and outputs, in the order given (any tensors, repeats
  // allowed). Default: empty lists.
  void setInputs(const std::vector<int> &tensors);
  void setOutputs(const std::vector<int> &tensors);

  int tensorCount() const;
  int operatorCount() const;

  // The complete model file. Can be called more than once.
  std::string finish(const WriteOptions &options = WriteOptions()) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The network the analytics engine expects, in its simplest form:
//   input [1,96,48,1] float32 -> RESHAPE [1,4608] -> FULLY_CONNECTED -> [1,units]
//   (-> SOFTMAX [1,units] when withSoftmax).
// Tensor indexes: 0 input, 1 reshape shape, 2 flattened, 3 weights, 4 bias,
// 5 fully connected output, 6 softmax output (when present). The model's
// outputs are the last tensor.
struct DenseNetworkSpec {
  std::vector<int32_t> inputShape = {1, 96, 48, 1};
  int units = 8;
  // units x (element count of inputShape) values, row-major [unit][feature];
  // empty means all zero.
  std::vector<float> weights;
  // units values; empty means all zero.
  std::vector<float> bias;
  bool withSoftmax = false;
  std::string inputName = "input";
  std::string shapeName = "flatten/shape";
  std::string flattenedName = "flatten";
  std::string weightsName = "dense/weights";
  std::string biasName = "dense/bias";
  std::string denseName = "dense";
  std::string softmaxName = "softmax";
};

// Writes the model file of spec. Throws std::invalid_argument when weights
// or bias have the wrong length.
std::string writeDenseNetwork(const DenseNetworkSpec &spec,
                              const WriteOptions &options = WriteOptions());

}  // namespace tflite_writer
}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_MODEL_WRITER_H_
