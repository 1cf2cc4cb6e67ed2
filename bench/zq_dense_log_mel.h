// DenseLogMel: the straightforward log-mel extractor that the benchmarks
// measure PffftWrapper against. It keeps the full filter matrix (every
// filter over every power bin, zeros included), windows the block in a pass
// of its own into a separate buffer, and sums each filter over all bins.
// Benchmark-only.
#ifndef ZQ_BENCH_DENSE_LOG_MEL_H_
#define ZQ_BENCH_DENSE_LOG_MEL_H_

#include <cstdint>
#include <vector>

#include "zq_pffft_wrapper.h"

struct PFFFT_Setup;

namespace zq {
namespace bench {

class DenseLogMel {
 public:
  // Copies the filters and the window of reference into a dense
  // filtersCount() x fftSize()/2 matrix and its own buffers, and sets up its
  // own real transform of the same size. reference may be destroyed after.
  explicit DenseLogMel(const PffftWrapper &reference);
  ~DenseLogMel();
  DenseLogMel(const DenseLogMel &) = delete;
  DenseLogMel &operator=(const DenseLogMel &) = delete;

  // Same contract as PffftWrapper::computeLogMel: fftSize() samples in,
  // filtersCount() values out.
  void computeLogMel(const int16_t *p_samples, float *p_out);

 private:
  // Frees the transform and the aligned buffers; safe to call twice.
  void release();

  int32_t m_filtersCount;
  int32_t m_fftSize;
  std::vector<float> m_window;
  std::vector<float> m_matrix;  // row-major [filter][bin]
  std::vector<float> m_power;
  PFFFT_Setup *m_setup = nullptr;
  float *m_windowed = nullptr;
  float *m_spectrum = nullptr;
};

}  // namespace bench
}  // namespace zq

#endif  // ZQ_BENCH_DENSE_LOG_MEL_H_
