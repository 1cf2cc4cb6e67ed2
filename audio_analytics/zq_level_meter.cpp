#include "zq_level_meter.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace zq {

namespace {

// Every integer up to 2^24 is a float.
constexpr uint64_t kExactFloatIntegers = uint64_t(1) << 24;

// The sum of the squares when it is at most kExactFloatIntegers; false as
// soon as it is known to be larger.
bool smallSumOfSquares(const int16_t *p_samples, int32_t count, uint64_t *p_total) {
  uint64_t total = 0;
  int32_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  // Blocks of 64 samples: pmaddwd gives sums of two squares, at most 2^31,
  // which are widened to 64 bits before they are added up.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= count; i += 64) {
    __m128i sums = zero;
    for (int32_t k = 0; k < 64; k += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p_samples + i + k));
      const __m128i pairs = _mm_madd_epi16(v, v);
      sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(pairs, zero));
      sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(pairs, zero));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), sums);
    total += lanes[0] + lanes[1];
    if (total > kExactFloatIntegers) return false;
  }
#endif
  for (; i < count; ++i) {
    const int32_t sample = p_samples[i];
    total += static_cast<uint32_t>(sample * sample);
  }
  *p_total = total;
  return total <= kExactFloatIntegers;
}

}  // namespace

float frameRms(const int16_t *p_samples, int32_t count) {
  // The squares are non-negative integers, so when their total is at most
  // 2^24 every term and every partial sum of the in-order float sum is an
  // integer a float holds exactly: that sum has no rounding and equals the
  // integer total. Quiet frames, the usual case, take this shortcut.
  uint64_t total = 0;
  if (smallSumOfSquares(p_samples, count, &total)) {
    return std::sqrt(static_cast<float>(total) / static_cast<float>(count));
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t sample = p_samples[i];
    sum += static_cast<float>(sample * sample);
  }
  return std::sqrt(sum / static_cast<float>(count));
}

float evenCountMedian(float *p_values, size_t count) {
  const size_t upper = count / 2;
  // Everything before position upper is no larger than the value there, so
  // the lower middle value is the largest of them.
  std::nth_element(p_values, p_values + upper, p_values + count);
  const float lower_value = *std::max_element(p_values, p_values + upper);
  return (p_values[upper] + lower_value) * 0.5f;
}

}  // namespace zq
