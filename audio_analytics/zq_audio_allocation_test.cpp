// Frames without an analysis allocate nothing on the heap, also on the
// frames that renew the noise floor; an analysis allocates only its
// probability array beyond what the network run itself allocates inside
// TensorFlow Lite. Counts every operator new of the process through a
// replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zq_audio_analytics.h"
#include "zq_audio_test_support.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
// The replacements below pair malloc with free; GCC cannot see that through
// the inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> g_allocations(0);
}  // namespace

void *operator new(std::size_t size) {
  ++g_allocations;
  if (void *p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
  ++g_allocations;
  if (void *p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  ++g_allocations;
  return std::malloc(size > 0 ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  ++g_allocations;
  return std::malloc(size > 0 ? size : 1);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

// Allocations of one steady-state network run on the backend alone.
long allocationsOfOneForward(const std::string &container) {
  std::unique_ptr<zq::INetBackend> backend(zq::createNetBackendTFlite(zq::DEVICE_CPU, 0));
  backend->load(container, {}, {}, "", "");
  std::vector<zq::Tensor> inputs{zq::Tensor(backend->srcLayout(0))};
  std::vector<zq::Tensor> outputs{zq::Tensor(backend->dstLayout(0))};
  backend->forward(inputs, outputs);
  const long before = g_allocations.load();
  backend->forward(inputs, outputs);
  return g_allocations.load() - before;
}

TEST(AllocationTest, OnlyAnalysesAllocate) {
  zq::test::TempFolder folder;
  zq::test::writeModelContainer(folder.path(), zq::test::featureDependentModel(),
                                zq::test::denseSpecJson());
  const std::string path = folder.path();
  const zqAudioInitParams params = {16000, 1, 40, path.c_str()};
  zqAudioEngine *p_engine = zqAudio_Init(&params);
  ASSERT_NE(p_engine, nullptr);

  const std::vector<int16_t> quiet = zq::test::noiseFrame(640, 100, 1);
  const std::vector<int16_t> loud = zq::test::noiseFrame(640, 9000, 2);
  zqAudioResult result;
  long frame_allocations = 0;
  std::vector<long> analysis_allocations;
  // 3100 frames: two noise-floor estimates and a trigger every 100 frames.
  for (int f = 0; f < 3100; ++f) {
    const int16_t *channels[1] = {(f % 100 == 0) ? loud.data() : quiet.data()};
    const long before = g_allocations.load();
    ASSERT_EQ(zqAudio_Process(p_engine, f, channels, &result), ZQ_AUDIO_SUCCESS);
    const long made = g_allocations.load() - before;
    if (result.level > 0) {
      analysis_allocations.push_back(made);
    } else {
      frame_allocations += made;
    }
  }
  EXPECT_EQ(frame_allocations, 0);
  ASSERT_EQ(analysis_allocations.size(), 31u);
  const long network = allocationsOfOneForward(folder.file("zq_audio.bin"));
  // The first run lets TensorFlow Lite create its lazily built contexts;
  // from then on an analysis adds only the probability array.
  for (size_t i = 1; i < analysis_allocations.size(); ++i) {
    EXPECT_LE(analysis_allocations[i], network + 1) << "analysis " << i;
  }

  zqAudioParams thresholds;
  const long before = g_allocations.load();
  zqAudio_GetParams(p_engine, &thresholds);
  zqAudio_SetParams(p_engine, &thresholds);
  EXPECT_EQ(g_allocations.load() - before, 0);
  zqAudio_Release(p_engine);
}

}  // namespace
