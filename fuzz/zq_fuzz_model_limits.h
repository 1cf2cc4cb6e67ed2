// Which fuzzed models are worth running. Under the address sanitizer a
// failed throwing allocation ends the process instead of throwing
// std::bad_alloc, so a model that merely declares huge tensors (or a huge
// constant shape that an operator would allocate) would stop the fuzzer on
// every run without showing a fault in our code; outside the sanitizer such
// a model fails to allocate and is refused. These limits skip such models.
// Fuzz-only.
#ifndef ZQ_FUZZ_ZQ_FUZZ_MODEL_LIMITS_H_
#define ZQ_FUZZ_ZQ_FUZZ_MODEL_LIMITS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_view.h"
#include "zq_core/zq_exception.h"

namespace zq {
namespace fuzz {

constexpr uint64_t kMaxDeclaredTensorBytes = 64u << 20;
// The model check bounds what shapes and constants can cost, so constants
// well above 2^16 (paddings, reshapes) are fuzzed too.
constexpr int64_t kMaxIntegerConstant = 1 << 20;

// True when the declared tensors of model total at most 64 MiB, no
// dimension exceeds 2^20 and no int32/int64 constant exceeds 2^20 in
// magnitude. Models the view cannot read are let through (the code under
// test must refuse them).
inline bool modelWithinFuzzLimits(const std::vector<char> &model) {
  try {
    const TfLiteModelView view(model.data(), model.size());
    uint64_t total = 0;
    for (size_t t = 0; t < view.tensorCount(); ++t) {
      const TfLiteModelTensor &tensor = view.tensor(t);
      for (int32_t dim : tensor.shape) {
        if (dim > kMaxIntegerConstant || dim < -kMaxIntegerConstant) return false;
      }
      total += tensor.bytes;
      if (tensor.bytes > kMaxDeclaredTensorBytes || total > kMaxDeclaredTensorBytes) return false;
      if (tensor.constantData == nullptr) continue;
      if (tensor.type == 2 /* int32 */) {
        for (size_t i = 0; i + 4 <= tensor.constantSize; i += 4) {
          int32_t value;
          std::memcpy(&value, tensor.constantData + i, 4);
          if (value > kMaxIntegerConstant || value < -kMaxIntegerConstant) return false;
        }
      } else if (tensor.type == 4 /* int64 */) {
        for (size_t i = 0; i + 8 <= tensor.constantSize; i += 8) {
          int64_t value;
          std::memcpy(&value, tensor.constantData + i, 8);
          if (value > kMaxIntegerConstant || value < -kMaxIntegerConstant) return false;
        }
      }
    }
  } catch (const Exception &) {
  }
  return true;
}

}  // namespace fuzz
}  // namespace zq

#endif  // ZQ_FUZZ_ZQ_FUZZ_MODEL_LIMITS_H_
