// A minimal host for the memcheck run: one engine over a generated model,
// 10 000 frames with an analysis every 25 frames (400 analyses, each
// classified), the thresholds read and written, then release. Exits 0 when
// every frame was processed as expected, 1 otherwise; memcheck adds its own
// exit code for memory errors and leaks.
#include <cstdio>
#include <exception>

#include "zq_stress_support.h"

namespace {

constexpr int kFrames = 10000;

std::string classOneModel() {
  zq::tflite_writer::DenseNetworkSpec spec;
  spec.units = 8;
  spec.bias = {0.0f, 20.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  return zq::tflite_writer::writeDenseNetwork(spec);
}

int run() {
  zq::stress::TempFolder folder;
  zq::writeContainer(folder.file("zq_audio.bin"),
                     {zq::ContainerEntry{"tflite", classOneModel()},
                      zq::ContainerEntry{"tflite_spec", "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"]}"}});
  zqAudioInitParams init{};
  init.sampleRate = 16000;
  init.channels = 1;
  init.frameLengthMs = 40;
  const std::string path = folder.path();
  init.modelFolder = path.c_str();
  zqAudioEngine *p_engine = zqAudio_Init(&init);
  if (p_engine == nullptr) {
    std::fprintf(stderr, "zqAudio_Init failed\n");
    return 1;
  }
  zqAudioParams params{};
  int failures = 0;
  if (zqAudio_GetParams(p_engine, &params) != ZQ_AUDIO_SUCCESS) ++failures;
  params.thresholds[0] = 0.9f;
  if (zqAudio_SetParams(p_engine, &params) != ZQ_AUDIO_SUCCESS) ++failures;

  const zq::stress::WorstCaseSignal signal(640);
  int analyses = 0, classified = 0;
  for (int i = 0; i < kFrames; ++i) {
    zqAudioResult result{};
    if (zq::stress::processFrame(p_engine, signal.frame(i), result) != ZQ_AUDIO_SUCCESS) ++failures;
    if (result.level != 0) ++analyses;
    if (result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED && result.classIndex == 1) ++classified;
  }
  if (zqAudio_Release(p_engine) != ZQ_AUDIO_SUCCESS) ++failures;
  std::printf("frames %d, analyses %d, classified %d, failed calls %d\n", kFrames, analyses, classified,
              failures);
  return failures == 0 && analyses == kFrames / 25 && classified == analyses ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq_valgrind_host: %s\n", e.what());
    return 1;
  }
}
