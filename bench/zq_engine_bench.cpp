// Engine benchmarks through the exported API, each beside its baseline:
//  - a frame without analysis (zqAudio_Process) against a plain integer
//    sum of squares over the same frame;
//  - one analysis end to end (the frame that carries it), split into the
//    96-block features (PffftWrapper) and the network run (the backend's
//    forward), against the one second of audio it covers;
//  - zqAudio_Init (+ Release) against loading the same model bytes with the
//    bare TensorFlow Lite C API, and the resident memory of 100 engines
//    against 100 bare interpreters;
//  - throughput of 1, 2 and 4 engines on 1 and 2 threads with an analysis
//    every 25 frames, in streams processed in real time per core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tensorflow/lite/c/c_api.h"
#include "zq_audio_analytics.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_graph_check.h"
#include "zq_bench_models.h"
#include "zq_bench_signals.h"
#include "zq_pffft_wrapper.h"

namespace {

using zq::bench::noise;
using Clock = std::chrono::steady_clock;

constexpr int32_t kFrameMs = 40;
constexpr int32_t kQuietAmplitude = 200;   // RMS about 115: never triggers
constexpr int32_t kModerateAmplitude = 1000;  // RMS about 577: below the trigger of 750
constexpr int32_t kLoudAmplitude = 20000;  // RMS about 11500: triggers and is loud

struct EngineDeleter {
  void operator()(zqAudioEngine *p_engine) const { zqAudio_Release(p_engine); }
};
using EnginePtr = std::unique_ptr<zqAudioEngine, EngineDeleter>;

zqAudioEngine *initEngine(int32_t rate, const std::string &folder) {
  zqAudioInitParams params{};
  params.sampleRate = rate;
  params.channels = 1;
  params.frameLengthMs = kFrameMs;
  params.modelFolder = folder.c_str();
  return zqAudio_Init(&params);
}

EnginePtr makeEngine(benchmark::State &state, int32_t rate, const std::string &folder) {
  EnginePtr engine(initEngine(rate, folder));
  if (!engine) state.SkipWithError(("zqAudio_Init failed for " + folder).c_str());
  return engine;
}

void process(zqAudioEngine *p_engine, const std::vector<int16_t> &frame, zqAudioResult &result) {
  const zqAudioFrame channels[1] = {frame.data()};
  zqAudio_Process(p_engine, 0, channels, &result);
}

// Frames of 25-frame cycles: the first loud, the others quiet, so that with
// a quiet noise floor every cycle triggers and its last frame analyses.
struct WorstCaseSignal {
  explicit WorstCaseSignal(size_t frame_size)
      : loud(noise(frame_size, kLoudAmplitude, 11)), quiet(noise(frame_size, kQuietAmplitude, 12)) {}
  const std::vector<int16_t> &frame(int64_t index) const { return index % 25 == 0 ? loud : quiet; }
  std::vector<int16_t> loud;
  std::vector<int16_t> quiet;
};

void addModelContext(benchmark::State &state, const zq::bench::ModelFolder &model) {
  state.SetLabel(model.description.substr(0, model.description.find(':')));
}

// ---- frames without analysis ----

void BM_ProcessQuietFrame(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  EnginePtr engine = makeEngine(state, rate, zq::bench::generatedModel().folder);
  if (!engine) return;
  const std::vector<int16_t> frame = noise(static_cast<size_t>(rate / 1000 * kFrameMs), kQuietAmplitude, 4);
  zqAudioResult result{};
  for (auto _ : state) {
    process(engine.get(), frame, result);
    benchmark::DoNotOptimize(result);
  }
  if (result.isEvent != 0) state.SkipWithError("a quiet frame raised an event");
}
BENCHMARK(BM_ProcessQuietFrame)->Arg(16000)->Arg(48000);

// A frame below the trigger but with a sum of squares beyond 2^24, where the
// level meter cannot take its exact integer shortcut.
void BM_ProcessModerateFrame(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  EnginePtr engine = makeEngine(state, rate, zq::bench::generatedModel().folder);
  if (!engine) return;
  const std::vector<int16_t> frame =
      noise(static_cast<size_t>(rate / 1000 * kFrameMs), kModerateAmplitude, 5);
  zqAudioResult result{};
  for (auto _ : state) {
    process(engine.get(), frame, result);
    benchmark::DoNotOptimize(result);
  }
  if (result.isEvent != 0) state.SkipWithError("a moderate frame raised an event");
}
BENCHMARK(BM_ProcessModerateFrame)->Arg(16000)->Arg(48000);

void BM_FrameBaselineSumOfSquares(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const std::vector<int16_t> frame = noise(static_cast<size_t>(rate / 1000 * kFrameMs), kQuietAmplitude, 4);
  for (auto _ : state) {
    float rms = zq::bench::plainRms(frame.data(), frame.size());
    benchmark::DoNotOptimize(rms);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameBaselineSumOfSquares)->Arg(16000)->Arg(48000);

// ---- one analysis ----

// Times only the frame that carries the analysis; the 24 frames before it
// run with the clocks paused.
void BM_AnalysisFrame(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  EnginePtr engine = makeEngine(state, rate, model.folder);
  if (!engine) return;
  const WorstCaseSignal signal(static_cast<size_t>(rate / 1000 * kFrameMs));
  zqAudioResult result{};
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 24; ++i) process(engine.get(), signal.frame(i), result);
    state.ResumeTiming();
    process(engine.get(), signal.quiet, result);
    if (result.level == 0) {
      state.SkipWithError("the 25th frame did not analyse");
      break;
    }
  }
  addModelContext(state, model);
}
BENCHMARK(BM_AnalysisFrame)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_AnalysisFeatures(benchmark::State &state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const int32_t n = rate / 1000 * kFrameMs;
  zq::PffftWrapper wrapper(kFeatureBands, rate, n);
  const std::vector<int16_t> window = noise(static_cast<size_t>(25 * n), 6000, 7);
  const int32_t hop = zq::bench::analysisHop(rate, n);
  std::vector<float> features(static_cast<size_t>(kFeatureBlocks * kFeatureBands));
  for (auto _ : state) {
    for (int32_t b = 0; b < kFeatureBlocks; ++b) {
      wrapper.computeLogMel(&window[static_cast<size_t>(b * hop)], &features[static_cast<size_t>(b * kFeatureBands)]);
    }
    benchmark::DoNotOptimize(features.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AnalysisFeatures)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_AnalysisNetwork(benchmark::State &state) {
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  std::unique_ptr<zq::INetBackend> backend(zq::createNetBackendTFlite(zq::DEVICE_CPU, 0));
  std::vector<zq::Tensor> inputs, outputs;
  try {
    backend->load(model.folder + "/zq_audio.bin", {}, {}, "", "");
    for (size_t i = 0; i < backend->inputNames().size(); ++i) {
      inputs.emplace_back(backend->srcLayout(i), zq::DeviceContext());
    }
    for (size_t i = 0; i < backend->outputNames().size(); ++i) {
      outputs.emplace_back(backend->dstLayout(i), zq::DeviceContext());
    }
    float *p_features = static_cast<float *>(inputs.at(0).data(0, 0, 0, 0));
    const std::vector<int16_t> values = noise(static_cast<size_t>(kFeatureBlocks * kFeatureBands), 10, 9);
    for (size_t i = 0; i < values.size(); ++i) p_features[i] = static_cast<float>(values[i]);
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    backend->forward(inputs, outputs);
    benchmark::ClobberMemory();
  }
  addModelContext(state, model);
}
BENCHMARK(BM_AnalysisNetwork)->Unit(benchmark::kMicrosecond);

// ---- initialisation and memory ----

// A bare TensorFlow Lite interpreter over a copy of the model bytes, as far
// as the engine's initialisation goes (tensors allocated, one thread).
struct BareInterpreter {
  explicit BareInterpreter(const std::vector<char> &model_bytes) : bytes(model_bytes) {
    model = TfLiteModelCreate(bytes.data(), bytes.size());
    options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(options, 1);
    interpreter = model ? TfLiteInterpreterCreate(model, options) : nullptr;
    ok = interpreter != nullptr && TfLiteInterpreterAllocateTensors(interpreter) == kTfLiteOk;
  }
  ~BareInterpreter() {
    TfLiteInterpreterDelete(interpreter);
    TfLiteInterpreterOptionsDelete(options);
    TfLiteModelDelete(model);
  }
  std::vector<char> bytes;
  TfLiteModel *model = nullptr;
  TfLiteInterpreterOptions *options = nullptr;
  TfLiteInterpreter *interpreter = nullptr;
  bool ok = false;
};

// Init, a bare interpreter and the container load, each measured on a model
// folder, so the small and the large model are timed the same way.
void measureInit(benchmark::State &state, const zq::bench::ModelFolder &model) {
  for (auto _ : state) {
    zqAudioEngine *p_engine = initEngine(16000, model.folder);
    state.PauseTiming();
    if (p_engine == nullptr) {
      state.SkipWithError("zqAudio_Init failed");
      break;
    }
    zqAudio_Release(p_engine);
    state.ResumeTiming();
  }
  addModelContext(state, model);
}

void measureBareTfLite(benchmark::State &state, const zq::bench::ModelFolder &model) {
  const std::vector<char> bytes = zq::bench::readModelBytes(model.folder);
  for (auto _ : state) {
    BareInterpreter bare(bytes);
    if (!bare.ok) {
      state.SkipWithError("TensorFlow Lite refused the model");
      break;
    }
  }
  addModelContext(state, model);
}

void measureLoadContainer(benchmark::State &state, const zq::bench::ModelFolder &model) {
  for (auto _ : state) {
    std::vector<char> bytes = zq::bench::readModelBytes(model.folder);
    benchmark::DoNotOptimize(bytes.data());
  }
  addModelContext(state, model);
}

// zqAudio_Init alone; the Release after it runs with the clocks paused.
void BM_Init(benchmark::State &state) { measureInit(state, zq::bench::analysisModel()); }
BENCHMARK(BM_Init)->Unit(benchmark::kMicrosecond);

void BM_InitBaselineBareTfLite(benchmark::State &state) { measureBareTfLite(state, zq::bench::analysisModel()); }
BENCHMARK(BM_InitBaselineBareTfLite)->Unit(benchmark::kMicrosecond);

// The same pair on a large legitimate classifier: what the model check (and
// the rest of the initialisation) costs over TensorFlow Lite's own set-up
// when a network has many operators and megabytes of weights.
void BM_InitLargeModel(benchmark::State &state) { measureInit(state, zq::bench::largeModel()); }
BENCHMARK(BM_InitLargeModel)->Unit(benchmark::kMillisecond);

void BM_InitLargeModelBaselineBareTfLite(benchmark::State &state) { measureBareTfLite(state, zq::bench::largeModel()); }
BENCHMARK(BM_InitLargeModelBaselineBareTfLite)->Unit(benchmark::kMillisecond);

// The parts of that initialisation: reading and unscrambling the container,
// and the model check alone over the bytes in memory.
void BM_InitLargeModelBaselineLoadContainer(benchmark::State &state) { measureLoadContainer(state, zq::bench::largeModel()); }
BENCHMARK(BM_InitLargeModelBaselineLoadContainer)->Unit(benchmark::kMillisecond);

void BM_InitLargeModelCheckOnly(benchmark::State &state) {
  const zq::bench::ModelFolder &model = zq::bench::largeModel();
  const std::vector<char> bytes = zq::bench::readModelBytes(model.folder);
  for (auto _ : state) {
    const zq::GraphCost cost = zq::checkModelGraph(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(cost.macs);
    state.counters["MACs"] = static_cast<double>(cost.macs);
  }
  addModelContext(state, model);
}
BENCHMARK(BM_InitLargeModelCheckOnly)->Unit(benchmark::kMillisecond);

// Reading the container file into memory: the part of the initialisation
// that no in-memory baseline covers.
void BM_InitBaselineReadFile(benchmark::State &state) {
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  const std::string path = model.folder + "/zq_audio.bin";
  std::vector<char> bytes(1 << 20);
  for (auto _ : state) {
    FILE *p_file = std::fopen(path.c_str(), "rb");
    if (p_file == nullptr) {
      state.SkipWithError("cannot open the container");
      break;
    }
    size_t total = 0, got = 0;
    while ((got = std::fread(bytes.data(), 1, bytes.size(), p_file)) > 0) total += got;
    std::fclose(p_file);
    benchmark::DoNotOptimize(total);
  }
  addModelContext(state, model);
}
BENCHMARK(BM_InitBaselineReadFile)->Unit(benchmark::kMicrosecond);

// Reading and unscrambling the container and copying the model stream out:
// the container half of the initialisation.
void BM_InitBaselineLoadContainer(benchmark::State &state) { measureLoadContainer(state, zq::bench::analysisModel()); }
BENCHMARK(BM_InitBaselineLoadContainer)->Unit(benchmark::kMicrosecond);

// Resident set size in bytes (Linux); -1 elsewhere.
// Free heap memory is handed back to the system first, so that memory
// freed by earlier benchmarks does not hide new allocations.
double residentBytes() {
#if defined(__linux__)
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  long pages_total = 0, pages_resident = 0;
  FILE *p_file = std::fopen("/proc/self/statm", "r");
  if (p_file == nullptr) return -1;
  const int read = std::fscanf(p_file, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(p_file);
  if (read != 2) return -1;
  return static_cast<double>(pages_resident) * 4096.0;
#else
  return -1;
#endif
}

constexpr int kEnginesForMemory = 100;

void BM_ResidentMemory100Engines(benchmark::State &state) {
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  double per_engine = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    std::vector<EnginePtr> engines;
    for (int i = 0; i < kEnginesForMemory; ++i) {
      engines.emplace_back(initEngine(16000, model.folder));
      if (!engines.back()) {
        state.SkipWithError("zqAudio_Init failed");
        return;
      }
    }
    per_engine = (residentBytes() - before) / kEnginesForMemory;
  }
  if (per_engine < 0) state.SkipWithError("no /proc/self/statm");
  state.counters["KiB_per_engine"] = per_engine / 1024.0;
  addModelContext(state, model);
}
BENCHMARK(BM_ResidentMemory100Engines)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResidentMemory100BareInterpreters(benchmark::State &state) {
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  const std::vector<char> bytes = zq::bench::readModelBytes(model.folder);
  double per_interpreter = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    std::vector<std::unique_ptr<BareInterpreter>> interpreters;
    for (int i = 0; i < kEnginesForMemory; ++i) interpreters.emplace_back(new BareInterpreter(bytes));
    per_interpreter = (residentBytes() - before) / kEnginesForMemory;
  }
  if (per_interpreter < 0) state.SkipWithError("no /proc/self/statm");
  state.counters["KiB_per_engine"] = per_interpreter / 1024.0;
  addModelContext(state, model);
}
BENCHMARK(BM_ResidentMemory100BareInterpreters)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- throughput ----

constexpr int64_t kThroughputFrames = 250;  // 10 s of audio and 10 analyses per engine

// range(0) engines spread over range(1) threads, each engine fed the
// worst-case signal; the counter is seconds of audio processed per second
// of wall time and per thread.
void BM_Throughput(benchmark::State &state) {
  const int engine_count = static_cast<int>(state.range(0));
  const int thread_count = static_cast<int>(state.range(1));
  const int32_t rate = 16000;
  const zq::bench::ModelFolder &model = zq::bench::analysisModel();
  std::vector<EnginePtr> engines;
  for (int e = 0; e < engine_count; ++e) {
    engines.push_back(makeEngine(state, rate, model.folder));
    if (!engines.back()) return;
  }
  const WorstCaseSignal signal(static_cast<size_t>(rate / 1000 * kFrameMs));
  int64_t analyses = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<int64_t> counts(static_cast<size_t>(thread_count), 0);
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        zqAudioResult result{};
        for (int64_t f = 0; f < kThroughputFrames; ++f) {
          for (int e = t; e < engine_count; e += thread_count) {
            process(engines[static_cast<size_t>(e)].get(), signal.frame(f), result);
            if (result.level != 0) ++counts[static_cast<size_t>(t)];
          }
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    wall_seconds += seconds;
    for (int64_t c : counts) analyses += c;
  }
  const double audio_seconds = static_cast<double>(engine_count) * kThroughputFrames * kFrameMs / 1000.0;
  state.counters["rt_streams_per_core"] =
      audio_seconds * static_cast<double>(state.iterations()) / wall_seconds / thread_count;
  state.counters["analyses_per_frame"] =
      static_cast<double>(analyses) /
      (static_cast<double>(state.iterations()) * engine_count * kThroughputFrames);
  addModelContext(state, model);
}
BENCHMARK(BM_Throughput)
    ->ArgNames({"engines", "threads"})
    ->Args({1, 1})->Args({2, 1})->Args({4, 1})
    ->Args({2, 2})->Args({4, 2})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("generated_model", zq::bench::generatedModel().description);
  benchmark::AddCustomContext("analysis_model", zq::bench::analysisModel().description);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
