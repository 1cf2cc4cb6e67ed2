// Engines in several threads: independent engines give exactly the results
// of a single-threaded run, and thresholds may be read and written while
// another thread is processing frames on the same engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zq_audio_analytics.h"
#include "zq_audio_test_support.h"

namespace {

constexpr int kFrameSize = 640;
constexpr int kFrames = 400;

// Bursts of noise every 60 frames over quiet noise, so that each burst
// triggers one analysis of a different window.
std::vector<std::vector<int16_t>> makeStream() {
  std::vector<std::vector<int16_t>> frames;
  for (int f = 0; f < kFrames; ++f) {
    const bool burst = f % 60 < 3;
    frames.push_back(
        zq::test::noiseFrame(kFrameSize, burst ? 6000 + 50 * f : 100, static_cast<uint32_t>(f)));
  }
  return frames;
}

zqAudioEngine *makeEngine(const std::string &folder) {
  const zqAudioInitParams params = {16000, 1, 40, folder.c_str()};
  zqAudioEngine *p_engine = zqAudio_Init(&params);
  if (p_engine != nullptr) {
    // Class 1 always passes, so every analysis reports the network's
    // probability for it: a value that depends on every feature.
    zqAudioParams thresholds = {{-1.0f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f}};
    zqAudio_SetParams(p_engine, &thresholds);
  }
  return p_engine;
}

std::vector<zqAudioResult> runStream(const std::string &folder,
                                     const std::vector<std::vector<int16_t>> &frames) {
  std::vector<zqAudioResult> results;
  zqAudioEngine *p_engine = makeEngine(folder);
  if (p_engine == nullptr) return results;
  for (size_t f = 0; f < frames.size(); ++f) {
    const int16_t *channels[1] = {frames[f].data()};
    zqAudioResult result;
    if (zqAudio_Process(p_engine, static_cast<int32_t>(f), channels, &result) != ZQ_AUDIO_SUCCESS)
      break;
    results.push_back(result);
  }
  zqAudio_Release(p_engine);
  return results;
}

TEST(ThreadsTest, EnginesInSeveralThreadsMatchASingleThread) {
  zq::test::TempFolder folder;
  zq::test::writeModelContainer(folder.path(), zq::test::featureDependentModel(),
                                zq::test::denseSpecJson());
  const std::vector<std::vector<int16_t>> frames = makeStream();
  const std::vector<zqAudioResult> reference = runStream(folder.path(), frames);
  ASSERT_EQ(reference.size(), frames.size());
  std::vector<float> confidences;
  for (const zqAudioResult &r : reference) {
    if (r.level > 0) confidences.push_back(r.confidence);
  }
  ASSERT_GE(confidences.size(), 5u);
  // The windows differ, and so do the network's answers.
  EXPECT_NE(*std::min_element(confidences.begin(), confidences.end()),
            *std::max_element(confidences.begin(), confidences.end()));

  constexpr int kThreads = 4;
  std::vector<std::vector<zqAudioResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { results[t] = runStream(folder.path(), frames); });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), reference.size()) << "thread " << t;
    EXPECT_EQ(0, std::memcmp(results[t].data(), reference.data(),
                             reference.size() * sizeof(zqAudioResult)))
        << "thread " << t;
  }
}

TEST(ThreadsTest, ParamsMayBeReadAndWrittenDuringProcessing) {
  zq::test::TempFolder folder;
  zq::test::writeModelContainer(folder.path(), zq::test::featureDependentModel(),
                                zq::test::denseSpecJson());
  zqAudioEngine *p_engine = makeEngine(folder.path());
  ASSERT_NE(p_engine, nullptr);
  const std::vector<std::vector<int16_t>> frames = makeStream();
  const zqAudioParams a = {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}};
  const zqAudioParams b = {{-1.0f, -2.0f, -3.0f, -4.0f, -5.0f, -6.0f, -7.0f}};

  std::atomic<bool> done(false);
  std::atomic<int> failures(0);
  std::thread processor([&] {
    for (size_t f = 0; f < frames.size(); ++f) {
      const int16_t *channels[1] = {frames[f].data()};
      zqAudioResult result;
      if (zqAudio_Process(p_engine, static_cast<int32_t>(f), channels, &result) != ZQ_AUDIO_SUCCESS)
        ++failures;
    }
    done = true;
  });
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      if (zqAudio_SetParams(p_engine, (i % 2) ? &a : &b) != ZQ_AUDIO_SUCCESS) ++failures;
    }
  });
  std::thread reader([&] {
    while (!done) {
      zqAudioParams seen;
      if (zqAudio_GetParams(p_engine, &seen) != ZQ_AUDIO_SUCCESS) ++failures;
      // Never a mixture of the two sets, nor the defaults once written.
      const bool is_a = std::memcmp(&seen, &a, sizeof seen) == 0;
      const bool is_b = std::memcmp(&seen, &b, sizeof seen) == 0;
      const bool is_start = seen.thresholds[0] == -1.0f && seen.thresholds[1] == 0.99f;
      if (!is_a && !is_b && !is_start) ++failures;
    }
  });
  processor.join();
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zqAudio_Release(p_engine), ZQ_AUDIO_SUCCESS);
}

}  // namespace
