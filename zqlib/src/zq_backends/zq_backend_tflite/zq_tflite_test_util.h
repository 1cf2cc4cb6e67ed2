// Test helpers: runs model bytes through the TensorFlow Lite C API directly,
// so tests can check what the runtime makes of a file independently of the
// backend.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_TEST_UTIL_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_TEST_UTIL_H_

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zq_tflite_c_api.h"

namespace zq {
namespace testing_util {

struct ModelDeleter {
  void operator()(TfLiteModel *p) const { TfLiteModelDelete(p); }
};
struct InterpreterDeleter {
  void operator()(TfLiteInterpreter *p) const { TfLiteInterpreterDelete(p); }
};

// A model and an interpreter with allocated tensors over bytes that the
// object owns. ok() is false when any step failed.
class DirectRun {
 public:
  explicit DirectRun(std::string bytes) : m_bytes(std::move(bytes)) {
    m_model.reset(TfLiteModelCreate(m_bytes.data(), m_bytes.size()));
    if (!m_model) {
      return;
    }
    m_interpreter.reset(TfLiteInterpreterCreate(m_model.get(), nullptr));
    if (!m_interpreter) {
      return;
    }
    m_allocated = TfLiteInterpreterAllocateTensors(m_interpreter.get()) == kTfLiteOk;
  }
  bool modelBuilt() const { return m_model != nullptr; }
  bool interpreterBuilt() const { return m_interpreter != nullptr; }
  bool ok() const { return m_allocated; }
  TfLiteInterpreter *interpreter() const { return m_interpreter.get(); }

  void setInput(int position, const void *p_data, size_t size) {
    TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter(), position), p_data,
                               size);
  }
  bool invoke() { return TfLiteInterpreterInvoke(interpreter()) == kTfLiteOk; }
  std::vector<float> floatOutput(int position) const {
    const TfLiteTensor *p_tensor = TfLiteInterpreterGetOutputTensor(interpreter(), position);
    std::vector<float> values(TfLiteTensorByteSize(p_tensor) / sizeof(float));
    std::memcpy(values.data(), TfLiteTensorData(p_tensor), values.size() * sizeof(float));
    return values;
  }

 private:
  std::string m_bytes;
  std::unique_ptr<TfLiteModel, ModelDeleter> m_model;
  std::unique_ptr<TfLiteInterpreter, InterpreterDeleter> m_interpreter;
  bool m_allocated = false;
};

// Whole content of a file, or an empty string when it cannot be read.
inline std::string readFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string fixturePath(const std::string &name) {
  return std::string(ZQ_TFLITE_FIXTURES_DIR) + "/" + name;
}

}  // namespace testing_util
}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_TEST_UTIL_H_
