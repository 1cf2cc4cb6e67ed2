#include "silence_cases.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "zq_audio_io.h"

#ifndef ZQ_SILENCE_RECORDINGS_DIR
#define ZQ_SILENCE_RECORDINGS_DIR "/usr/share/sounds/alsa"
#endif

namespace zq_silence {
namespace {

constexpr double kPi = 3.14159265358979323846;

size_t samplesIn(double seconds, int rate) { return static_cast<size_t>(std::llround(seconds * rate)); }

int16_t clamp16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// The generated sounds. Noise takes the raw output of mt19937, which the
// standard fixes, so the samples are the same with every library.
std::vector<int16_t> generated(const SilenceCase &c, int rate) {
  const size_t n = samplesIn(c.soundSeconds, rate);
  std::vector<int16_t> s(n, 0);
  switch (c.sound) {
    case Sound::kNoise: {
      std::mt19937 rng(20261213);
      const uint32_t span = 2 * static_cast<uint32_t>(c.level) + 1;
      for (int16_t &v : s) v = clamp16(static_cast<double>(rng() % span) - c.level);
      break;
    }
    case Sound::kTone:
      for (size_t i = 0; i < n; ++i) s[i] = clamp16(c.level * std::sin(2 * kPi * 440.0 * i / rate));
      break;
    case Sound::kClick: {
      const double shape[] = {0.6, 1.0, -0.9, 0.45, -0.25};
      s.clear();
      for (double v : shape) s.push_back(clamp16(c.level * v));
      break;
    }
    case Sound::kKnock:
      // A knuckle on a wooden door: low body resonances that die away in
      // tens of milliseconds, three times.
      for (double at : {0.0, 0.25, 0.5}) {
        const size_t from = samplesIn(at, rate);
        for (size_t i = from; i < n && i < from + samplesIn(0.2, rate); ++i) {
          const double t = static_cast<double>(i - from) / rate;
          const double body = 0.5 * std::sin(2 * kPi * 110.0 * t) + 0.3 * std::sin(2 * kPi * 180.0 * t) +
                              0.2 * std::sin(2 * kPi * 260.0 * t);
          s[i] = clamp16(c.level * std::exp(-t / 0.03) * body);
        }
      }
      break;
    case Sound::kNone:
    case Sound::kRecording:
      break;
  }
  return s;
}

// A recording read as zq-detect reads a file: mixed to mono, resampled to rate.
bool recorded(const std::string &path, int rate, std::vector<int16_t> *p_out, std::string *p_why) {
  char error[512] = "";
  zqAudioIoReader *reader = zqAudioIo_Open(path.c_str(), rate, nullptr, error, sizeof error);
  if (reader == nullptr) {
    *p_why = path + " cannot be read (" + error + "); Debian's alsa-utils package installs it";
    return false;
  }
  std::vector<int16_t> block(ZQ_AUDIO_IO_BLOCK_SAMPLES);
  bool ok = true;
  while (true) {
    int32_t count = 0;
    if (zqAudioIo_Read(reader, block.data(), static_cast<int32_t>(block.size()), &count, error, sizeof error) !=
        ZQ_AUDIO_IO_OK) {
      *p_why = path + ": " + error;
      ok = false;
      break;
    }
    if (count == 0) break;
    p_out->insert(p_out->end(), block.begin(), block.begin() + count);
  }
  zqAudioIo_Close(reader);
  return ok;
}

}  // namespace

const std::vector<SilenceCase> &silenceCases() {
  // name, sound, leading s, sound s, level, recording, trailing s, speech allowed.
  // Sounds that start on a frame boundary put the silence in the analysed
  // second after them; leading zeros of a length that is no whole number of
  // frames put it in the frame that starts the countdown as well. Cases
  // without trailing zeros end inside a countdown and in the middle of a
  // frame, so the padding at the end of input supplies the silence.
  static const std::vector<SilenceCase> kCases = {
      {"noise_moderate", Sound::kNoise, 0.0, 0.3, 6000, nullptr, 2.0, false},
      {"noise_loud", Sound::kNoise, 0.0, 0.7, 24000, nullptr, 2.0, false},
      {"noise_cut_by_end_of_input", Sound::kNoise, 0.0, 0.33, 12000, nullptr, 0.0, false},
      {"tone_440", Sound::kTone, 0.0, 1.0, 12000, nullptr, 1.5, false},
      {"tone_440_cut_by_end_of_input", Sound::kTone, 0.0, 0.5, 12000, nullptr, 0.0, false},
      {"click", Sound::kClick, 0.5, 0.0, 30000, nullptr, 1.5, false},
      {"door_knock", Sound::kKnock, 0.0, 0.65, 20000, nullptr, 1.5, false},
      {"spoken_word", Sound::kRecording, 0.0, 0.0, 0.0, "Front_Center.wav", 1.0, true},
      {"recorded_noise", Sound::kRecording, 0.0, 0.0, 0.0, "Noise.wav", 1.0, false},
      {"leading_zeros_noise", Sound::kNoise, 1.23, 0.3, 6000, nullptr, 1.0, false},
      {"leading_zeros_tone_440", Sound::kTone, 0.27, 1.0, 12000, nullptr, 1.0, false},
      {"leading_zeros_door_knock", Sound::kKnock, 0.77, 0.65, 20000, nullptr, 1.0, false},
      {"leading_zeros_spoken_word", Sound::kRecording, 1.13, 0.0, 0.0, "Front_Center.wav", 0.5, true},
      {"digital_silence", Sound::kNone, 0.0, 0.0, 0.0, nullptr, 5.0, false},
  };
  return kCases;
}

std::string recordingsFolder() { return ZQ_SILENCE_RECORDINGS_DIR; }

bool caseSamples(const SilenceCase &c, int rate, std::vector<int16_t> *p_samples, std::string *p_why) {
  std::vector<int16_t> sound;
  if (c.sound == Sound::kRecording) {
    if (!recorded(recordingsFolder() + "/" + c.recording, rate, &sound, p_why)) return false;
  } else {
    sound = generated(c, rate);
  }
  p_samples->assign(samplesIn(c.leadingSeconds, rate), 0);
  p_samples->insert(p_samples->end(), sound.begin(), sound.end());
  p_samples->resize(p_samples->size() + samplesIn(c.trailingSeconds, rate), 0);
  return true;
}

std::string unexpectedClasses(const SilenceCase &c, const std::vector<ClassReport> &reports) {
  std::string out;
  for (const ClassReport &r : reports) {
    if (c.speechAllowed && r.label == "speech") continue;
    char line[256];
    std::snprintf(line, sizeof line, "  %s at %.2f s: %s %.5f%s\n", c.name, r.seconds, r.label.c_str(), r.confidence,
                  r.endOfInput ? " (end of input)" : "");
    out += line;
  }
  return out;
}

}  // namespace zq_silence
