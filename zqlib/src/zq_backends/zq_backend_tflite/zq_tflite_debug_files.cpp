// Text debug files of the TensorFlow Lite backend.
#include "zq_backends/zq_backend_tflite/zq_tflite_debug_files.h"

#include <cstring>
#include <fstream>

namespace zq {

// File name under which the model description text is written.
const char kModelDescriptionFileName[] = "model_tflite_internal_description.txt";

namespace {

// TfLiteType numbers of the types a dump writes out.
constexpr int32_t kFloat32 = 1;
constexpr int32_t kInt32 = 2;
constexpr int32_t kUInt8 = 3;
constexpr int32_t kInt8 = 9;

// Copies each element out with memcpy, so p_data need not be aligned for Stored; the caller must
// supply count * sizeof(Stored) readable bytes. Written widens 8-bit types so they print as
// numbers rather than characters.
template <typename Stored, typename Written>
void writeValues(std::ofstream &out, const void *p_data, size_t count) {
  const unsigned char *p_bytes = static_cast<const unsigned char *>(p_data);
  for (size_t i = 0; i < count; ++i) {
    Stored value;
    std::memcpy(&value, p_bytes + i * sizeof(Stored), sizeof(Stored));
    out << static_cast<Written>(value) << '\n';
  }
}

}  // namespace

// An existing file is truncated; if it cannot be opened nothing is written and no error is
// reported. Tensor lines follow as "index: name, bytes, type, scale, zeroPoint".
void writeModelDescription(const std::string &path, const ModelDescription &description) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) {
    return;
  }
  out << "------- Model info -------" << std::endl;
  out << "tensors size: " << description.tensors.size() << std::endl;
  out << "nodes size: " << description.nodeCount << std::endl;
  out << "inputs: " << description.inputNames.size() << std::endl;
  for (size_t i = 0; i < description.inputNames.size(); ++i) {
    out << "input(" << i << ") name: " << description.inputNames[i] << std::endl;
  }
  out << "outputs: " << description.outputNames.size() << std::endl;
  for (size_t i = 0; i < description.outputNames.size(); ++i) {
    out << "output(" << i << ") name: " << description.outputNames[i] << std::endl;
  }
  for (size_t i = 0; i < description.tensors.size(); ++i) {
    const TensorDescription &tensor = description.tensors[i];
    out << i << ": " << tensor.name << ", " << tensor.bytes << ", " << tensor.type << ", "
        << tensor.scale << ", " << tensor.zeroPoint << std::endl;
  }
  out << "-------------------------" << std::endl;
}

// Relative to the working directory; for example name "dense" with type 1 gives
// "tensors_value/dense__1". The directory is not created here, so if it is absent the open in
// dumpTensor fails and it returns.
std::string tensorDumpPath(const std::string &name, int32_t type) {
  return "tensors_value/" + name + "__" + std::to_string(type);
}

void dumpTensor(const TensorValues &values, const std::string &name) noexcept {
  try {
    std::ofstream out(tensorDumpPath(name, values.type), std::ios::out | std::ios::trunc);
    if (!out) {
      return;
    }
    // Only these four types have values written; any other type gets a single skip line.
    const bool written_type = values.type == kFloat32 || values.type == kInt32 ||
                              values.type == kUInt8 || values.type == kInt8;
    if (!written_type) {
      out << "Skip " << name << "with data type " << values.type << '\n';
    } else if (values.p_data == nullptr) {
      out << "Skip " << name << ": its values are not exposed by the TensorFlow Lite C API"
          << '\n';
    } else if (values.type == kFloat32) {
      // For 4-byte types the count is bytes / 4, so 10 bytes give 2 values and leftover bytes are
      // ignored; 1-byte types below write one value per byte.
      writeValues<float, float>(out, values.p_data, values.bytes / 4);
    } else if (values.type == kInt32) {
      writeValues<int32_t, int32_t>(out, values.p_data, values.bytes / 4);
    } else if (values.type == kUInt8) {
      writeValues<uint8_t, unsigned>(out, values.p_data, values.bytes);
    } else {
      writeValues<int8_t, int>(out, values.p_data, values.bytes);
    }
  } catch (...) {
    // A dump is best effort; stream failures must not reach the caller.
  }
}

}  // namespace zq
