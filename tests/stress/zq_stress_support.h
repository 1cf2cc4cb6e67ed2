// Helpers shared by the stress, leak and corruption tests: a temporary
// folder, a tiny model container the engine accepts, engines through the
// exported API, and the signal that makes an engine analyse every 25 frames.
// Test-only.
#ifndef ZQ_TESTS_STRESS_ZQ_STRESS_SUPPORT_H_
#define ZQ_TESTS_STRESS_ZQ_STRESS_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_audio_analytics.h"
#include "zq_audio_test_support.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"

namespace zq {
namespace stress {

// Temporary folders, file helpers and test signals are the engine tests' own.
using test::noiseFrame;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// The smallest network the engine analyses with: input [1,96,48,1] ->
// AVERAGE_POOL_2D over the whole matrix [1,1,1,1] -> RESHAPE [1,1] ->
// FULLY_CONNECTED 8 scores. Class 3's score grows with the mean feature, so
// loud windows classify.
inline std::string tinyModel() {
  using namespace tflite_writer;
  ModelWriter writer;
  const int input = writer.addTensor("input", ElementType::FLOAT32, {1, 96, 48, 1});
  const int pooled = writer.addTensor("pooled", ElementType::FLOAT32, {1, 1, 1, 1});
  writer.addAveragePool2D(input, pooled, Padding::VALID, 48, 96, 48, 96);
  const int shape = writer.addConstantInt32Tensor("shape", {2}, {1, 1});
  const int flat = writer.addTensor("flat", ElementType::FLOAT32, {1, 1});
  writer.addReshape(pooled, shape, flat, {1, 1});
  const int weights =
      writer.addConstantTensor("dense/weights", {8, 1}, {0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  const int bias = writer.addConstantTensor("dense/bias", {8}, {10.0f, 0, 0, -20.0f, 0, 0, 0, 0});
  const int scores = writer.addTensor("scores", ElementType::FLOAT32, {1, 8});
  writer.addFullyConnected(flat, weights, bias, scores);
  writer.setInputs({input});
  writer.setOutputs({scores});
  return writer.finish();
}

inline std::string tinySpecJson() { return "{\"inputs\":[\"input\"],\"outputs\":[\"scores\"]}"; }

// Writes folder/zq_audio.bin with the tiny network and returns the file's bytes.
inline std::string writeTinyContainer(const std::string &folder) {
  const std::string path = (boost::filesystem::path(folder) / "zq_audio.bin").string();
  writeContainer(path, {ContainerEntry{"tflite", tinyModel()}, ContainerEntry{"tflite_spec", tinySpecJson()}});
  return readFile(path);
}

struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
using EnginePtr = std::unique_ptr<zqAudioEngine, EngineDeleter>;

inline EnginePtr initEngine(const std::string &folder, int32_t rate = 16000, int32_t frame_ms = 40) {
  zqAudioInitParams params{};
  params.sampleRate = rate;
  params.channels = 1;
  params.frameLengthMs = frame_ms;
  params.modelFolder = folder.c_str();
  return EnginePtr(zqAudio_Init(&params));
}

// Cycles of 25 frames, the first loud, the others quiet: with a quiet noise
// floor every cycle triggers and its last frame runs an analysis.
class WorstCaseSignal {
 public:
  explicit WorstCaseSignal(size_t frame_size)
      : m_loud(noiseFrame(frame_size, 20000, 11)), m_quiet(noiseFrame(frame_size, 200, 12)) {}
  const std::vector<int16_t> &frame(int64_t index) const { return index % 25 == 0 ? m_loud : m_quiet; }

 private:
  std::vector<int16_t> m_loud;
  std::vector<int16_t> m_quiet;
};

// Processes one frame; returns the call's code and fills result.
inline int32_t processFrame(zqAudioEngine *p_engine, const std::vector<int16_t> &frame,
                            zqAudioResult &result) {
  const zqAudioFrame channels[1] = {frame.data()};
  return zqAudio_Process(p_engine, 0, channels, &result);
}

}  // namespace stress
}  // namespace zq

#endif  // ZQ_TESTS_STRESS_ZQ_STRESS_SUPPORT_H_
