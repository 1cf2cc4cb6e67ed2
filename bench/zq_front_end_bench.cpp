// Front-end benchmarks, each beside its baseline:
//  - PFFFT's real forward transform against the nominal 2.5 N log2 N flops
//    of a real FFT, and against a polynomial loop over the same number of
//    floats (what this core does per second on plain float work);
//  - the 96-block log-mel extraction of one second through PffftWrapper
//    against DenseLogMel (full filter matrix, separate window pass);
//  - the level meter's frame RMS against a plain integer sum of squares.
// Sizes are the frames of 16 kHz and 48 kHz at 40 ms (640 and 1920 samples).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pffft.h"
#include "zq_bench_signals.h"
#include "zq_dense_log_mel.h"
#include "zq_level_meter.h"
#include "zq_pffft_wrapper.h"

namespace {

using zq::bench::analysisHop;
using zq::bench::noise;

constexpr int32_t kBands = 48;
constexpr int32_t kBlocks = 96;

double nominalRealFftFlops(int32_t n) { return 2.5 * n * std::log2(static_cast<double>(n)); }

void BM_PffftRealForward(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  PFFFT_Setup *p_setup = pffft_new_setup(n, PFFFT_REAL);
  float *p_in = static_cast<float *>(pffft_aligned_malloc(sizeof(float) * n));
  float *p_out = static_cast<float *>(pffft_aligned_malloc(sizeof(float) * n));
  const std::vector<int16_t> samples = noise(static_cast<size_t>(n), 8000, 1);
  for (int32_t i = 0; i < n; ++i) p_in[i] = samples[static_cast<size_t>(i)];
  for (auto _ : state) {
    pffft_transform_ordered(p_setup, p_in, p_out, nullptr, PFFFT_FORWARD);
    benchmark::DoNotOptimize(p_out);
    benchmark::ClobberMemory();
  }
  // flops/s counts the nominal operations per second of a real FFT.
  state.counters["flops"] = benchmark::Counter(nominalRealFftFlops(n),
                                               benchmark::Counter::kIsIterationInvariantRate);
  pffft_aligned_free(p_out);
  pffft_aligned_free(p_in);
  pffft_destroy_setup(p_setup);
}
BENCHMARK(BM_PffftRealForward)->Arg(640)->Arg(1920);

// Baseline for the FFT rate: a degree-8 polynomial (Horner, 8 multiplies
// and 8 adds) at each of n floats held in L1, as the compiler vectorises it
// with the same flags: what this core does per second on plain float work.
void BM_FloatPolynomialLoop(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<float> x(n), y(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) / static_cast<float>(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const float v = x[i];
      float p = 0.9f;
      p = p * v + 0.8f;
      p = p * v + 0.7f;
      p = p * v + 0.6f;
      p = p * v + 0.5f;
      p = p * v + 0.4f;
      p = p * v + 0.3f;
      p = p * v + 0.2f;
      p = p * v + 0.1f;
      y[i] = p;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["flops"] =
      benchmark::Counter(16.0 * static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FloatPolynomialLoop)->Arg(640)->Arg(1920);

// One analysis' features: 96 blocks over one second of audio.
template <typename Extractor>
void runFeatures(benchmark::State &state, Extractor &extractor, int32_t rate, int32_t n) {
  const std::vector<int16_t> window = noise(static_cast<size_t>(rate), 6000, 7);
  const int32_t hop = analysisHop(rate, n);
  std::vector<float> features(static_cast<size_t>(kBlocks * kBands));
  for (auto _ : state) {
    for (int32_t b = 0; b < kBlocks; ++b) {
      extractor.computeLogMel(&window[static_cast<size_t>(b * hop)], &features[static_cast<size_t>(b * kBands)]);
    }
    benchmark::DoNotOptimize(features.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks"] = benchmark::Counter(kBlocks, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LogMelPffftWrapper(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t n = rate / 1000 * 40;
  zq::PffftWrapper wrapper(kBands, rate, n);
  runFeatures(state, wrapper, rate, n);
}
BENCHMARK(BM_LogMelPffftWrapper)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_LogMelDenseBaseline(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t n = rate / 1000 * 40;
  zq::PffftWrapper reference(kBands, rate, n);
  zq::bench::DenseLogMel dense(reference);
  // The baseline must compute the same thing: compare one block first.
  const std::vector<int16_t> block = noise(static_cast<size_t>(n), 6000, 3);
  std::vector<float> expected(kBands), actual(kBands);
  reference.computeLogMel(block.data(), expected.data());
  dense.computeLogMel(block.data(), actual.data());
  for (int32_t b = 0; b < kBands; ++b) {
    if (std::fabs(expected[static_cast<size_t>(b)] - actual[static_cast<size_t>(b)]) > 1e-3f) {
      state.SkipWithError("dense baseline disagrees with PffftWrapper");
      return;
    }
  }
  runFeatures(state, dense, rate, n);
}
BENCHMARK(BM_LogMelDenseBaseline)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_LevelMeterFrameRms(benchmark::State &state) {
  const std::vector<int16_t> frame = noise(static_cast<size_t>(state.range(0)), 3000, 5);
  for (auto _ : state) {
    float rms = zq::frameRms(frame.data(), static_cast<int32_t>(frame.size()));
    benchmark::DoNotOptimize(rms);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LevelMeterFrameRms)->Arg(640)->Arg(1920);

void BM_PlainSumOfSquares(benchmark::State &state) {
  const std::vector<int16_t> frame = noise(static_cast<size_t>(state.range(0)), 3000, 5);
  for (auto _ : state) {
    float rms = zq::bench::plainRms(frame.data(), frame.size());
    benchmark::DoNotOptimize(rms);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainSumOfSquares)->Arg(640)->Arg(1920);

}  // namespace
