// The window analysis feeds the network exactly 96 rows of 48 log-mel
// values, block b starting b hops into the 25 frames of the window.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zq_analysis_window.h"
#include "zq_audio_analytics_engine.h"
#include "zq_audio_test_support.h"
#include "zq_pffft_wrapper.h"

namespace {

// Checks the log-mel rows the engine writes into its network input after one full 25-frame window.
// Each row must equal, bit for bit, what a separate PffftWrapper computes from the same samples at
// the hop given by analysisWindow. The parameterised test keeps its own copy of the frames it
// feeds, then compares the input tensor row by row; a second test pins the hop at 16 kHz with 40
// ms frames.
struct RowsCase {
  int32_t rate;
  int32_t ms;
  std::vector<int32_t> inputShape;
};

void PrintTo(const RowsCase &c, std::ostream *os) { *os << c.rate << " Hz, " << c.ms << " ms"; }

class WindowAnalysisTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(WindowAnalysisTest, WritesNinetySixRowsOfLogMelBlocks) {
  const RowsCase &c = GetParam();
  zq::test::TempFolder folder;
  zq::tflite_writer::DenseNetworkSpec spec;
  spec.inputShape = c.inputShape;
  zq::test::writeModelContainer(folder.path(), zq::tflite_writer::writeDenseNetwork(spec),
                                zq::test::denseSpecJson());
  zq::AudioAnalyticsEngine engine;
  const std::string path = folder.path();
  engine.init(zqAudioInitParams{c.rate, 1, c.ms, path.c_str()});
  // n is the number of samples per frame, 640 at 16 kHz and 40 ms, so the kept window holds 25*n
  // samples.
  const int32_t n = engine.frameSize();

  std::vector<int16_t> window;
  zqAudioResult result;
  for (int f = 0; f < 25; ++f) {
    // Frame 0 is far louder than the other 24 and starts the analysis that the 25th frame carries;
    // seed f gives each frame its own noise.
    const std::vector<int16_t> frame =
        zq::test::noiseFrame(static_cast<size_t>(n), f == 0 ? 8000 : 1500, static_cast<uint32_t>(f));
    window.insert(window.end(), frame.begin(), frame.end());
    engine.processFrame(f, frame.data(), &result);
  }
  ASSERT_GE(result.level, 1) << "no analysis on the 25th frame";

  const zq::AnalysisWindow geometry = zq::analysisWindow(c.rate, n);
  zq::PffftWrapper reference(48, c.rate, n);
  const zq::Tensor &input = engine.inputTensors()[0];
  const float *p_rows = static_cast<const float *>(input.data(0, 0, 0, 0));
  std::vector<float> expected(48);
  for (int b = 0; b < 96; ++b) {
    // Block b starts b*hop samples into the kept window; ASSERT_EQ compares floats exactly, so
    // engine and reference must agree bit for bit.
    reference.computeLogMel(window.data() + static_cast<size_t>(b) * geometry.hop, expected.data());
    for (int j = 0; j < 48; ++j) {
      ASSERT_EQ(p_rows[48 * b + j], expected[j]) << "row " << b << " band " << j;
    }
  }
  // Nothing is written beyond the 96th row of a larger input.
  const size_t values = static_cast<size_t>(input.layout().elementCount);
  // Only the {1, 100, 48, 1} case has values here, indices 4608 to 4799; for 4608-value inputs the
  // loop runs zero times.
  for (size_t i = 96 * 48; i < values; ++i) ASSERT_EQ(p_rows[i], 0.0f) << "value " << i;
}

// The last case is a flat input of 96*48 = 4608 values, which must take the same rows.
INSTANTIATE_TEST_SUITE_P(Configurations, WindowAnalysisTest,
                         ::testing::Values(RowsCase{16000, 40, {1, 96, 48, 1}},
                                           RowsCase{16000, 40, {1, 100, 48, 1}},
                                           RowsCase{32000, 125, {1, 96, 48, 1}},
                                           RowsCase{48000, 50, {1, 4608}}));

TEST(WindowAnalysisTest, HopAt16kHzWith40msFrames) {
  const zq::AnalysisWindow geometry = zq::analysisWindow(16000, 640);
  // With 640-sample blocks the 96th block starts at 15295 and ends at 15935, inside the 16000
  // samples of 25 frames, while a 97th would start at 15456 and end at 16096.
  EXPECT_EQ(geometry.hop, 161);
  EXPECT_EQ(95 * geometry.hop, 15295);
  EXPECT_LE(95 * geometry.hop + 640, 16000);
  EXPECT_GT(96 * geometry.hop + 640, 16000);
}

}  // namespace
