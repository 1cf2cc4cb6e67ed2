// Helpers for the engine's tests: temporary folders, model containers made
// from generated TensorFlow Lite networks, and test signals. Test-only.
#ifndef ZQ_AUDIO_TEST_SUPPORT_H_
#define ZQ_AUDIO_TEST_SUPPORT_H_

#include <boost/filesystem.hpp>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zq_backends/zq_backend_tflite/zq_backend_test_models.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"

namespace zq {
namespace test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    m_path = boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("zq_audio_test_%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(m_path);
  }
  ~TempFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  std::string path() const { return m_path.string(); }
  std::string file(const std::string &name) const { return (m_path / name).string(); }

 private:
  boost::filesystem::path m_path;
};

inline void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The description stream of a network with the given input and output names.
inline std::string specJson(const std::vector<std::string> &inputs,
                            const std::vector<std::string> &outputs) {
  auto list = [](const std::vector<std::string> &names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ",\"" : "\"") + names[i] + "\"";
    return text + "]";
  };
  return "{\"inputs\":" + list(inputs) + ",\"outputs\":" + list(outputs) + "}";
}

// Writes folder/zq_audio.bin holding the model and its description.
inline void writeModelContainer(const std::string &folder, const std::string &model,
                                const std::string &spec) {
  writeContainer((boost::filesystem::path(folder) / "zq_audio.bin").string(),
                 {ContainerEntry{"tflite", model}, ContainerEntry{"tflite_spec", spec}});
}

// A network whose scores are `scores` whatever the input (all weights zero).
inline std::string constantScoresModel(const std::vector<float> &scores) {
  tflite_writer::DenseNetworkSpec spec;
  spec.units = static_cast<int>(scores.size());
  spec.bias = scores;
  return tflite_writer::writeDenseNetwork(spec);
}

// A network whose scores depend on every feature (fixed pseudo-random
// weights), so that different windows give different confidences.
inline std::string featureDependentModel(uint32_t seed = 1) {
  tflite_writer::DenseNetworkSpec spec;
  spec.units = 8;
  spec.weights.resize(8 * 96 * 48);
  uint32_t state = seed;
  for (float &w : spec.weights) {
    state = state * 1664525u + 1013904223u;
    w = (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f) * 0.02f;
  }
  return tflite_writer::writeDenseNetwork(spec);
}

// The names writeDenseNetwork gives the input and the (last) output.
inline std::string denseSpecJson() { return specJson({"input"}, {"dense"}); }

// Deterministic pseudo-random frame with roughly the given amplitude.
inline std::vector<int16_t> noiseFrame(size_t n, int amplitude, uint32_t seed) {
  std::vector<int16_t> frame(n);
  uint32_t state = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double unit = static_cast<double>(state >> 8) / (1 << 24) * 2.0 - 1.0;
    frame[i] = static_cast<int16_t>(std::lround(unit * amplitude));
  }
  return frame;
}

}  // namespace test
}  // namespace zq

#endif  // ZQ_AUDIO_TEST_SUPPORT_H_
