#include "zq_core/zq_net_container.h"

#include <cstring>
#include <utility>

#include "zq_core/zq_encrypted_binary_stream.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_binary_stream.h"
#include "zq_core/zq_json.h"
#include "zq_core/zq_memory_binary_stream.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_net_container";
const char kNetSpecFunction[] = "zq::NetSpec::NetSpec";

// Streams are copied out in steps of this many bytes.
constexpr uint64_t kReadStep = 10240;

// Appends everything stream still holds to bytes. Stops at the end of the
// data, and also on an empty read so that a stream which never reports its
// end cannot keep the loop spinning.
void readAll(IBinaryStream &stream, std::vector<char> &bytes) {
  uint64_t total = bytes.size();
  for (;;) {
    bytes.resize(static_cast<size_t>(total + kReadStep));
    const uint64_t count = stream.read(bytes.data() + total, kReadStep);
    const bool at_end = stream.eof();
    total += count;
    if (at_end || count == 0) break;
  }
  bytes.resize(static_cast<size_t>(total));
}

// Appends the string elements of list to names; any other element is
// refused, since it cannot name a tensor.
void appendNames(const Value &list, const char *p_key, std::vector<std::string> &names) {
  unsigned long long index = 0;
  for (Value element = list.firstValue(); element.isValid(); element = element.nextValue()) {
    if (element.type() != VALUE_STRING) {
      throw Exception(nullptr, ZQ_STATUS_PARSE_ERROR, kNetSpecFunction, kSourcePath, __LINE__,
                      "Element %llu of '%s' has type %s; tensor names must be of type %s.",
                      index, p_key, valueTypeName(element.type()), valueTypeName(VALUE_STRING));
    }
    names.emplace_back(element.getString(), element.size());
    ++index;
  }
}

// The optional string under p_key of root, or null when absent or no string.
const char *optionalString(Document &document, const char *p_key) {
  const Value root = document.root();
  Value value;
  if (!root.tryGetValue(p_key, value) || value.type() != VALUE_STRING) return nullptr;
  return value.getString();
}

}  // namespace

NetSpec::NetSpec()
    : inputFormat(TENSOR_OTHER), inputDataType(NONE), outputDataType(NONE),
      channelOrder(ORDER_NONE) {}

NetSpec::NetSpec(const std::vector<std::string> &input_names,
                 const std::vector<std::string> &output_names, TensorFormat input_format,
                 DataType input_data_type, DataType output_data_type, ChannelOrder channel_order)
    : inputs(input_names), outputs(output_names), inputFormat(input_format),
      inputDataType(input_data_type), outputDataType(output_data_type),
      channelOrder(channel_order) {}

NetSpec::NetSpec(Container &container, const std::string &key) : NetSpec() {
  std::vector<char> text;
  {
    SharedPtr<IBinaryStream> stream = container.openStream(key);
    readAll(*stream, text);
  }
  const uint64_t length = text.size();
  text.push_back('\0');

  JsonParser parser;
  document = SharedPtr<Document, DefaultDeleter<Document>>(new Document());
  parser.parse(text.data(), length, document.get());

  {
    const Value root = document->root();
    const Value inputs = root.getValue("inputs", VALUE_ARRAY);
    ZQ_ASSERT(inputs.size() != 0);
    appendNames(inputs, "inputs", this->inputs);
  }
  {
    const Value root = document->root();
    const Value outputs = root.getValue("outputs", VALUE_ARRAY);
    ZQ_ASSERT(outputs.size() != 0);
    appendNames(outputs, "outputs", this->outputs);
  }

  // The text names are compared in enumeration order; the first match wins.
  if (const char *p_text = optionalString(*document, "input_format")) {
    for (TensorFormat format : {TENSOR_NCHW, TENSOR_NHWC}) {
      if (std::strcmp(p_text, TensorLayout::formatName(format)) == 0) {
        inputFormat = format;
        break;
      }
    }
  }
  static const DataType kDataTypes[] = {FIXED_8, FIXED_16, FLOAT_16, FIXED_32, FLOAT_32};
  if (const char *p_text = optionalString(*document, "input_data_type")) {
    for (DataType type : kDataTypes) {
      if (std::strcmp(p_text, TensorLayout::dataTypeName(type)) == 0) {
        inputDataType = type;
        break;
      }
    }
  }
  if (const char *p_text = optionalString(*document, "output_data_type")) {
    for (DataType type : kDataTypes) {
      if (std::strcmp(p_text, TensorLayout::dataTypeName(type)) == 0) {
        outputDataType = type;
        break;
      }
    }
  }
  if (const char *p_text = optionalString(*document, "ch_order")) {
    for (ChannelOrder order : {ORDER_BGR, ORDER_RGB}) {
      if (std::strcmp(p_text, TensorLayout::channelOrderName(order)) == 0) {
        channelOrder = order;
        break;
      }
    }
  }
}

NetSpec &NetSpec::operator=(NetSpec &&other) {
  if (this == &other) return *this;
  document.reset(other.document);
  other.document.reset();
  inputs = std::move(other.inputs);
  outputs = std::move(other.outputs);
  inputFormat = other.inputFormat;
  inputDataType = other.inputDataType;
  outputDataType = other.outputDataType;
  channelOrder = other.channelOrder;
  return *this;
}

NetSpec::~NetSpec() = default;

void loadContainer(const std::string &path, Container &container, uint64_t max_file_bytes) {
  FileStream file;
  uint64_t file_size = 0;
  file.openRegularFile(path, &file_size);
  if (file_size > max_file_bytes) {
    throw Exception(nullptr, ZQ_STATUS_OUT_OF_RANGE, "zq::loadContainer", kSourcePath, __LINE__,
                    "Container file %s holds %llu bytes, more than the %llu allowed.", path.c_str(),
                    static_cast<unsigned long long>(file_size),
                    static_cast<unsigned long long>(max_file_bytes));
  }
  // Every declared size must fit in what the file still holds.
  EncryptedStream scrambled;
  scrambled.attach(&file, CONTAINER_SEED);
  container.load(scrambled, file_size);
  scrambled.close();
}

void readStream(Container &container, const std::string &key, std::vector<char> &bytes) {
  SharedPtr<IBinaryStream> stream = container.openStream(key);
  bytes.clear();
  // The container's streams know their size: room for all of it (and the
  // last read step) up front, so the payload is copied once, never regrown.
  if (const auto *p_memory = dynamic_cast<const MemoryStream *>(stream.get())) {
    bytes.reserve(static_cast<size_t>(p_memory->size() + kReadStep));
  }
  readAll(*stream, bytes);
}

}  // namespace zq
