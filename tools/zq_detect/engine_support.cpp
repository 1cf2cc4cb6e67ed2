/*
 * Supports zq-detect beside the events API. modelRefusal turns a model description into a single
 * refusal message. The configuration text and the rate list come from asking
 * isSupportedConfiguration about every frame length from 1 to 1000 ms at each listed rate.
 * LevelTrace measures each frame's RMS and sets the noise floor to the median of each full block
 * of 1500 frames. The floor stays 0 until the first block is complete, which is 60 s of 40 ms
 * frames.
 */
#include "engine_support.h"

#include <vector>

#include "zq_level_meter.h"

namespace zq_detect {

namespace {
constexpr int kSupportedRates[] = {8000, 16000, 32000, 48000};
// The engine's calibration block: 60 blocks of 25 frames.
constexpr size_t kCalibrationFrames = 1500;
}  // namespace

std::string modelRefusal(const zq_events::ModelDescription &model) {
  using zq_events::StreamStatus;
  const bool all_failed = model.labels.status == StreamStatus::kError && model.info.status == StreamStatus::kError &&
                          model.thresholds.status == StreamStatus::kError;
  // All three streams failing for the same reason means the container itself could not be read.
  if (all_failed && model.labels.problem == model.info.problem && model.labels.problem == model.thresholds.problem) {
    return "could not load the model: " + model.labels.problem +
           " (--model-folder names the folder that holds zq_audio.bin)";
  }
  const std::string broken = zq_events::modelProblem(model);
  if (broken.empty()) return std::string();
  return "the model " + model.containerPath + " cannot be used: " + broken +
         " ('zq-container verify' shows what is wrong; repack it with valid streams)";
}

std::string supportedConfigurationsText() {
  std::string text;
  for (int rate : kSupportedRates) {
    text += "  " + std::to_string(rate) + " Hz:";
    bool any = false;
    for (int ms = 1; ms <= 1000; ++ms) {
      if (!isSupportedConfiguration(rate, ms)) continue;
      text += (any ? ", " : " ") + std::to_string(ms);
      any = true;
    }
    text += any ? " ms\n" : " none\n";
  }
  return text;
}

std::vector<int> supportedRates() {
  std::vector<int> rates;
  for (int rate : kSupportedRates) {
    for (int ms = 1; ms <= 1000; ++ms) {
      if (!isSupportedConfiguration(rate, ms)) continue;
      rates.push_back(rate);
      // Each rate is listed at most once, in the array's ascending order.
      break;
    }
  }
  return rates;
}

struct LevelTrace::Impl {
  int frameSize = 0;
  float rms = 0.0f;
  float noiseFloor = 0.0f;
  std::vector<float> calibration;
};

LevelTrace::LevelTrace(int frame_size) : m_impl(new Impl) {
  m_impl->frameSize = frame_size;
  m_impl->calibration.reserve(kCalibrationFrames);
}

LevelTrace::~LevelTrace() = default;

void LevelTrace::update(const int16_t *p_samples) {
  m_impl->rms = zq::frameRms(p_samples, m_impl->frameSize);
  m_impl->calibration.push_back(m_impl->rms);
  if (m_impl->calibration.size() == kCalibrationFrames) {
    m_impl->noiseFloor = zq::evenCountMedian(m_impl->calibration.data(), m_impl->calibration.size());
    // The floor then holds until the next full block replaces it.
    m_impl->calibration.clear();
  }
}

float LevelTrace::rms() const { return m_impl->rms; }
float LevelTrace::noiseFloor() const { return m_impl->noiseFloor; }

}  // namespace zq_detect
