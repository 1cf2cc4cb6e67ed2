#include "zq_bench_models.h"

#include <cstdint>

#include <boost/filesystem.hpp>

#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_container_writer.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace bench {

namespace {

// Removes its folder when the process ends normally.
class TemporaryFolder {
 public:
  TemporaryFolder()
      : m_path(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("zq_bench_%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(m_path);
  }
  ~TemporaryFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  std::string path() const { return m_path.string(); }

 private:
  boost::filesystem::path m_path;
};

std::string denseModel() {
  tflite_writer::DenseNetworkSpec spec;
  spec.units = 8;
  spec.weights.resize(8 * 96 * 48);
  uint32_t state = 1;
  for (float &w : spec.weights) {
    state = state * 1664525u + 1013904223u;
    w = (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f) * 0.02f;
  }
  return tflite_writer::writeDenseNetwork(spec);
}

}  // namespace

const ModelFolder &generatedModel() {
  static TemporaryFolder temporary;
  static const ModelFolder model = [] {
    writeContainer((boost::filesystem::path(temporary.path()) / "zq_audio.bin").string(),
                   {ContainerEntry{"tflite", denseModel()},
                    ContainerEntry{"tflite_spec", "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"]}"}});
    return ModelFolder{temporary.path(),
                       "generated: input [1,96,48,1] -> RESHAPE -> FULLY_CONNECTED 8"};
  }();
  return model;
}

const ModelFolder &analysisModel() {
  static const ModelFolder model = [] {
    const boost::filesystem::path bundled = boost::filesystem::path(ZQ_BENCH_SHARE_DIR) / "zq_audio.bin";
    if (boost::filesystem::exists(bundled)) {
      return ModelFolder{ZQ_BENCH_SHARE_DIR, std::string("bundled: ") + bundled.string() +
                                                 (ZQ_BENCH_MODEL_IS_PLACEHOLDER ? " (placeholder model)" : "")};
    }
    return generatedModel();
  }();
  return model;
}

std::vector<char> readModelBytes(const std::string &folder) {
  Container container;
  loadContainer((boost::filesystem::path(folder) / "zq_audio.bin").string(), container);
  std::vector<char> bytes;
  readStream(container, "tflite", bytes);
  return bytes;
}

}  // namespace bench
}  // namespace zq
