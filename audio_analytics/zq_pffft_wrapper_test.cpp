/*
 * Checks PffftWrapper against references written out independently here: referenceBins recomputes
 * the mel-point bins, and referenceLogMel computes the band energies in double precision by a
 * direct DFT. Parameterized tests run filter layout, window, silence and accuracy over several
 * rates and sizes. Fixed tests pin a worked example, the folded Nyquist power, argument validation
 * and the supported sizes. A counting allocator injects a failure at a chosen allocation through
 * global counters and checks that every block is freed; each test using it resets the counters
 * first.
 */
#include "zq_pffft_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "pffft.h"
#include "zq_core/zq_exception.h"

namespace {

// logf(2^-126): the output of a band without energy.
const float kEmptyBand = std::log(1.17549435e-38f);

// Mel-point bins written out from their definition: the forward mapping in
// single precision with 1127, the inverse in double with ln(1 + 1000/700).
std::vector<int> referenceBins(int rate, int n) {
  // Half the rate uses integer division before the float conversion, as the constructor does; the
  // low mel is 0 because the filters start at 0 Hz.
  const int high_mel = static_cast<int>(
      std::floor(std::log(static_cast<float>(rate / 2) / 700.0f + 1.0f) * 1127.0f));
  const double c = std::log(2.428571428571429) / 1000.0;
  std::vector<int> bins;
  for (int i = 0; i < 52; ++i) {
    // Same truncating spread as the wrapper, with 51 steps between the 52 points.
    const int mel = (i * high_mel) / 51;
    const double hz_over_nyquist = (std::exp(mel * c) - 1.0) / static_cast<double>(0.5f * rate);
    // Rounds half up to the nearest bin, with the same operation order as createFilters, so the
    // bins match exactly.
    bins.push_back(static_cast<int>(std::floor(hz_over_nyquist * ((n / 2) * 700.0) + 0.5)));
  }
  return bins;
}

// Double-precision log-mel energies of one block, straight from the
// definitions: symmetric Hann window, DFT sums, power with the Nyquist bin
// folded into bin 0, triangular weights, natural logarithm.
std::vector<double> referenceLogMel(const std::vector<int16_t> &block, int rate) {
  const int n = static_cast<int>(block.size());
  const double pi = 3.14159265358979323846;
  std::vector<double> windowed(n);
  for (int i = 0; i < n; ++i) {
    // Symmetric Hann in double, dividing by n - 1 so both ends are 0.
    windowed[i] = block[i] * 0.5 * (1.0 - std::cos(2.0 * pi * i / (n - 1)));
  }
  std::vector<double> cos_table(n), sin_table(n);
  for (int m = 0; m < n; ++m) {
    // Angle tables for one turn; the sums below index them by k x i mod n, so no large angle loses
    // precision.
    cos_table[m] = std::cos(2.0 * pi * m / n);
    sin_table[m] = std::sin(2.0 * pi * m / n);
  }
  const int half = n / 2;
  std::vector<double> power(half);
  double nyquist = 0.0;
  // X[N/2] is the alternating sum, which is real, so its power is its square.
  for (int i = 0; i < n; ++i) nyquist += (i % 2 == 0) ? windowed[i] : -windowed[i];
  for (int k = 0; k < half; ++k) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i) {
      // The product is taken in 64 bits before the modulo, so large sizes cannot overflow int.
      const int m = static_cast<int>((static_cast<int64_t>(k) * i) % n);
      re += windowed[i] * cos_table[m];
      im -= windowed[i] * sin_table[m];
    }
    power[k] = re * re + im * im;
  }
  // Folded into bin 0 because the wrapper's packed spectrum does the same.
  power[0] += nyquist * nyquist;

  const std::vector<int> bins = referenceBins(rate, n);
  std::vector<double> out;
  for (int b = 0; b < 48; ++b) {
    const int start = bins[b + 2], centre = bins[b + 3], end = bins[b + 4];
    double sum = 0.0;
    for (int k = start; k < centre; ++k) sum += power[k] * (k - start) / (centre - start);
    for (int k = centre; k < end; ++k) sum += power[k] * (end - k) / (end - centre);
    // Same floor as the wrapper, in double.
    out.push_back(std::log(sum + std::ldexp(1.0, -126)));
  }
  return out;
}

// Deterministic white noise of the given amplitude, optionally with a tone.
std::vector<int16_t> noiseBlock(int n, int amplitude, uint32_t seed, double tone_cycles = 0.0) {
  std::vector<int16_t> block(n);
  uint32_t state = seed;
  for (int i = 0; i < n; ++i) {
    // 32-bit linear congruential step; unsigned wrap-around makes it mod 2^32, so the sequence
    // depends only on the seed.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits are scaled to [0, 1), then mapped to [-1, 1).
    const double noise = (static_cast<double>(state >> 8) / (1 << 24)) * 2.0 - 1.0;
    const double tone = std::sin(2.0 * 3.14159265358979323846 * tone_cycles * i / n);
    // With a tone, noise and tone are each halved so their sum stays within the amplitude; 32000
    // still fits int16.
    block[i] = static_cast<int16_t>(
        std::lround(amplitude * (tone_cycles > 0 ? 0.5 * (noise + tone) : noise)));
  }
  return block;
}

struct ExtractorCase {
  int sampleRate;
  int fftSize;
};

// Names the configuration in gtest output.
void PrintTo(const ExtractorCase &c, std::ostream *os) {
  *os << c.sampleRate << " Hz, N = " << c.fftSize;
}

class PffftWrapperTest : public ::testing::TestWithParam<ExtractorCase> {};

TEST_P(PffftWrapperTest, FiltersFollowTheMelPoints) {
  const ExtractorCase &c = GetParam();
  zq::PffftWrapper wrapper(48, c.sampleRate, c.fftSize);
  const std::vector<int> bins = referenceBins(c.sampleRate, c.fftSize);
  for (int b = 0; b < 48; ++b) {
    const int start = bins[b + 2], centre = bins[b + 3], end = bins[b + 4];
    ASSERT_EQ(wrapper.startBin(b), start) << "filter " << b;
    ASSERT_EQ(wrapper.endBin(b), end) << "filter " << b;
    // Every filter fits in the N/2 power bins, the bound computeLogMel relies on when it indexes
    // the power array.
    ASSERT_LE(end, c.fftSize / 2);
    const float *weights = wrapper.filterWeights(b);
    for (int k = start; k < centre; ++k) {
      // Exact equality holds because this is the same float division the wrapper uses.
      EXPECT_EQ(weights[k - start],
                static_cast<float>(k - start) / static_cast<float>(centre - start));
    }
    for (int k = centre; k < end; ++k) {
      EXPECT_EQ(weights[k - start], static_cast<float>(end - k) / static_cast<float>(end - centre));
    }
  }
}

TEST_P(PffftWrapperTest, WindowIsSymmetricHann) {
  const ExtractorCase &c = GetParam();
  zq::PffftWrapper wrapper(48, c.sampleRate, c.fftSize);
  const float *w = wrapper.window();
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[c.fftSize - 1], 0.0f);
  for (int i = 0; i < c.fftSize; ++i) {
    const double expected =
        0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * i / (c.fftSize - 1)));
    // 2e-7 allows for rounding the double value to float; the second check tests symmetry.
    ASSERT_NEAR(w[i], expected, 2e-7) << "sample " << i;
    ASSERT_NEAR(w[i], w[c.fftSize - 1 - i], 2e-7) << "sample " << i;
  }
  // The window comes from alignedAlloc, which the default allocator serves from
  // pffft_aligned_malloc.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
}

TEST_P(PffftWrapperTest, SilenceGivesTheLogFloorInEveryBand) {
  const ExtractorCase &c = GetParam();
  zq::PffftWrapper wrapper(48, c.sampleRate, c.fftSize);
  const std::vector<int16_t> zeros(c.fftSize, 0);
  // Pre-filled with 1 so that any band left unwritten would fail.
  std::vector<float> out(48, 1.0f);
  wrapper.computeLogMel(zeros.data(), out.data());
  // Exact: zero samples give zero power, and log(0 + 2^-126) is the constant itself.
  for (float value : out) EXPECT_EQ(value, kEmptyBand);
  EXPECT_NEAR(kEmptyBand, -87.33655f, 1e-4f);
}

TEST_P(PffftWrapperTest, MatchesDoublePrecisionReference) {
  const ExtractorCase &c = GetParam();
  zq::PffftWrapper wrapper(48, c.sampleRate, c.fftSize);
  struct Signal {
    int amplitude;
    uint32_t seed;
    double toneCycles;
  };
  // The four signals are loud noise, a near-silent amplitude of 3, noise plus a tone of 37.25
  // cycles per block (off any bin centre, so it spreads over several bins), and moderate noise.
  for (const Signal &s :
       {Signal{20000, 1, 0.0}, Signal{3, 2, 0.0}, Signal{32000, 3, 37.25}, Signal{12000, 4, 0.0}}) {
    const std::vector<int16_t> block = noiseBlock(c.fftSize, s.amplitude, s.seed, s.toneCycles);
    std::vector<float> out(48);
    wrapper.computeLogMel(block.data(), out.data());
    const std::vector<double> expected = referenceLogMel(block, c.sampleRate);
    for (int b = 0; b < 48; ++b) {
      // An empty filter sums nothing, so it must give exactly the floor.
      if (wrapper.startBin(b) == wrapper.endBin(b)) {
        EXPECT_EQ(out[b], kEmptyBand) << "empty filter " << b;
      } else {
        // A float32 FFT keeps the band powers of these broadband blocks to
        // a few parts in 10^5.
        EXPECT_NEAR(out[b], expected[b], 2e-4) << "filter " << b << " amplitude " << s.amplitude;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, PffftWrapperTest,
                         ::testing::Values(ExtractorCase{16000, 640}, ExtractorCase{16000, 800},
                                           ExtractorCase{32000, 1280}, ExtractorCase{48000, 1920},
                                           ExtractorCase{8000, 320},
                                           // Far more points than bins: empty filters.
                                           ExtractorCase{48000, 32}),
                         [](const ::testing::TestParamInfo<ExtractorCase> &info) {
                           return std::to_string(info.param.sampleRate) + "Hz_" +
                                  std::to_string(info.param.fftSize);
                         });

TEST(PffftWrapperTest, WorkedExampleAt16kHzWith640Samples) {
  const std::vector<int> expected = {
      0,   1,   3,   4,   6,   8,   10,  12,  14,  16,  18,  20,  23,  25,  28,  31,  34,  37,
      40,  44,  47,  51,  55,  59,  64,  68,  73,  78,  84,  89,  95,  102, 108, 115, 122, 130,
      138, 146, 155, 164, 174, 184, 195, 206, 218, 231, 244, 258, 272, 287, 303, 320};
  // The 52 bins traced for 16000 Hz and 640 samples; the last equals N/2 = 320, the bound the
  // wrapper asserts.
  EXPECT_EQ(referenceBins(16000, 640), expected);
  zq::PffftWrapper wrapper(48, 16000, 640);
  for (int b = 0; b < 48; ++b) {
    EXPECT_EQ(wrapper.startBin(b), expected[b + 2]);
    EXPECT_EQ(wrapper.endBin(b), expected[b + 4]);
  }
  // Filter 0 covers bins 3 to 5 around centre 4: weights 0/1, (6 - 4)/2 and (6 - 5)/2.
  ASSERT_EQ(wrapper.startBin(0), 3);
  ASSERT_EQ(wrapper.endBin(0), 6);
  EXPECT_EQ(wrapper.filterWeights(0)[0], 0.0f);
  EXPECT_EQ(wrapper.filterWeights(0)[1], 1.0f);
  EXPECT_EQ(wrapper.filterWeights(0)[2], 0.5f);
  ASSERT_EQ(wrapper.startBin(47), 287);
  ASSERT_EQ(wrapper.endBin(47), 320);
  // Filter 47 peaks at its centre bin 303, index 16 in its weights.
  EXPECT_EQ(wrapper.filterWeights(47)[303 - 287], 1.0f);
}

// The bins below 3, where bin 0 also carries the Nyquist power, belong to
// no filter at 16 kHz / 640, and bin 3 only to filter 0 with weight 0. A
// block alternating +a/-a puts a huge power into bin 0 through the folded
// Nyquist term; the bands still match the reference, which folds it too.
TEST(PffftWrapperTest, FoldedNyquistPowerDoesNotReachTheBandsAt16kHz) {
  zq::PffftWrapper wrapper(48, 16000, 640);
  for (int b = 0; b < 48; ++b) {
    // Bins 0 to 2, which include the folded bin 0, lie below every filter.
    EXPECT_GE(wrapper.startBin(b), 3) << "filter " << b;
    if (b > 0) {
      EXPECT_GT(wrapper.startBin(b), 3) << "filter " << b;
    }
  }
  EXPECT_EQ(wrapper.filterWeights(0)[0], 0.0f);

  std::vector<int16_t> block(640);
  // Alternating signs put all the energy at the Nyquist frequency.
  for (int i = 0; i < 640; ++i) block[i] = (i % 2 == 0) ? 1000 : -1000;
  std::vector<float> out(48);
  wrapper.computeLogMel(block.data(), out.data());
  const std::vector<double> expected = referenceLogMel(block, 16000);
  // The block's energy sits at the top of the spectrum; far below it (e^-20
  // of the strongest band) a float32 FFT only shows its rounding noise.
  const double strongest = *std::max_element(expected.begin(), expected.end());
  for (int b = 0; b < 48; ++b) {
    // Bands more than 20 nats below the strongest are skipped, since float32 rounding noise
    // dominates there; the rest use a looser 2e-3.
    if (expected[b] > strongest - 20.0) {
      EXPECT_NEAR(out[b], expected[b], 2e-3) << "filter " << b;
    }
  }
  std::vector<float> windowed(640), spectrum(640);
  // Repeats the wrapper's windowing and transform directly, to read the packed spectrum.
  for (int i = 0; i < 640; ++i) windowed[i] = block[i] * wrapper.window()[i];
  PFFFT_Setup *setup = pffft_new_setup(640, PFFFT_REAL);
  pffft_transform_ordered(setup, windowed.data(), spectrum.data(), nullptr, PFFFT_FORWARD);
  pffft_destroy_setup(setup);
  // X[N/2] is 1000 times the window's sum, about (N - 1)/2 = 319.5, so near 319500.
  EXPECT_GT(std::fabs(spectrum[1]), 300000.0f);  // Re X[N/2], folded into bin 0
  // The symmetric window pairs sample i with N - 1 - i, whose sign is opposite for even N, so X[0]
  // cancels up to rounding.
  EXPECT_LT(std::fabs(spectrum[0]), 1.0f);       // Re X[0]: almost no DC
}

struct BadArgumentsCase {
  int filters;
  int rate;
  int fftSize;
};

void PrintTo(const BadArgumentsCase &c, std::ostream *os) {
  *os << c.filters << " filters, " << c.rate << " Hz, N = " << c.fftSize;
}

class PffftWrapperBadArgumentsTest : public ::testing::TestWithParam<BadArgumentsCase> {};

TEST_P(PffftWrapperBadArgumentsTest, Throws) {
  const BadArgumentsCase &c = GetParam();
  // Each case breaks one argument; 0 and -640 are turned away by isSupportedFftSize.
  EXPECT_THROW(zq::PffftWrapper(c.filters, c.rate, c.fftSize), zq::Exception);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PffftWrapperBadArgumentsTest,
    ::testing::Values(BadArgumentsCase{0, 16000, 640}, BadArgumentsCase{49, 16000, 640},
                      BadArgumentsCase{48, 0, 640}, BadArgumentsCase{48, 16000, 0},
                      BadArgumentsCase{48, 16000, 624},   // not a multiple of 32
                      BadArgumentsCase{48, 16000, 1792},  // quarter has a 7
                      BadArgumentsCase{48, 16000, -640}));

TEST(PffftWrapperTest, SupportedFftSizes) {
  for (int n : {32, 320, 640, 800, 1280, 1600, 1920, 2400, 3200, 4000, 6400, 8000}) {
    EXPECT_TRUE(zq::PffftWrapper::isSupportedFftSize(n)) << n;
    // Cross-checks that PFFFT itself accepts each size the predicate allows.
    PFFFT_Setup *setup = pffft_new_setup(n, PFFFT_REAL);
    EXPECT_NE(setup, nullptr) << n;
    if (setup) pffft_destroy_setup(setup);
  }
  for (int n : {0, -32, 16, 328, 624, 1136, 1792, 2000, 6000, 7984}) {
    // Rejected sizes are non-positive, below 32, not a multiple of 32 (328, 624, 1136, 2000, 6000,
    // 7984), or have a factor 7 in the quarter (1792).
    EXPECT_FALSE(zq::PffftWrapper::isSupportedFftSize(n)) << n;
  }
}

// Allocator that fails its failAt-th allocation (0-based) and tracks the
// blocks still held.
int g_allocations = 0;
// -1 matches no count, so allocations succeed unless a test sets it.
int g_failAt = -1;
int g_live = 0;
void *countingAlloc(size_t bytes) {
  // The counter advances even on the failing call, and plain and aligned allocations share it, so
  // failAt indexes the combined order. Only blocks actually returned count as live.
  if (g_allocations++ == g_failAt) return nullptr;
  ++g_live;
  return std::malloc(bytes);
}
void countingFree(void *p) {
  --g_live;
  std::free(p);
}
void *countingAlignedAlloc(size_t bytes) {
  if (g_allocations++ == g_failAt) return nullptr;
  ++g_live;
  return pffft_aligned_malloc(bytes);
}
void countingAlignedFree(void *p) {
  --g_live;
  pffft_aligned_free(p);
}
const zq::PffftAllocator kCountingAllocator = {countingAlloc, countingFree, countingAlignedAlloc,
                                               countingAlignedFree};

struct AllocationFailureCase {
  int failAt;
  const char *message;
};

void PrintTo(const AllocationFailureCase &c, std::ostream *os) { *os << "allocation " << c.failAt; }

class PffftWrapperAllocationTest : public ::testing::TestWithParam<AllocationFailureCase> {};

TEST_P(PffftWrapperAllocationTest, FailureThrowsAndFreesEverything) {
  const AllocationFailureCase &c = GetParam();
  g_allocations = 0;
  g_failAt = c.failAt;
  g_live = 0;
  try {
    zq::PffftWrapper wrapper(48, 16000, 640, kCountingAllocator);
    FAIL() << "no exception";
  } catch (const zq::Exception &e) {
    EXPECT_EQ(e.code(), zq::ZQ_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(e.what(), c.message);
  }
  // Checked after the catch: zero live blocks means cleanUp freed every block allocated before the
  // failure.
  EXPECT_EQ(g_live, 0);
  // Reset so that later tests using the counting allocator are not made to fail.
  g_failAt = -1;
}

// Allocation order: three index arrays, 48 weight arrays, then the window
// and the two FFT buffers.
INSTANTIATE_TEST_SUITE_P(
    Cases, PffftWrapperAllocationTest,
    ::testing::Values(AllocationFailureCase{0, "Unable to allocate memory for m_startFreq"},
                      AllocationFailureCase{1, "Unable to allocate memory for m_endFreq"},
                      AllocationFailureCase{2, "Unable to allocate memory for m_filtersCoeff"},
                      AllocationFailureCase{3, "Unable to allocate memory for m_filtersCoeff[0]"},
                      AllocationFailureCase{20, "Unable to allocate memory for m_filtersCoeff[17]"},
                      AllocationFailureCase{50, "Unable to allocate memory for m_filtersCoeff[47]"},
                      AllocationFailureCase{51, "Unable to allocate memory for m_fftWindow"},
                      AllocationFailureCase{52, "Unable to allocate memory for m_pffftInBuffer"},
                      AllocationFailureCase{53, "Unable to allocate memory for m_pffftOutBuffer"}));

TEST(PffftWrapperAllocationTest, SuccessfulBuildFreesEverythingOnDestruction) {
  g_allocations = 0;
  g_failAt = -1;
  g_live = 0;
  {
    zq::PffftWrapper wrapper(48, 16000, 640, kCountingAllocator);
    // 3 index arrays, 48 weight arrays and 3 aligned buffers; the PFFFT set-up does not go through
    // the allocator.
    EXPECT_EQ(g_allocations, 54);
  }
  EXPECT_EQ(g_live, 0);
}

}  // namespace
