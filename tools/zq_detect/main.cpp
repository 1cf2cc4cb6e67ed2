// zq-detect: a command-line host of the zq_audio_analytics C API. Reads audio
// files or a live PCM stream, runs one engine per input and prints one record
// per event (or per frame), optionally drawing a timeline picture.
#include <zq_audio_analytics.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define ZQ_ISATTY _isatty
#define ZQ_FILENO _fileno
#else
#include <unistd.h>
#define ZQ_ISATTY isatty
#define ZQ_FILENO fileno
#endif

#include "audio_source.h"
#include "engine_support.h"
#include "event_writer.h"
#include "labels.h"
#include "options.h"
#include "timeline_plot.h"

namespace zq_detect {
namespace {

constexpr int kDefaultRate = 16000;
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void note(const Options &o, const std::string &text) {
  if (!o.quiet) std::fprintf(stderr, "zq-detect: %s\n", text.c_str());
}

void error(const std::string &text) { std::fprintf(stderr, "zq-detect: error: %s\n", text.c_str()); }

// Draws a progress bar on a terminal; invisible otherwise.
class ProgressBar {
 public:
  ProgressBar(bool enabled, const std::string &name, int64_t total)
      : m_enabled(enabled && total > 0), m_name(name), m_total(total) {}
  ~ProgressBar() {
    if (m_enabled && m_drawn) std::fprintf(stderr, "\r%*s\r", 78, "");
  }
  void update(int64_t done) {
    if (!m_enabled) return;
    int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / m_total));
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    m_drawn = true;
    const int width = 40;
    int filled = percent * width / 100;
    std::string name = m_name.size() > 24 ? "..." + m_name.substr(m_name.size() - 21) : m_name;
    std::fprintf(stderr, "\r%-24s [%s%s] %3d%%", name.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), percent);
    std::fflush(stderr);
  }

 private:
  bool m_enabled;
  bool m_drawn = false;
  std::string m_name;
  int64_t m_total;
  int m_lastPercent = -1;
};

std::string plotPathFor(const Options &o, const std::string &input) {
  const std::string &base = *o.plotPath;
  if (o.inputs.size() == 1) return base;
  std::string stem = input == "-" ? "stdin" : input.substr(input.find_last_of("/\\") + 1);
  stem = stem.substr(0, stem.find_last_of('.'));
  size_t dot = base.find_last_of('.');
  return base.substr(0, dot) + "-" + stem + base.substr(dot);
}

bool applyThresholds(zqAudioEngine *p_engine, const std::vector<ThresholdSetting> &settings) {
  if (settings.empty()) return true;
  zqAudioParams params;
  if (zqAudio_GetParams(p_engine, &params) != ZQ_AUDIO_SUCCESS) return false;
  for (const ThresholdSetting &s : settings) params.thresholds[s.classIndex - 1] = s.value;
  return zqAudio_SetParams(p_engine, &params) == ZQ_AUDIO_SUCCESS;
}

// Runs one input through a fresh engine. Returns false when it could not be
// processed (after printing why).
bool processInput(const Options &o, const std::string &input, const Labels &labels, EventWriter &writer) {
  const bool from_stdin = input == "-";
  const int rate = o.rate.value_or(kDefaultRate);
  std::unique_ptr<SampleSource> source;
  AudioFileInfo info;
  try {
    // One open per input: a pipe or FIFO cannot be read a second time.
    source = from_stdin ? openRawPcm(stdin) : openAudioFile(input, rate, &info);
  } catch (const std::exception &e) {
    error(input + ": " + e.what());
    return false;
  }
  if (!from_stdin && info.sampleRate != rate) {
    note(o, input + ": resampling " + std::to_string(info.sampleRate) + " Hz to " + std::to_string(rate) + " Hz");
  }

  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = rate;
  init.channels = 1;
  init.frameLengthMs = o.frameMs;
  init.modelFolder = o.modelFolder ? o.modelFolder->c_str() : nullptr;
  zqAudioEngine *p_engine = zqAudio_Init(&init);
  if (p_engine == nullptr) {
    error("the engine could not load the model from " + labels.containerPath() +
          " (missing, unreadable, or a network the engine cannot use; 'zq-container verify' tells which)");
    return false;
  }
  if (!applyThresholds(p_engine, o.thresholds)) {
    error("could not set the thresholds");
    zqAudio_Release(p_engine);
    return false;
  }

  const int frame_size = (rate / 1000) * o.frameMs;
  const double frame_seconds = static_cast<double>(frame_size) / rate;
  std::vector<int16_t> frame(static_cast<size_t>(frame_size));
  const zqAudioFrame channels[1] = {frame.data()};
  LevelTrace levels(frame_size);
  TimelineData timeline;
  timeline.title = input + " (" + std::to_string(rate) + " Hz, " + std::to_string(o.frameMs) + " ms frames)";
  timeline.frameSeconds = frame_seconds;
  const int64_t total = source->totalSamples();
  ProgressBar progress(!o.quiet && !from_stdin && ZQ_ISATTY(ZQ_FILENO(stderr)) && total > 5 * rate, input, total);

  bool ok = true;
  int64_t frame_index = 0;
  try {
    while (true) {
      size_t got = source->read(frame.data(), frame.size());
      if (got == 0) break;
      // A last, partial frame is completed with silence so no audio is dropped.
      std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), int16_t{0});
      zqAudioResult result;
      int32_t code = zqAudio_Process(p_engine, static_cast<int32_t>(frame_index), channels, &result);
      levels.update(frame.data());
      if (o.plotPath) {
        timeline.rms.push_back(levels.rms());
        timeline.noiseFloor.push_back(levels.noiseFloor());
      }
      if (code != ZQ_AUDIO_SUCCESS) {
        error(input + ": frame " + std::to_string(frame_index) + " could not be processed (code " + std::to_string(code) + ")");
        ok = false;
      }
      const bool written = result.isEvent || o.allFrames;
      const bool plotted = o.plotPath && (result.isEvent || result.level > 0);
      if (written || plotted) {
        FrameRecord record;
        record.file = input;
        record.frameIndex = frame_index;
        record.timeSeconds = static_cast<double>(frame_index) * frame_seconds;
        record.event = result.isEvent ? static_cast<EventKind>(result.eventType) : EventKind::kNone;
        record.classIndex = result.classIndex;
        record.label = result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED ? labels.name(result.classIndex) : "";
        record.confidence = result.confidence;
        record.level = result.level;
        record.rms = levels.rms();
        record.noiseFloor = levels.noiseFloor();
        if (written) writer.write(record);
        if (plotted) timeline.events.push_back(record);
      }
      ++frame_index;
      progress.update(frame_index * frame_size);
    }
  } catch (const std::exception &e) {
    error(input + ": " + e.what());
    ok = false;
  }
  zqAudio_Release(p_engine);

  if (o.plotPath) {
    std::string path = plotPathFor(o, input);
    try {
      writeTimelinePlot(timeline, path);
      note(o, "timeline written to " + path);
    } catch (const std::exception &e) {
      error(e.what());
      ok = false;
    }
  }
  return ok;
}

int run(int argc, char **argv) {
  Options o;
  std::string problem;
  if (!parseOptions(argc, argv, &o, &problem)) {
    error(problem);
    std::fprintf(stderr, "try 'zq-detect --help'\n");
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(usageText(), stdout);
    return kExitOk;
  }
  if (o.version) {
    std::printf("zq-detect, zq_audio_analytics %s\n", zqAudio_GetVersionInfo());
    return kExitOk;
  }
  const int checked_rate = o.rate.value_or(kDefaultRate);
  if (!isSupportedConfiguration(checked_rate, o.frameMs)) {
    error(std::to_string(checked_rate) + " Hz with " + std::to_string(o.frameMs) +
          " ms frames is not a configuration the engine analyses. Supported:\n" + supportedConfigurationsText());
    return kExitUsage;
  }

  Labels labels = Labels::forModelFolder(o.modelFolder);
  for (ThresholdSetting &s : o.thresholds) {
    if (s.classIndex != 0) continue;
    s.classIndex = labels.indexOf(s.label);
    if (s.classIndex < 1 || s.classIndex > 7) {
      error("--thresholds: the model has no class labelled '" + s.label + "'" +
            (labels.empty() ? " (it carries no labels; use class indices 1..7)" : ""));
      return kExitUsage;
    }
  }

  std::unique_ptr<EventWriter> writer = makeEventWriter(o.format, stdout, o.allFrames);
  int status = kExitOk;
  for (const std::string &input : o.inputs) {
    if (!processInput(o, input, labels, *writer)) status = kExitFailure;
  }
  return status;
}

}  // namespace
}  // namespace zq_detect

int main(int argc, char **argv) {
  try {
    return zq_detect::run(argc, argv);
  } catch (const std::exception &e) {
    zq_detect::error(e.what());
    return 1;
  }
}
