// Deterministic test signals and window arithmetic shared by the
// benchmarks. Benchmark-only.
#ifndef ZQ_BENCH_SIGNALS_H_
#define ZQ_BENCH_SIGNALS_H_

#include <cmath>
#include <cstdint>
#include <vector>

namespace zq {
namespace bench {

// count pseudo-random samples in [-amplitude, amplitude] (fixed sequence per seed).
inline std::vector<int16_t> noise(size_t count, int amplitude, uint32_t seed) {
  std::vector<int16_t> samples(count);
  uint32_t state = seed * 2654435761u + 1u;
  for (int16_t &s : samples) {
    state = state * 1664525u + 1013904223u;
    const double unit = static_cast<double>(state >> 8) / (1 << 24) * 2.0 - 1.0;
    s = static_cast<int16_t>(std::lround(unit * amplitude));
  }
  return samples;
}

// Hop between the 96 analysis blocks of one second at sample_rate with
// blocks of frame_size samples (the engine's window arithmetic).
inline int32_t analysisHop(int32_t sample_rate, int32_t frame_size) {
  return (sample_rate - frame_size) / 96 + sample_rate / 9600;
}

// The plain loudness loop the level meter is compared with: squares summed
// in a 64-bit integer, then one square root.
inline float plainRms(const int16_t *p_samples, size_t count) {
  int64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<int32_t>(p_samples[i]) * p_samples[i];
  return static_cast<float>(std::sqrt(static_cast<double>(sum) / static_cast<double>(count)));
}

}  // namespace bench
}  // namespace zq

#endif  // ZQ_BENCH_SIGNALS_H_
