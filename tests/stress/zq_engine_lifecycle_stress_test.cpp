// Engines created and destroyed in several threads while other threads
// process frames on engines of their own and on one shared engine. Run
// under the thread sanitizer (label "threads"): engines share only the
// process-wide allocator, and one engine's calls are serialised by its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zq_stress_support.h"

namespace zq {
namespace stress {
namespace {

constexpr int kProcessingThreads = 2;
constexpr int kLifecycleThreads = 2;
constexpr int kFramesPerProcessor = 500;  // 20 analyses
constexpr int kLifecyclesPerThread = 15;

class EngineLifecycleStressTest : public ::testing::Test {
 protected:
  void SetUp() override { writeTinyContainer(m_folder.path()); }
  TempFolder m_folder;
};

TEST_F(EngineLifecycleStressTest, CreateAndDestroyWhileOthersProcess) {
  const WorstCaseSignal signal(640);
  std::atomic<int> failures{0};
  std::atomic<int> analyses{0};
  std::atomic<int> lifecycles{0};

  // One engine shared by two threads: its lock serialises their frames.
  EnginePtr shared = initEngine(m_folder.path());
  ASSERT_TRUE(shared);

  std::vector<std::thread> threads;
  for (int t = 0; t < kProcessingThreads; ++t) {
    threads.emplace_back([&, t] {
      EnginePtr own = initEngine(m_folder.path());
      if (!own) {
        ++failures;
        return;
      }
      zqAudioResult result{};
      for (int f = 0; f < kFramesPerProcessor; ++f) {
        if (processFrame(own.get(), signal.frame(f), result) != ZQ_AUDIO_SUCCESS) ++failures;
        if (result.level != 0) ++analyses;
        // Interleaved frames on the shared engine; their order is arbitrary,
        // so only the return codes are checked.
        zqAudioResult shared_result{};
        if (processFrame(shared.get(), signal.frame(f + t), shared_result) != ZQ_AUDIO_SUCCESS) ++failures;
      }
    });
  }
  for (int t = 0; t < kLifecycleThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLifecyclesPerThread; ++i) {
        EnginePtr engine = initEngine(m_folder.path());
        if (!engine) {
          ++failures;
          continue;
        }
        zqAudioParams params{};
        if (zqAudio_GetParams(engine.get(), &params) != ZQ_AUDIO_SUCCESS) ++failures;
        params.thresholds[2] = 0.5f;
        if (zqAudio_SetParams(engine.get(), &params) != ZQ_AUDIO_SUCCESS) ++failures;
        zqAudioResult result{};
        for (int f = 0; f < 25; ++f) {
          if (processFrame(engine.get(), signal.frame(f), result) != ZQ_AUDIO_SUCCESS) ++failures;
        }
        if (result.level == 0) ++failures;  // the 25th frame analyses
        // Thresholds of the shared engine change while others process on it.
        if (zqAudio_SetParams(shared.get(), &params) != ZQ_AUDIO_SUCCESS) ++failures;
        ++lifecycles;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(analyses.load(), kProcessingThreads * kFramesPerProcessor / 25);
  EXPECT_EQ(lifecycles.load(), kLifecycleThreads * kLifecyclesPerThread);
}

// Failed initialisations (no model in the folder) racing with successful
// ones and with processing must not disturb either.
TEST_F(EngineLifecycleStressTest, FailedInitialisationsRaceWithWorkingEngines) {
  TempFolder empty;
  const WorstCaseSignal signal(640);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      if (initEngine(empty.path())) ++failures;
      zqAudioInitParams bad{};
      bad.sampleRate = 44100;
      bad.channels = 1;
      bad.frameLengthMs = 40;
      if (zqAudio_Init(&bad) != nullptr) ++failures;
    }
  });
  threads.emplace_back([&] {
    EnginePtr engine = initEngine(m_folder.path());
    if (!engine) {
      ++failures;
      return;
    }
    zqAudioResult result{};
    for (int f = 0; f < 250; ++f) {
      if (processFrame(engine.get(), signal.frame(f), result) != ZQ_AUDIO_SUCCESS) ++failures;
    }
  });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace stress
}  // namespace zq
