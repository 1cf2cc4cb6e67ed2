#include "zq_classifier_graph.h"

#include <cmath>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_exception.h"

namespace zq {

const char kClassifierInputName[] = "input";
const char kClassifierOutputName[] = "logits";

namespace {

namespace tw = tflite_writer;

constexpr int32_t kRows = 96;
constexpr int32_t kBands = 48;
// Present (a one-element tensor) when the network pools its last map by the
// maximum over time of the mean over frequency.
const char kTimeMaxMarker[] = "global_pool/time_max";
// Present (one value) when the network raises its input to a floor first,
// so that digital silence (log-mel about -87) reads as the quietest sound.
const char kInputFloor[] = "input/floor";
// TensorFlow Lite's MAXIMUM operator; it takes no options.
constexpr int32_t kMaximumOperator = 55;

}  // namespace

std::string buildClassifierModel(const ExportedWeights &weights) {
  tw::ModelWriter writer;
  const int input = writer.addTensor(kClassifierInputName, tw::ElementType::FLOAT32,
                                     {1, kRows, kBands, 1});
  int features = input;
  if (weights.has(kInputFloor)) {
    const WeightTensor &floor = weights.get(kInputFloor, {1});
    if (!std::isfinite(floor.values[0])) {
      ZQ_THROW(ZQ_STATUS_INVALID_ARGUMENT, "%s is not a finite number", kInputFloor);
    }
    const int floor_tensor = writer.addConstantTensor(kInputFloor, {1}, floor.values);
    features = writer.addTensor("input/floored", tw::ElementType::FLOAT32, {1, kRows, kBands, 1});
    writer.addOperator(kMaximumOperator, {input, floor_tensor}, {features});
  }

  // Window mean removed, so that the overall level of the sound does not
  // matter: centred = input + (-1 x mean), the negation as a 1x1 convolution.
  const int axes = writer.addConstantInt32Tensor("normalise/axes", {2}, {1, 2});
  const int mean = writer.addTensor("normalise/mean", tw::ElementType::FLOAT32, {1, 1, 1, 1});
  writer.addMean(features, axes, mean, true);
  const int negate = writer.addConstantTensor("normalise/negate", {1, 1, 1, 1}, {-1.0f});
  const int no_bias = writer.addConstantTensor("normalise/zero", {1}, {0.0f});
  const int negated = writer.addTensor("normalise/negated_mean", tw::ElementType::FLOAT32,
                                       {1, 1, 1, 1});
  writer.addConv2D(mean, negate, no_bias, negated, tw::Padding::VALID, 1, 1);
  const int centred = writer.addTensor("normalise/centred", tw::ElementType::FLOAT32,
                                       {1, kRows, kBands, 1});
  writer.addAdd(features, negated, centred);

  int32_t height = kRows / 2;
  int32_t width = kBands / 2;
  int32_t channels = 1;
  int current = writer.addTensor("pool", tw::ElementType::FLOAT32, {1, height, width, 1});
  writer.addAveragePool2D(centred, current, tw::Padding::VALID, 2, 2, 2, 2);

  for (int layer = 0;; ++layer) {
    const std::string prefix = "conv" + std::to_string(layer);
    if (!weights.has(prefix + "/filter")) {
      if (layer == 0) ZQ_THROW(ZQ_STATUS_NO_DATA, "Weights file has no tensor conv0/filter");
      break;
    }
    // Layers after the first halve the map by max pooling first, unless the
    // layer is marked to keep the size (two convolutions at one scale).
    if (layer > 0 && !weights.has(prefix + "/keep_size")) {
      if (height % 2 != 0 || width % 2 != 0) {
        ZQ_THROW(ZQ_STATUS_UNSUPPORTED, "%s: pooling an odd size %dx%d", prefix.c_str(), height,
                 width);
      }
      height /= 2;
      width /= 2;
      const int pooled = writer.addTensor(prefix + "/pooled", tw::ElementType::FLOAT32,
                                          {1, height, width, channels});
      writer.addMaxPool2D(current, pooled, tw::Padding::VALID, 2, 2, 2, 2);
      current = pooled;
    } else if (layer > 0) {
      weights.get(prefix + "/keep_size", {1});
    }
    // A depthwise-separable layer: a 3x3 convolution of each channel on its
    // own (with ReLU), then the 1x1 convolution below mixes the channels.
    if (weights.has(prefix + "/depthwise")) {
      const WeightTensor &dw = weights.get(prefix + "/depthwise", {1, 3, 3, channels});
      const WeightTensor &dw_bias = weights.get(prefix + "/depthwise_bias", {channels});
      const int dw_tensor = writer.addConstantTensor(prefix + "/depthwise", dw.shape, dw.values);
      const int dw_bias_tensor = writer.addConstantTensor(prefix + "/depthwise_bias",
                                                          dw_bias.shape, dw_bias.values);
      const int dw_out = writer.addTensor(prefix + "/depthwise_out", tw::ElementType::FLOAT32,
                                          {1, height, width, channels});
      writer.addDepthwiseConv2D(current, dw_tensor, dw_bias_tensor, dw_out, tw::Padding::SAME, 1,
                                1, 1, tw::Activation::RELU);
      current = dw_out;
    }
    const WeightTensor &filter = weights.getRank(prefix + "/filter", 4);
    const int32_t out_channels = filter.shape[0];
    const int32_t kernel = filter.shape[1] == 1 ? 1 : 3;
    weights.get(prefix + "/filter", {out_channels, kernel, kernel, channels});
    const WeightTensor &bias = weights.get(prefix + "/bias", {out_channels});
    const int filter_tensor = writer.addConstantTensor(prefix + "/filter", filter.shape,
                                                       filter.values);
    const int bias_tensor = writer.addConstantTensor(prefix + "/bias", bias.shape, bias.values);
    const int output = writer.addTensor(prefix, tw::ElementType::FLOAT32,
                                        {1, height, width, out_channels});
    writer.addConv2D(current, filter_tensor, bias_tensor, output, tw::Padding::SAME, 1, 1,
                     tw::Activation::RELU);
    current = output;
    channels = out_channels;
  }

  if (weights.has(kTimeMaxMarker)) {
    weights.get(kTimeMaxMarker, {1});
    // Mean over frequency, then the maximum over time as a pooling window
    // as tall as the map; the MEAN below then only drops the unit axes.
    const int band_axis = writer.addConstantInt32Tensor("global_pool/band_axis", {1}, {2});
    const int band_mean = writer.addTensor("global_pool/band_mean", tw::ElementType::FLOAT32,
                                           {1, height, 1, channels});
    writer.addMean(current, band_axis, band_mean, true);
    const int time_max = writer.addTensor("global_pool/time_max", tw::ElementType::FLOAT32,
                                          {1, 1, 1, channels});
    writer.addMaxPool2D(band_mean, time_max, tw::Padding::VALID, 1, height, 1, height);
    current = time_max;
  }
  const int pool_axes = writer.addConstantInt32Tensor("global_pool/axes", {2}, {1, 2});
  const int pooled = writer.addTensor("global_pool", tw::ElementType::FLOAT32, {1, channels});
  writer.addMean(current, pool_axes, pooled, false);

  const WeightTensor &dense = weights.getRank("dense/weights", 2);
  const int32_t scores = dense.shape[0];
  weights.get("dense/weights", {scores, channels});
  const WeightTensor &dense_bias = weights.get("dense/bias", {scores});
  const int dense_tensor = writer.addConstantTensor("dense/weights", dense.shape, dense.values);
  const int dense_bias_tensor = writer.addConstantTensor("dense/bias", dense_bias.shape,
                                                         dense_bias.values);
  const int logits = writer.addTensor(kClassifierOutputName, tw::ElementType::FLOAT32,
                                      {1, scores});
  writer.addFullyConnected(pooled, dense_tensor, dense_bias_tensor, logits);

  writer.setInputs({input});
  writer.setOutputs({logits});
  return writer.finish();
}

}  // namespace zq
