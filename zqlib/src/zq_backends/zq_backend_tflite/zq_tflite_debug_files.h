// The TensorFlow Lite backend's optional debug files: a text description of
// the loaded model ("model_tflite_internal_description.txt") and one text
// dump of values per graph tensor ("tensors_value/<name>__<type>"). Neither
// reports failures: a file that cannot be opened is skipped.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_DEBUG_FILES_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_DEBUG_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// File name of the model description, in the current working directory.
extern const char kModelDescriptionFileName[];

struct TensorDescription {
  std::string name;
  uint64_t bytes = 0;
  int32_t type = 0;  // TfLiteType numbering
  float scale = 0.0f;
  int32_t zeroPoint = 0;
};

struct ModelDescription {
  size_t nodeCount = 0;
  std::vector<std::string> inputNames;   // of the interpreter's inputs, in order
  std::vector<std::string> outputNames;  // of the interpreter's outputs, in order
  std::vector<TensorDescription> tensors;  // every graph tensor, by index
};

// Writes description to path, truncating an existing file, one flushed line
// at a time. Does nothing when the file cannot be created.
void writeModelDescription(const std::string &path, const ModelDescription &description);

// The values of one tensor for a dump: its TfLiteType and its flat data.
// p_data is null when the values cannot be read.
struct TensorValues {
  int32_t type = 0;
  const void *p_data = nullptr;
  size_t bytes = 0;
};

// The dump path of a tensor: "tensors_value/" + name + "__" + type.
std::string tensorDumpPath(const std::string &name, int32_t type);

// Writes values to tensorDumpPath(name, values.type), relative to the
// current working directory (the folder is not created), one value per line:
// float32 and int32 as bytes / 4 numbers, uint8 and int8 as bytes numbers
// (unsigned and signed). Other types give the single line "Skip <name>with
// data type <type>"; values that cannot be read a single line saying so.
// Does nothing when the file cannot be opened; never throws.
void dumpTensor(const TensorValues &values, const std::string &name) noexcept;

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_DEBUG_FILES_H_
