#include "zq_level_meter.h"

#include <algorithm>
#include <cmath>

namespace zq {

float frameRms(const int16_t *p_samples, int32_t count) {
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
