// Model file writer over the generated builders of the format subset.
#include "zq_tflite_model_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "zq_tflite_format_generated.h"

namespace zq {
namespace tflite_writer {

namespace fmt = ::zq::tflite_format;

// Returns the byte width of one element; addTensor and addConstantRawTensor call it only to throw
// early on a type value outside the enum.
size_t elementSize(ElementType type) {
  switch (type) {
    case ElementType::UINT8:
    case ElementType::INT8:
      return 1;
    case ElementType::INT16:
      return 2;
    case ElementType::FLOAT32:
    case ElementType::INT32:
      return 4;
    case ElementType::INT64:
      return 8;
  }
  // Reached only when type holds a value none of the cases name, for example an integer cast to
  // ElementType.
  throw std::invalid_argument("unknown element type");
}

namespace {

// One tensor as collected. data holds the raw constant bytes and is written only when hasData is
// set; scale and zeroPoint are written only when quantized is set.
struct TensorEntry {
  std::string name;
  ElementType type;
  std::vector<int32_t> shape;
  bool hasData = false;
  std::string data;
  bool quantized = false;
  float scale = 0.0f;
  int64_t zeroPoint = 0;
  bool isVariable = false;
};

// Builds the operator's options table inside the file being written.
using OptionsBuilder = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder &)>;

// One operator as collected. finish uses code to look up the shared operator-code index and calls
// options there to build the options table; options is empty when optionsType is NONE.
struct OperatorEntry {
  fmt::BuiltinOperator code;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  fmt::BuiltinOptions optionsType = fmt::BuiltinOptions::NONE;
  OptionsBuilder options;
};

// Product of the extents, so an empty shape (a scalar) gives 1 and any zero extent gives 0; for
// example {1,96,48,1} gives 4608. A negative extent throws before anything is stored.
int64_t elementCount(const std::vector<int32_t> &shape) {
  int64_t count = 1;
  for (int32_t extent : shape) {
    if (extent < 0) {
      throw std::invalid_argument("negative tensor extent");
    }
    count *= extent;
  }
  return count;
}

// The casts depend on the header's enums using the model file's numbering, so no translation table
// is needed.
fmt::ActivationFunctionType toFormat(Activation activation) {
  return static_cast<fmt::ActivationFunctionType>(activation);
}

fmt::Padding toFormat(Padding padding) { return static_cast<fmt::Padding>(padding); }

// Convolution kernels take a missing bias as a shorter input list, not as -1.
std::vector<int32_t> withOptional(std::vector<int32_t> inputs, int optional) {
  // With bias -1 the list stays {input, filter} (two inputs); otherwise the bias becomes the third
  // input.
  if (optional != -1) {
    inputs.push_back(optional);
  }
  return inputs;
}

}  // namespace

// One subgraph as collected.
struct GraphEntry {
  // Tensors are addressed by their position here; operators, inputs and outputs all hold these
  // positions.
  std::vector<TensorEntry> tensors;
  std::vector<OperatorEntry> operators;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
};

// Impl derives from GraphEntry so that addSubgraph can copy just the graph part of another writer,
// without its own extra subgraphs.
struct ModelWriter::Impl : GraphEntry {
  std::vector<GraphEntry> extraSubgraphs;

  // Valid indexes run from 0 to tensors.size() - 1; -1 is rejected here, so callers that allow it
  // must test for it first.
  void checkTensor(int index) const {
    if (index < 0 || index >= static_cast<int>(tensors.size())) {
      throw std::invalid_argument("tensor index " + std::to_string(index) + " is not a tensor");
    }
  }

  // optional is -1 when the operator has no such input.
  int addOperator(fmt::BuiltinOperator code, std::vector<int32_t> op_inputs,
                  std::vector<int32_t> op_outputs, fmt::BuiltinOptions options_type,
                  OptionsBuilder options) {
    // Inputs may hold -1 for an absent optional input, but every output must name a real tensor.
    for (int32_t index : op_inputs) {
      if (index != -1) {
        checkTensor(index);
      }
    }
    for (int32_t index : op_outputs) {
      checkTensor(index);
    }
    OperatorEntry entry;
    entry.code = code;
    entry.inputs = std::move(op_inputs);
    entry.outputs = std::move(op_outputs);
    entry.optionsType = options_type;
    entry.options = std::move(options);
    operators.push_back(std::move(entry));
    // The operator's index is its position, which is also its execution position in the written
    // subgraph.
    return static_cast<int>(operators.size()) - 1;
  }

  int addTensor(TensorEntry entry) {
    // Called only for its check: a negative extent throws before the tensor is stored.
    elementCount(entry.shape);
    tensors.push_back(std::move(entry));
    return static_cast<int>(tensors.size()) - 1;
  }

  int addConstant(const std::string &name, ElementType type, const std::vector<int32_t> &shape,
                  const void *p_data, size_t size) {
    const int64_t count = elementCount(shape);
    // For example, a FLOAT32 tensor of shape {2,3} needs 6 x 4 = 24 bytes. The cast to unsigned is
    // sound because elementCount never returns a negative count.
    if (static_cast<uint64_t>(count) * elementSize(type) != size) {
      throw std::invalid_argument("constant data of tensor '" + name +
                                  "' does not match its shape");
    }
    TensorEntry entry;
    entry.name = name;
    entry.type = type;
    entry.shape = shape;
    entry.hasData = true;
    // The bytes are copied, so the caller's buffer need not outlive this call.
    entry.data.assign(static_cast<const char *>(p_data), size);
    return addTensor(std::move(entry));
  }
};

ModelWriter::ModelWriter() : m_impl(new Impl) {}
ModelWriter::~ModelWriter() = default;

int ModelWriter::addTensor(const std::string &name, ElementType type,
                           const std::vector<int32_t> &shape) {
  // Throws for an unknown type before the tensor is stored; the returned size is not needed.
  elementSize(type);
  TensorEntry entry;
  entry.name = name;
  entry.type = type;
  entry.shape = shape;
  return m_impl->addTensor(std::move(entry));
}

int ModelWriter::addConstantTensor(const std::string &name, const std::vector<int32_t> &shape,
                                   const std::vector<float> &values) {
  // size is in bytes. For example, shape {3} with two floats gives 8 against the 12 bytes
  // required, and addConstant throws.
  return m_impl->addConstant(name, ElementType::FLOAT32, shape, values.data(),
                             values.size() * sizeof(float));
}

int ModelWriter::addConstantInt32Tensor(const std::string &name,
                                        const std::vector<int32_t> &shape,
                                        const std::vector<int32_t> &values) {
  return m_impl->addConstant(name, ElementType::INT32, shape, values.data(),
                             values.size() * sizeof(int32_t));
}

int ModelWriter::addConstantRawTensor(const std::string &name, ElementType type,
                                      const std::vector<int32_t> &shape,
                                      const std::string &bytes) {
  elementSize(type);
  return m_impl->addConstant(name, type, shape, bytes.data(), bytes.size());
}

// A later call overwrites the earlier scale and zero point; the tensor may be of any type.
void ModelWriter::setQuantization(int tensor, float scale, int64_t zero_point) {
  m_impl->checkTensor(tensor);
  TensorEntry &entry = m_impl->tensors[tensor];
  entry.quantized = true;
  entry.scale = scale;
  entry.zeroPoint = zero_point;
}

void ModelWriter::setVariable(int tensor) {
  m_impl->checkTensor(tensor);
  m_impl->tensors[tensor].isVariable = true;
}

int ModelWriter::addFullyConnected(int input, int weights, int bias, int output,
                                   Activation activation) {
  // The bias goes into the input list as given, so -1 stays in place as the third input rather
  // than being dropped as in addConv2D.
  return m_impl->addOperator(
      fmt::BuiltinOperator::FULLY_CONNECTED, {input, weights, bias}, {output},
      fmt::BuiltinOptions::FullyConnectedOptions,
      [activation](flatbuffers::FlatBufferBuilder &fbb) {
        // The lambda captures activation by value and runs only inside finish, so each finish call
        // rebuilds the same table.
        return fmt::CreateFullyConnectedOptions(fbb, toFormat(activation)).Union();
      });
}

int ModelWriter::addReshape(int input, int shape_tensor, int output,
                            const std::vector<int32_t> &new_shape) {
  std::vector<int32_t> op_inputs = {input};
  // Without a shape tensor the operator has a single input; new_shape is still written into the
  // options.
  if (shape_tensor != -1) {
    op_inputs.push_back(shape_tensor);
  }
  return m_impl->addOperator(fmt::BuiltinOperator::RESHAPE, op_inputs, {output},
                             fmt::BuiltinOptions::ReshapeOptions,
                             [new_shape](flatbuffers::FlatBufferBuilder &fbb) {
                               // new_shape is captured as a copy and written as the options' shape
                               // vector.
                               return fmt::CreateReshapeOptionsDirect(fbb, &new_shape).Union();
                             });
}

int ModelWriter::addAdd(int a, int b, int output, Activation activation) {
  return m_impl->addOperator(fmt::BuiltinOperator::ADD, {a, b}, {output},
                             fmt::BuiltinOptions::AddOptions,
                             [activation](flatbuffers::FlatBufferBuilder &fbb) {
                               return fmt::CreateAddOptions(fbb, toFormat(activation)).Union();
                             });
}

int ModelWriter::addSoftmax(int input, int output, float beta) {
  return m_impl->addOperator(fmt::BuiltinOperator::SOFTMAX, {input}, {output},
                             fmt::BuiltinOptions::SoftmaxOptions,
                             [beta](flatbuffers::FlatBufferBuilder &fbb) {
                               return fmt::CreateSoftmaxOptions(fbb, beta).Union();
                             });
}

int ModelWriter::addConv2D(int input, int filter, int bias, int output, Padding padding,
                           int stride_w, int stride_h, Activation activation) {
  // withOptional drops a -1 bias, so a convolution without bias has two inputs.
  return m_impl->addOperator(
      fmt::BuiltinOperator::CONV_2D, withOptional({input, filter}, bias), {output},
      fmt::BuiltinOptions::Conv2DOptions,
      [=](flatbuffers::FlatBufferBuilder &fbb) {
        return fmt::CreateConv2DOptions(fbb, toFormat(padding), stride_w, stride_h,
                                        toFormat(activation))
            .Union();
      });
}

int ModelWriter::addDepthwiseConv2D(int input, int filter, int bias, int output,
                                    Padding padding, int stride_w, int stride_h,
                                    int depth_multiplier, Activation activation) {
  // Checked before addOperator, which would otherwise accept -1 as an input.
  if (bias == -1) {
    throw std::invalid_argument("a depthwise convolution needs a bias tensor");
  }
  return m_impl->addOperator(
      fmt::BuiltinOperator::DEPTHWISE_CONV_2D, {input, filter, bias}, {output},
      fmt::BuiltinOptions::DepthwiseConv2DOptions,
      [=](flatbuffers::FlatBufferBuilder &fbb) {
        return fmt::CreateDepthwiseConv2DOptions(fbb, toFormat(padding), stride_w, stride_h,
                                                 depth_multiplier, toFormat(activation))
            .Union();
      });
}

int ModelWriter::addMaxPool2D(int input, int output, Padding padding, int stride_w,
                              int stride_h, int filter_w, int filter_h, Activation activation) {
  // Max and average pooling share Pool2DOptions and differ only in the operator code.
  return m_impl->addOperator(
      fmt::BuiltinOperator::MAX_POOL_2D, {input}, {output}, fmt::BuiltinOptions::Pool2DOptions,
      [=](flatbuffers::FlatBufferBuilder &fbb) {
        return fmt::CreatePool2DOptions(fbb, toFormat(padding), stride_w, stride_h, filter_w,
                                        filter_h, toFormat(activation))
            .Union();
      });
}

int ModelWriter::addAveragePool2D(int input, int output, Padding padding, int stride_w,
                                  int stride_h, int filter_w, int filter_h,
                                  Activation activation) {
  return m_impl->addOperator(
      fmt::BuiltinOperator::AVERAGE_POOL_2D, {input}, {output},
      fmt::BuiltinOptions::Pool2DOptions, [=](flatbuffers::FlatBufferBuilder &fbb) {
        return fmt::CreatePool2DOptions(fbb, toFormat(padding), stride_w, stride_h, filter_w,
                                        filter_h, toFormat(activation))
            .Union();
      });
}

int ModelWriter::addMean(int input, int axes, int output, bool keep_dims) {
  // axes must name a real tensor here, because addOperator checks every input other than -1.
  return m_impl->addOperator(fmt::BuiltinOperator::MEAN, {input, axes}, {output},
                             fmt::BuiltinOptions::ReducerOptions,
                             [keep_dims](flatbuffers::FlatBufferBuilder &fbb) {
                               return fmt::CreateReducerOptions(fbb, keep_dims).Union();
                             });
}

int ModelWriter::addQuantize(int input, int output) {
  // An empty OptionsBuilder makes finish write no options table for this operator.
  return m_impl->addOperator(fmt::BuiltinOperator::QUANTIZE, {input}, {output},
                             fmt::BuiltinOptions::NONE, OptionsBuilder());
}

int ModelWriter::addOperator(int32_t builtin_code, const std::vector<int32_t> &inputs,
                             const std::vector<int32_t> &outputs) {
  // builtin_code is cast without a range check, so codes outside the enum are written as given.
  return m_impl->addOperator(static_cast<fmt::BuiltinOperator>(builtin_code), inputs, outputs,
                             fmt::BuiltinOptions::NONE, OptionsBuilder());
}

void ModelWriter::addSubgraph(const ModelWriter &graph) {
  // Copies only the GraphEntry part of graph at this moment; later calls on graph do not change
  // the copy, and graph's own extra subgraphs are not taken over.
  m_impl->extraSubgraphs.push_back(static_cast<const GraphEntry &>(*graph.m_impl));
}

void ModelWriter::setInputs(const std::vector<int> &tensors) {
  // Every index is checked before the list is replaced, so a throw leaves the earlier inputs
  // unchanged.
  for (int index : tensors) {
    m_impl->checkTensor(index);
  }
  m_impl->inputs.assign(tensors.begin(), tensors.end());
}

void ModelWriter::setOutputs(const std::vector<int> &tensors) {
  // As in setInputs, a throw leaves the earlier outputs unchanged.
  for (int index : tensors) {
    m_impl->checkTensor(index);
  }
  m_impl->outputs.assign(tensors.begin(), tensors.end());
}

int ModelWriter::tensorCount() const { return static_cast<int>(m_impl->tensors.size()); }

int ModelWriter::operatorCount() const { return static_cast<int>(m_impl->operators.size()); }

std::string ModelWriter::finish(const WriteOptions &options) const {
  if (options.fileIdentifier.size() != 4) {
    throw std::invalid_argument("file identifier must hold four characters");
  }
  flatbuffers::FlatBufferBuilder fbb;

  // Buffer 0 is the empty buffer that tensors without data refer to.
  std::vector<flatbuffers::Offset<fmt::Buffer>> buffers;
  // Created first so that index 0 is the empty buffer; every constant buffer gets index 1 or
  // higher.
  buffers.push_back(fmt::CreateBuffer(fbb));
  // One operator code per distinct operator, in order of first use over
  // all subgraphs.
  std::vector<fmt::BuiltinOperator> codes;
  // Codes are gathered from all subgraphs before anything is written, so every subgraph indexes
  // one shared list. For example, primary ADD, SOFTMAX, ADD and an extra CONV_2D give [ADD,
  // SOFTMAX, CONV_2D], with indexes 0, 1 and 2.
  const auto collect_codes = [&codes](const GraphEntry &graph) {
    for (const OperatorEntry &entry : graph.operators) {
      if (std::find(codes.begin(), codes.end(), entry.code) == codes.end()) {
        codes.push_back(entry.code);
      }
    }
  };
  collect_codes(*m_impl);
  for (const GraphEntry &graph : m_impl->extraSubgraphs) collect_codes(graph);
  // Written right after the primary subgraph's operators, where a model of
  // one subgraph has always had them, so such files stay byte for byte the same.
  std::vector<flatbuffers::Offset<fmt::OperatorCode>> operator_codes;

  // Writes one subgraph's tensors, buffers and operators; primary adds the operator codes and the
  // extra indexes and honours omitOutputsField.
  const auto write_graph = [&](const GraphEntry &graph, bool primary) {
    std::vector<flatbuffers::Offset<fmt::Tensor>> tensors;
    for (const TensorEntry &entry : graph.tensors) {
      // Tensors without data keep buffer 0.
      uint32_t buffer_index = 0;
      if (entry.hasData) {
        // Constant data is read in place by the runtime, so keep it aligned
        // for any element type.
        fbb.ForceVectorAlignment(entry.data.size(), 1, 16);
        auto data = fbb.CreateVector(reinterpret_cast<const uint8_t *>(entry.data.data()),
                                     entry.data.size());
        // Buffers are numbered in the order constant tensors are met, first the primary graph's,
        // then each extra graph's.
        buffer_index = static_cast<uint32_t>(buffers.size());
        buffers.push_back(fmt::CreateBuffer(fbb, data));
      }
      // A null offset leaves the quantization field out of the tensor.
      flatbuffers::Offset<fmt::QuantizationParameters> quantization;
      if (entry.quantized) {
        std::vector<float> scale = {entry.scale};
        std::vector<int64_t> zero_point = {entry.zeroPoint};
        // Min and max are left out; only the single scale and zero point are written.
        quantization = fmt::CreateQuantizationParametersDirect(fbb, nullptr, nullptr, &scale,
                                                               &zero_point);
      }
      tensors.push_back(fmt::CreateTensorDirect(fbb, &entry.shape,
                                                static_cast<fmt::TensorType>(entry.type),
                                                buffer_index, entry.name.c_str(), quantization,
                                                entry.isVariable));
    }
    std::vector<flatbuffers::Offset<fmt::Operator>> operators;
    for (const OperatorEntry &entry : graph.operators) {
      // Always found, because collect_codes ran over every graph that write_graph is given.
      const uint32_t opcode_index =
          static_cast<uint32_t>(std::find(codes.begin(), codes.end(), entry.code) - codes.begin());
      flatbuffers::Offset<void> op_options;
      // Skipped for an empty builder, leaving a null offset next to optionsType NONE.
      if (entry.options) {
        op_options = entry.options(fbb);
      }
      operators.push_back(fmt::CreateOperatorDirect(fbb, opcode_index, &entry.inputs,
                                                    &entry.outputs, entry.optionsType,
                                                    op_options));
    }
    // The codes are written once, while the primary graph is written, so extra subgraphs reuse
    // them.
    if (primary) {
      for (fmt::BuiltinOperator code : codes) {
        const int32_t value = static_cast<int32_t>(code);
        operator_codes.push_back(fmt::CreateOperatorCode(
            fbb, static_cast<int8_t>(std::min<int32_t>(value, 127)), 0, 1, code));
      }
    }
    auto tensors_vector = fbb.CreateVector(tensors);
    std::vector<int32_t> inputs = graph.inputs;
    std::vector<int32_t> outputs = graph.outputs;
    if (primary) {
      // The extra indexes are appended without checks and only to the primary subgraph.
      inputs.insert(inputs.end(), options.extraInputIndexes.begin(),
                    options.extraInputIndexes.end());
      outputs.insert(outputs.end(), options.extraOutputIndexes.begin(),
                     options.extraOutputIndexes.end());
    }
    // False only for the primary graph when omitOutputsField is set; then no vector is made and
    // the field is absent, not empty.
    const bool with_outputs = !(primary && options.omitOutputsField);
    auto inputs_vector = fbb.CreateVector(inputs);
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> outputs_vector;
    if (with_outputs) {
      outputs_vector = fbb.CreateVector(outputs);
    }
    auto operators_vector = fbb.CreateVector(operators);
    auto subgraph_name = fbb.CreateString(primary ? "main" : "extra");
    // The table builder starts only after every child vector and string exists, because
    // flatbuffers cannot create those while a table is open.
    fmt::SubGraphBuilder subgraph_builder(fbb);
    subgraph_builder.add_tensors(tensors_vector);
    subgraph_builder.add_inputs(inputs_vector);
    if (with_outputs) {
      subgraph_builder.add_outputs(outputs_vector);
    }
    subgraph_builder.add_operators(operators_vector);
    subgraph_builder.add_name(subgraph_name);
    return subgraph_builder.Finish();
  };

  std::vector<flatbuffers::Offset<fmt::SubGraph>> subgraphs;
  // The primary graph is always written, even with omitSubgraph, because that call fills
  // operator_codes; its constant buffers also stay in the file.
  const auto primary = write_graph(*m_impl, true);
  if (!options.omitSubgraph) {
    subgraphs.push_back(primary);
  }
  for (const GraphEntry &graph : m_impl->extraSubgraphs) {
    subgraphs.push_back(write_graph(graph, false));
  }
  auto model = fmt::CreateModel(fbb, options.schemaVersion, fbb.CreateVector(operator_codes),
                                fbb.CreateVector(subgraphs),
                                fbb.CreateString("zq tflite model writer"),
                                fbb.CreateVector(buffers));
  fmt::FinishModelBuffer(fbb, model);

  // The bytes are copied out before the builder is destroyed; each call uses a fresh builder, so
  // finish can run again.
  std::string bytes(reinterpret_cast<const char *>(fbb.GetBufferPointer()), fbb.GetSize());
  std::memcpy(&bytes[4], options.fileIdentifier.data(), 4);
  return bytes;
}

std::string writeDenseNetwork(const DenseNetworkSpec &spec, const WriteOptions &options) {
  // Checked first so that units never gives a zero or negative size below.
  if (spec.units <= 0) {
    throw std::invalid_argument("a dense network needs at least one unit");
  }
  int64_t features = 1;
  // For the default {1,96,48,1} this gives 4608; negative extents are caught later, when addTensor
  // is called.
  for (int32_t extent : spec.inputShape) {
    features *= extent;
  }
  const size_t weight_count = static_cast<size_t>(spec.units) * static_cast<size_t>(features);
  std::vector<float> weights = spec.weights;
  std::vector<float> bias = spec.bias;
  // Empty vectors are filled with zeros first, so only a non-empty vector of the wrong length
  // throws.
  if (weights.empty()) {
    weights.assign(weight_count, 0.0f);
  }
  if (bias.empty()) {
    bias.assign(static_cast<size_t>(spec.units), 0.0f);
  }
  if (weights.size() != weight_count) {
    throw std::invalid_argument("dense network weights must hold units x features values");
  }
  if (bias.size() != static_cast<size_t>(spec.units)) {
    throw std::invalid_argument("dense network bias must hold one value per unit");
  }

  // For example, {1,96,48,1} gives batch 1 and depth 4608. With batch 0 the divisor becomes 1, and
  // depth is 0 because features is 0.
  const int32_t batch = spec.inputShape.empty() ? 1 : spec.inputShape[0];
  const int32_t depth = static_cast<int32_t>(features / (batch == 0 ? 1 : batch));
  ModelWriter writer;
  const int input = writer.addTensor(spec.inputName, ElementType::FLOAT32, spec.inputShape);
  // The same shape serves as the shape tensor's data, the flattened tensor's shape and the reshape
  // options.
  const std::vector<int32_t> flat_shape = {batch, depth};
  const int shape = writer.addConstantInt32Tensor(spec.shapeName, {2}, flat_shape);
  const int flattened = writer.addTensor(spec.flattenedName, ElementType::FLOAT32, flat_shape);
  // addConstantTensor needs units x depth values while weights holds units x features, so the two
  // agree only when batch is 1 or features is 0; otherwise this throws.
  const int weights_tensor =
      writer.addConstantTensor(spec.weightsName, {spec.units, depth}, weights);
  const int bias_tensor = writer.addConstantTensor(spec.biasName, {spec.units}, bias);
  const int dense = writer.addTensor(spec.denseName, ElementType::FLOAT32, {batch, spec.units});
  // Operators are added in execution order: reshape, fully connected, then the optional softmax.
  writer.addReshape(input, shape, flattened, flat_shape);
  writer.addFullyConnected(flattened, weights_tensor, bias_tensor, dense);
  int output = dense;
  // The model output is tensor 6 with softmax and tensor 5 without it, matching the header's
  // numbering.
  if (spec.withSoftmax) {
    output = writer.addTensor(spec.softmaxName, ElementType::FLOAT32, {batch, spec.units});
    writer.addSoftmax(dense, output);
  }
  writer.setInputs({input});
  writer.setOutputs({output});
  // Any WriteOptions damage, such as extra indexes or a different identifier, applies to this
  // network too.
  return writer.finish(options);
}

}  // namespace tflite_writer
}  // namespace zq
