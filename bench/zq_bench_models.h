// Model containers for the engine benchmarks: a generated network written
// into a temporary folder, and the bundled container of the build tree
// (share/zq_audio.bin) when the build produced one. Benchmark-only.
#ifndef ZQ_BENCH_MODELS_H_
#define ZQ_BENCH_MODELS_H_

#include <string>
#include <vector>

namespace zq {
namespace bench {

// A model folder and what it holds.
struct ModelFolder {
  std::string folder;       // holds zq_audio.bin
  std::string description;  // for the benchmark context
};

// Folder with a generated container: the engine's dense network, input
// [1,96,48,1] -> 8 scores, fixed pseudo-random weights. Created on first
// call, removed at exit.
const ModelFolder &generatedModel();

// The folder named by the environment variable ZQ_BENCH_MODEL_FOLDER when
// set (a candidate model), else the build tree's share/ folder when it holds
// zq_audio.bin, otherwise generatedModel(). The description says which.
const ModelFolder &analysisModel();

// Folder with a large generated classifier of the kind the model check must
// keep accepting: input [1,96,48,1] -> CONV_2D 32 -> 8 depthwise-separable
// blocks at 32 channels -> strided CONV_2D 64 -> 8 blocks at 64 channels ->
// MEAN -> FULLY_CONNECTED 4096 -> 1024 -> 8 (about 120 million
// multiply-accumulates, 20 MB of weights, 70 operators).
const ModelFolder &largeModel();

// The raw TensorFlow Lite model held by folder/zq_audio.bin (the "tflite" stream).
std::vector<char> readModelBytes(const std::string &folder);

}  // namespace bench
}  // namespace zq

#endif  // ZQ_BENCH_MODELS_H_
