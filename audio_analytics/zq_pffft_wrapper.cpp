/*
 * Builds and runs the log-mel front end. The constructor validates its arguments, then allocates
 * through the injected allocator: the start and end bin arrays, the weight pointer array, one
 * weight array per filter inside createFilters, then the Hann window, the PFFFT set-up and the two
 * aligned work buffers. Any failure runs cleanUp and rethrows. computeLogMel uses only these: it
 * windows a block into the input buffer, transforms it into the output buffer, writes power back
 * into the input buffer, and sums each filter's weighted bins before the logarithm.
 */
#include "zq_pffft_wrapper.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "pffft.h"
#include "zq_core/zq_exception.h"

namespace zq {

namespace {

// Smallest normal float (2^-126): keeps the logarithm of an empty or silent
// band finite.
constexpr float kLogFloor = 1.17549435e-38f;

void *heapAlloc(size_t bytes) { return std::malloc(bytes); }
void heapFree(void *p_block) { std::free(p_block); }

}  // namespace

// Built once on first call and kept for the program's lifetime, so the reference the wrapper
// stores stays valid.
const PffftAllocator &defaultPffftAllocator() {
  static const PffftAllocator allocator = {heapAlloc, heapFree, pffft_aligned_malloc,
                                           pffft_aligned_free};
  return allocator;
}

bool PffftWrapper::isSupportedFftSize(int32_t n) {
  // Non-positive sizes are rejected first: with n = 0 the quarter would be 0, which every factor
  // divides, and the loop below would never end.
  if (n <= 0 || n % 32 != 0) {
    return false;
  }
  // Example: 640 gives 160 = 2^5 x 5, which reduces to 1 (true); 1792 gives 448 = 2^6 x 7, which
  // stops at 7 (false).
  int32_t rest = n / 4;
  for (int32_t factor : {2, 3, 5}) {
    while (rest % factor == 0) {
      rest /= factor;
    }
  }
  return rest == 1;
}

PffftWrapper::PffftWrapper(int32_t filters_count, int32_t sample_rate, int32_t fft_size,
                           const PffftAllocator &allocator)
    : m_filtersCount(filters_count),
      m_fftSize(fft_size),
      m_sampleRate(sample_rate),
      m_allocator(allocator) {
  // Filter b reads mel points b + 2 to b + 4, so 48 filters reach exactly the last of the 52
  // points.
  if (filters_count < 1 || filters_count > kMaxFilters) {
    ZQ_THROW(ZQ_STATUS_INVALID_ARGUMENT, "Filter count %d is outside 1 to %d", filters_count,
             kMaxFilters);
  }
  if (sample_rate <= 0) {
    ZQ_THROW(ZQ_STATUS_INVALID_ARGUMENT, "Sample rate %d is not positive", sample_rate);
  }
  if (!isSupportedFftSize(fft_size)) {
    ZQ_THROW(ZQ_STATUS_UNSUPPORTED, "PFFFT cannot transform %d real samples", fft_size);
  }
  try {
    const size_t count = static_cast<size_t>(filters_count);
    m_startFreq = static_cast<int32_t *>(m_allocator.alloc(sizeof(int32_t) * count));
    if (m_startFreq == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_startFreq");
    }
    m_endFreq = static_cast<int32_t *>(m_allocator.alloc(sizeof(int32_t) * count));
    if (m_endFreq == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_endFreq");
    }
    m_filtersCoeff = static_cast<float **>(m_allocator.alloc(sizeof(float *) * count));
    if (m_filtersCoeff == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_filtersCoeff");
    }
    // Slots are nulled before any weight array exists, so a failure partway through createFilters
    // leaves cleanUp only real blocks to free.
    for (size_t b = 0; b < count; ++b) {
      m_filtersCoeff[b] = nullptr;
    }
    // Filters run from 0 Hz to half the rate (truncated for odd rates) over N/2 power bins. For
    // example, 16000 Hz and 640 samples give 8000 Hz and 320 bins.
    createFilters(0.0f, static_cast<float>(sample_rate / 2), static_cast<float>(sample_rate),
                  static_cast<float>(fft_size / 2));

    const size_t block_bytes = sizeof(float) * static_cast<size_t>(fft_size);
    m_fftWindow = static_cast<float *>(m_allocator.alignedAlloc(block_bytes));
    if (m_fftWindow == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_fftWindow");
    }
    // Symmetric Hann window; the ratio is formed in single precision, the
    // cosine and the products in double.
    const float last = static_cast<float>(fft_size) - 1.0f;
    for (int32_t i = 0; i < fft_size; ++i) {
      // The ratio reaches 1 at i = N - 1, so the window ends where it starts; the tests require
      // both ends to be 0.
      const float ratio = static_cast<float>(i) / last;
      m_fftWindow[i] = static_cast<float>(
          0.5 * (1.0 - std::cos(6.283185307179586 * static_cast<double>(ratio))));
    }

    // PFFFT allocates its own set-up, outside the injected allocator; cleanUp releases it with
    // pffft_destroy_setup.
    m_pffftSetup = pffft_new_setup(fft_size, PFFFT_REAL);
    if (m_pffftSetup == nullptr) {
      ZQ_THROW(ZQ_STATUS_UNSUPPORTED, "PFFFT cannot set up a real transform of %d samples",
               fft_size);
    }
    m_pffftInBuffer = static_cast<float *>(m_allocator.alignedAlloc(block_bytes));
    if (m_pffftInBuffer == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_pffftInBuffer");
    }
    m_pffftOutBuffer = static_cast<float *>(m_allocator.alignedAlloc(block_bytes));
    if (m_pffftOutBuffer == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_pffftOutBuffer");
    }
  } catch (...) {
    cleanUp();
    throw;
  }
}

PffftWrapper::~PffftWrapper() { cleanUp(); }

void PffftWrapper::createFilters(float low_freq, float high_freq, float sample_rate,
                                 float half_fft_size) {
  // The forward mel mapping uses 1127 with natural logarithms in single
  // precision; the inverse uses ln(1 + 1000/700) / 1000 in double. They are
  // not exact inverses; the bins follow these two formulas.
  const int32_t high_mel =
      static_cast<int32_t>(std::floor(std::log(high_freq / 700.0f + 1.0f) * 1127.0f));
  const int32_t low_mel =
      static_cast<int32_t>(std::floor(std::log(low_freq / 700.0f + 1.0f) * 1127.0f));
  const double inverse_scale = std::log(2.428571428571429) / 1000.0;
  const double nyquist = static_cast<double>(0.5f * sample_rate);
  // Dividing by the Nyquist frequency and multiplying by 700 times half the FFT size turns e^x -
  // 1, which is Hz / 700, into a bin index.
  const double bins_scale = static_cast<double>(half_fft_size) * 700.0;

  int32_t bins[kMelPoints];
  for (int32_t i = 0; i < kMelPoints; ++i) {
    // Mel points are spread evenly by truncating integer division. At 16000 Hz and 640 samples
    // high_mel is 2840. Point 2 is then mel 111, which gives 700 x (e^(111 x 0.0008873) - 1),
    // about 72.5 Hz. 72.5 / 8000 x 320 + 0.5 floors to bin 3.
    const int32_t mel = low_mel + (i * (high_mel - low_mel)) / (kMelPoints - 1);
    bins[i] = static_cast<int32_t>(
        std::floor((std::exp(mel * inverse_scale) - 1.0) / nyquist * bins_scale + 0.5));
  }

  const int32_t bin_count = static_cast<int32_t>(half_fft_size);
  for (int32_t b = 0; b < m_filtersCount; ++b) {
    // The first two points bound no filter. At 16000 Hz and 640 samples, filter 0 spans bins 3 and
    // 4, ending before 6.
    const int32_t start = bins[b + 2];
    const int32_t centre = bins[b + 3];
    const int32_t end = bins[b + 4];
    // The points ascend and the last one never passes half the FFT size;
    // the power spectrum has exactly that many bins.
    ZQ_ASSERT(0 <= start && start <= centre && centre <= end && end <= bin_count);
    m_startFreq[b] = start;
    m_endFreq[b] = end;
    // An empty filter still gets a block, so null always means failure.
    const size_t width = static_cast<size_t>(end - start);
    float *p_weights =
        static_cast<float *>(m_allocator.alloc(sizeof(float) * (width > 0 ? width : 1)));
    if (p_weights == nullptr) {
      ZQ_THROW(ZQ_STATUS_OUT_OF_MEMORY, "Unable to allocate memory for m_filtersCoeff[%d]", b);
    }
    m_filtersCoeff[b] = p_weights;
    // The rising edge climbs from 0 at start, and the falling edge drops from 1 at centre. When
    // start equals centre or centre equals end, the loop is empty, so the division never sees
    // zero. Filter 0 above gets weights 0, 1 and 0.5.
    for (int32_t k = start; k < centre; ++k) {
      p_weights[k - start] = static_cast<float>(k - start) / static_cast<float>(centre - start);
    }
    for (int32_t k = centre; k < end; ++k) {
      p_weights[k - start] = static_cast<float>(end - k) / static_cast<float>(end - centre);
    }
  }
}

// p_samples must hold fftSize() samples and p_out room for filtersCount() floats. The 16-bit
// values are used unscaled, so powers are in squared sample units.
void PffftWrapper::computeLogMel(const int16_t *p_samples, float *p_out) {
  float *const p_in = m_pffftInBuffer;
  const float *const p_spectrum = m_pffftOutBuffer;
  for (int32_t i = 0; i < m_fftSize; ++i) {
    p_in[i] = static_cast<float>(p_samples[i]) * m_fftWindow[i];
  }
  // Ordered output: Re X[0], Re X[N/2], then Re and Im of X[1] .. X[N/2 - 1].
  pffft_transform_ordered(m_pffftSetup, p_in, m_pffftOutBuffer, nullptr, PFFFT_FORWARD);
  // Power of N/2 bins, reusing the input buffer; bin 0 takes the Nyquist
  // power as well.
  float *const p_power = m_pffftInBuffer;
  const int32_t half = m_fftSize / 2;
  // At k = 0 the packed pair is Re X[0] and Re X[N/2], so treating them as re and im sums both
  // powers into bin 0. The input buffer is free to overwrite once the transform has read it.
  for (int32_t k = 0; k < half; ++k) {
    const float re = p_spectrum[2 * k];
    const float im = p_spectrum[2 * k + 1];
    p_power[k] = im * im + re * re;
  }
  for (int32_t b = 0; b < m_filtersCount; ++b) {
    const int32_t start = m_startFreq[b];
    const int32_t end = m_endFreq[b];
    const float *const p_weights = m_filtersCoeff[b];
    // Accumulated in double, then rounded once to float for the logarithm. A filter whose bins
    // carry no power gives ln(2^-126), about -87.34.
    double sum = 0.0;
    for (int32_t k = start; k < end; ++k) {
      sum += static_cast<double>(p_power[k] * p_weights[k - start]);
    }
    p_out[b] = std::log(static_cast<float>(sum) + kLogFloor);
  }
}

void PffftWrapper::cleanUp() {
  if (m_startFreq != nullptr) {
    m_allocator.free(m_startFreq);
    m_startFreq = nullptr;
  }
  if (m_endFreq != nullptr) {
    m_allocator.free(m_endFreq);
    m_endFreq = nullptr;
  }
  if (m_filtersCoeff != nullptr) {
    // m_filtersCount is set before any allocation, so this bound is valid even when the build
    // failed midway.
    for (int32_t b = 0; b < m_filtersCount; ++b) {
      if (m_filtersCoeff[b] != nullptr) {
        m_allocator.free(m_filtersCoeff[b]);
      }
    }
    m_allocator.free(m_filtersCoeff);
    m_filtersCoeff = nullptr;
  }
  if (m_pffftInBuffer != nullptr) {
    m_allocator.alignedFree(m_pffftInBuffer);
    m_pffftInBuffer = nullptr;
  }
  if (m_pffftOutBuffer != nullptr) {
    m_allocator.alignedFree(m_pffftOutBuffer);
    m_pffftOutBuffer = nullptr;
  }
  if (m_fftWindow != nullptr) {
    m_allocator.alignedFree(m_fftWindow);
    m_fftWindow = nullptr;
  }
  if (m_pffftSetup != nullptr) {
    pffft_destroy_setup(m_pffftSetup);
    m_pffftSetup = nullptr;
  }
}

}  // namespace zq
