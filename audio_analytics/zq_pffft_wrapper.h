// PffftWrapper: the log-mel front end. Turns one block of N 16-bit samples
// into up to 48 log-mel energies: Hann window, real FFT of size N (PFFFT),
// power spectrum, triangular mel filters from 0 Hz to half the sample rate,
// natural logarithm. All memory is allocated by the constructor;
// computeLogMel allocates nothing.
#ifndef ZQ_AUDIO_PFFFT_WRAPPER_H_
#define ZQ_AUDIO_PFFFT_WRAPPER_H_

#include <cstddef>
#include <cstdint>

struct PFFFT_Setup;

namespace zq {

// Where PffftWrapper takes its memory from. `alloc`/`free` serve the plain
// arrays, `alignedAlloc`/`alignedFree` the three 64-byte aligned FFT
// buffers. An allocation function returns null on failure. Tests replace
// the defaults to make single allocations fail.
struct PffftAllocator {
  void *(*alloc)(size_t bytes);
  void (*free)(void *p_block);
  void *(*alignedAlloc)(size_t bytes);
  void (*alignedFree)(void *p_block);
};

// The C heap for plain arrays and PFFFT's aligned allocator for the rest.
const PffftAllocator &defaultPffftAllocator();

class PffftWrapper {
 public:
  // Points on the mel scale that bound the filters; filter b spans the
  // points b + 2 to b + 4, so at most 48 filters fit.
  static constexpr int32_t kMelPoints = 52;
  static constexpr int32_t kMaxFilters = kMelPoints - 4;

  // True when PFFFT can set up a real transform of size n: a positive
  // multiple of 32 whose quarter has no prime factor other than 2, 3 and 5.
  static bool isSupportedFftSize(int32_t n);

  // Builds the filters, the window, the FFT set-up and the buffers for
  // filters_count filters (1 to 48) over sample_rate Hz (positive) and
  // blocks of fft_size samples (isSupportedFftSize). Throws zq::Exception:
  // ZQ_STATUS_INVALID_ARGUMENT / ZQ_STATUS_UNSUPPORTED for arguments outside
  // these ranges, ZQ_STATUS_OUT_OF_MEMORY ("Unable to allocate memory for
  // <member>") when an allocation fails. Nothing leaks on failure. The
  // allocator must outlive the object.
  PffftWrapper(int32_t filters_count, int32_t sample_rate, int32_t fft_size,
               const PffftAllocator &allocator = defaultPffftAllocator());
  ~PffftWrapper();
  PffftWrapper(const PffftWrapper &) = delete;
  PffftWrapper &operator=(const PffftWrapper &) = delete;

  // Writes filtersCount() log-mel energies of the fftSize() samples at
  // p_samples to p_out. Overwrites the two work buffers, so one object
  // serves one thread at a time. Allocates nothing.
  void computeLogMel(const int16_t *p_samples, float *p_out);

  int32_t filtersCount() const { return m_filtersCount; }
  int32_t fftSize() const { return m_fftSize; }
  int32_t sampleRate() const { return m_sampleRate; }
  // Filter b covers the power bins startBin(b) to endBin(b) - 1 with the
  // weights filterWeights(b)[0 .. endBin(b) - startBin(b) - 1].
  int32_t startBin(int32_t b) const { return m_startFreq[b]; }
  int32_t endBin(int32_t b) const { return m_endFreq[b]; }
  const float *filterWeights(int32_t b) const { return m_filtersCoeff[b]; }
  // The N Hann window coefficients (symmetric: first and last are 0).
  const float *window() const { return m_fftWindow; }

 private:
  // Computes the mel points between low_freq and high_freq (Hz) and the
  // triangular weights over half_fft_size power bins.
  void createFilters(float low_freq, float high_freq, float sample_rate, float half_fft_size);
  // Frees whatever has been allocated; safe on a partly built object.
  void cleanUp();

  int32_t m_filtersCount;
  int32_t m_fftSize;
  int32_t m_sampleRate;
  int32_t *m_startFreq = nullptr;
  int32_t *m_endFreq = nullptr;
  float **m_filtersCoeff = nullptr;
  float *m_fftWindow = nullptr;
  PFFFT_Setup *m_pffftSetup = nullptr;
  float *m_pffftInBuffer = nullptr;
  float *m_pffftOutBuffer = nullptr;
  const PffftAllocator &m_allocator;
};

}  // namespace zq

#endif  // ZQ_AUDIO_PFFFT_WRAPPER_H_
