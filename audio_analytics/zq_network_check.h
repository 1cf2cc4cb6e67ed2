// Whether a loaded network can serve the window analysis: it must take the
// 96 x 48 float32 feature matrix as its first input and give float32 scores
// as its first output.
#ifndef ZQ_AUDIO_NETWORK_CHECK_H_
#define ZQ_AUDIO_NETWORK_CHECK_H_

#include <vector>

#include "zq_core/zq_tensor.h"

namespace zq {

class INetBackend;

// Throws std::runtime_error unless there is at least one input and one
// output tensor, the first input is FLOAT_32 with room for 96 x 48 values
// and the first output is FLOAT_32. For the TensorFlow Lite backend the
// network's own element types are checked too, since its layouts report
// every type without a layout equivalent (int8, int64, float16, ...) as
// FLOAT_32.
void checkAnalysableNetwork(const INetBackend &backend, const std::vector<Tensor> &inputs,
                            const std::vector<Tensor> &outputs);

}  // namespace zq

#endif  // ZQ_AUDIO_NETWORK_CHECK_H_
