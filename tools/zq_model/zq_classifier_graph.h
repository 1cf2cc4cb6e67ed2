// Builds the TensorFlow Lite model of the sound classifier from exported
// weights. The graph:
//   input [1,96,48,1] -> subtract the window mean (MEAN, CONV_2D by -1, ADD)
//   -> AVERAGE_POOL_2D 2x2 -> CONV_2D 3x3 + ReLU
//   -> (MAX_POOL_2D 2x2 -> CONV_2D 3x3 + ReLU) for each further convolution
// where a layer may keep the size (no MAX_POOL_2D before it) and may be
// depthwise-separable (DEPTHWISE_CONV_2D 3x3 + ReLU, then CONV_2D 1x1 + ReLU)
//   -> MEAN over height and width -> FULLY_CONNECTED -> logits [1,8]
// or, when the weights hold global_pool/time_max, MEAN over width then
// MAX_POOL_2D over the whole height in place of that MEAN (a short sound
// then weighs as much as a long one).
// Scores are logits: the engine applies the softmax itself.
#ifndef ZQ_TOOLS_ZQ_MODEL_ZQ_CLASSIFIER_GRAPH_H_
#define ZQ_TOOLS_ZQ_MODEL_ZQ_CLASSIFIER_GRAPH_H_

#include <string>

#include "zq_exported_weights.h"

namespace zq {

// Names of the network's input and output tensors, as the JSON network
// description must list them.
extern const char kClassifierInputName[];
extern const char kClassifierOutputName[];

// The model file for weights holding conv0/filter [C0,3,3,1], conv0/bias
// [C0], conv{i}/filter [Ci,3,3,C(i-1)], conv{i}/bias [Ci] for i = 1.. as far
// as they go, optionally global_pool/time_max [1] (its value is not read),
// and per layer i > 0 optionally conv{i}/keep_size [1] (no pooling before
// it) and conv{i}/depthwise [1,3,3,C(i-1)] with conv{i}/depthwise_bias
// [C(i-1)] (then conv{i}/filter may be [Ci,1,1,C(i-1)]),
// dense/weights [S,Cn] and dense/bias [S]. Throws zq::Exception
// (ZQ_STATUS_NO_DATA, ZQ_STATUS_INCOMPATIBLE) when tensors are missing or
// their shapes do not chain, ZQ_STATUS_UNSUPPORTED when a pooling step would
// meet an odd size.
std::string buildClassifierModel(const ExportedWeights &weights);

}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_MODEL_ZQ_CLASSIFIER_GRAPH_H_
