/*
 * The constructor expands each reference filter's sparse weight range into a full matrix row and
 * allocates pffft buffers. computeLogMel then windows, transforms, squares and multiplies by the
 * matrix on each call, reusing the member buffers, so one instance must not serve two calls at
 * once.
 */
#include "zq_dense_log_mel.h"

#include <cmath>
#include <new>

#include "pffft.h"

namespace zq {
namespace bench {

DenseLogMel::DenseLogMel(const PffftWrapper &reference)
    : m_filtersCount(reference.filtersCount()), m_fftSize(reference.fftSize()) {
  const size_t n = static_cast<size_t>(m_fftSize);
  const size_t bins = n / 2;
  m_window.assign(reference.window(), reference.window() + n);
  // Bins outside a filter's [startBin, endBin) stay zero; for example, with 256 bins, filter 2's
  // weight for bin k sits at index 2*256+k.
  m_matrix.assign(static_cast<size_t>(m_filtersCount) * bins, 0.0f);
  for (int32_t b = 0; b < m_filtersCount; ++b) {
    const float *p_weights = reference.filterWeights(b);
    for (int32_t k = reference.startBin(b); k < reference.endBin(b); ++k) {
      m_matrix[static_cast<size_t>(b) * bins + static_cast<size_t>(k)] =
          p_weights[k - reference.startBin(b)];
    }
  }
  m_power.assign(bins, 0.0f);
  m_setup = pffft_new_setup(m_fftSize, PFFFT_REAL);
  m_windowed = static_cast<float *>(pffft_aligned_malloc(n * sizeof(float)));
  m_spectrum = static_cast<float *>(pffft_aligned_malloc(n * sizeof(float)));
  if (m_setup == nullptr || m_windowed == nullptr || m_spectrum == nullptr) {
    // A constructor that throws never runs the destructor, so whatever was already allocated is
    // freed here first.
    release();
    throw std::bad_alloc();
  }
}

DenseLogMel::~DenseLogMel() { release(); }

void DenseLogMel::release() {
  pffft_aligned_free(m_spectrum);
  pffft_aligned_free(m_windowed);
  if (m_setup != nullptr) pffft_destroy_setup(m_setup);
  m_spectrum = m_windowed = nullptr;
  m_setup = nullptr;
}

void DenseLogMel::computeLogMel(const int16_t *p_samples, float *p_out) {
  const size_t n = static_cast<size_t>(m_fftSize);
  const size_t bins = n / 2;
  // Window pass.
  for (size_t i = 0; i < n; ++i) m_windowed[i] = static_cast<float>(p_samples[i]) * m_window[i];
  pffft_transform_ordered(m_setup, m_windowed, m_spectrum, nullptr, PFFFT_FORWARD);
  // Power pass (Nyquist folded into bin 0 as the ordered output places it).
  for (size_t k = 0; k < bins; ++k) {
    m_power[k] = m_spectrum[2 * k] * m_spectrum[2 * k] + m_spectrum[2 * k + 1] * m_spectrum[2 * k + 1];
  }
  // Dense filter bank: every filter over every bin.
  for (int32_t b = 0; b < m_filtersCount; ++b) {
    const float *p_row = &m_matrix[static_cast<size_t>(b) * bins];
    double sum = 0.0;
    // Accumulated in double across the whole row, zero weights included.
    for (size_t k = 0; k < bins; ++k) sum += static_cast<double>(m_power[k] * p_row[k]);
    // Adding the smallest normal float keeps an all-zero sum finite: log gives about -87.3 instead
    // of minus infinity.
    p_out[b] = std::log(static_cast<float>(sum) + 1.17549435e-38f);
  }
}

}  // namespace bench
}  // namespace zq
