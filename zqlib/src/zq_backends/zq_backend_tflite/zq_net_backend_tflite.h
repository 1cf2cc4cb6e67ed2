// zq::NetBackendTfLite: the zq::INetBackend that runs TensorFlow Lite models
// on the CPU. The public object holds only its private implementation and
// its device context; all model state lives in NetBackendTfLite::Impl
// (zq_net_backend_tflite_impl.h).
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_H_

#include <memory>

#include "zq_backends/zq_backend_tflite/zq_net_backend.h"

namespace zq {

class NetBackendTfLite : public INetBackend {
 public:
  class Impl;

  // device_type is stored as given, DEVICE_DEFAULT as DEVICE_CPU; no checks
  // here (createNetBackendTFlite does them).
  explicit NetBackendTfLite(DeviceType device_type);
  ~NetBackendTfLite() override;
  NetBackendTfLite(const NetBackendTfLite &) = delete;
  NetBackendTfLite &operator=(const NetBackendTfLite &) = delete;

  void load(const std::string &container_path, const std::vector<std::string> &inputs,
            const std::vector<std::string> &outputs, const std::string &model_name,
            const std::string &options) override;
  const std::vector<std::string> &inputNames() const override;
  const std::vector<std::string> &outputNames() const override;
  TensorLayout srcLayout(uint64_t index) const override;
  TensorLayout dstLayout(uint64_t index) const override;
  void forward(const std::vector<Tensor> &sources, std::vector<Tensor> &destinations) override;
  bool setProperty(int code, int value) override;
  int getProperty(int code) const override;
  DeviceContext deviceContext() const override;

  // The implementation, for inspection by tests.
  const Impl &impl() const { return *m_impl; }

 private:
  // Declared first so that m_context is released before it.
  std::unique_ptr<Impl> m_impl;
  DeviceContext m_context;
};

}  // namespace zq

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_NET_BACKEND_TFLITE_H_
