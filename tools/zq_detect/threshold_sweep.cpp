#include "threshold_sweep.h"

#include <algorithm>

#include <zq_audio_analytics.h>

#include "zq_audio_analytics_engine.h"
#include "zq_incident_merger.h"

namespace zq_detect {

namespace {

// The class the engine reports for these probabilities, 0 for none.
int reportedClass(const HeardAnalysis &analysis, const zq_events::Thresholds &thresholds) {
  int32_t class_index = 0;
  float confidence = 0.0f;
  zq::pickClass(analysis.probabilities.data(), static_cast<int64_t>(analysis.probabilities.size()),
                thresholds.data(), &class_index, &confidence);
  return class_index;
}

// Classified incidents per class in one background recording: its analyses
// replayed through the incident merger with the quiet frames between them skipped.
void countFalseIncidents(const HeardRecording &recording, const zq_events::Thresholds &thresholds,
                         const SweepConfig &config, std::array<int, 8> *p_counts) {
  zq_events::MergerConfig merger_config;
  merger_config.sampleRate = config.sampleRate;
  merger_config.frameSamples = config.frameSamples;
  merger_config.mergeGap = config.mergeGap;
  zq_events::IncidentMerger merger(merger_config);
  std::vector<zqEventsIncident> incidents;
  int64_t next = 0;
  bool started = false;
  for (const HeardAnalysis &analysis : recording.analyses) {
    zqAudioResult result{};
    result.processed = 1;
    result.level = 1;
    const int reported = reportedClass(analysis, thresholds);
    if (reported > 0) {
      result.isEvent = 1;
      result.eventType = ZQ_AUDIO_EVENT_CLASSIFIED;
      result.classIndex = reported;
      result.confidence = analysis.probabilities[static_cast<size_t>(reported)];
    }
    if (!started) {
      // The stream starts with the first analysed window, as in the real run.
      next = std::max<int64_t>(0, analysis.frame - 24);
      if (next < analysis.frame) merger.push(next++, zqAudioResult{}, 0.0f, false, &incidents);
      started = true;
    }
    if (analysis.frame > next) merger.skipTo(analysis.frame, &incidents);
    merger.push(analysis.frame, result, 0.0f, analysis.frame >= recording.frames, &incidents);
    next = analysis.frame + 1;
  }
  merger.flush(&incidents);
  for (const zqEventsIncident &incident : incidents) {
    if (incident.kind == ZQ_EVENTS_KIND_CLASSIFIED) ++(*p_counts)[static_cast<size_t>(incident.classIndex)];
  }
}

bool better(const SweepScore &a, float a_threshold, const SweepScore &b, float b_threshold) {
  const double ra = a.meanRecall(), rb = b.meanRecall();
  if (ra != rb) return ra > rb;
  const double fa = a.totalFalsePerHour(), fb = b.totalFalsePerHour();
  if (fa != fb) return fa < fb;
  return a_threshold > b_threshold;
}

}  // namespace

double SweepScore::totalFalsePerHour() const {
  double total = 0;
  for (int c = 1; c <= 7; ++c) total += falsePerHour(c);
  return total;
}

double SweepScore::meanRecall() const {
  double sum = 0;
  int classes = 0;
  for (int c = 1; c <= 7; ++c) {
    if (clips[c] == 0) continue;
    sum += recall(c);
    ++classes;
  }
  return classes > 0 ? sum / classes : 0.0;
}

const std::vector<float> &candidateThresholds() {
  static const std::vector<float> values = [] {
    std::vector<float> v;
    for (int i = 1; i <= 19; ++i) v.push_back(static_cast<float>(i) * 0.05f);
    for (float x : {0.96f, 0.97f, 0.98f, 0.99f, 0.995f, 0.999f, 1.0f}) v.push_back(x);
    return v;
  }();
  return values;
}

SweepScore scoreThresholds(const std::vector<HeardRecording> &recordings, const zq_events::Thresholds &thresholds,
                           const SweepConfig &config) {
  SweepScore score;
  double background_seconds = 0;
  for (const HeardRecording &r : recordings) {
    if (r.classIndex == 0) {
      background_seconds += r.seconds;
      countFalseIncidents(r, thresholds, config, &score.falseIncidents);
      continue;
    }
    ++score.clips[static_cast<size_t>(r.classIndex)];
    for (const HeardAnalysis &analysis : r.analyses) {
      if (reportedClass(analysis, thresholds) == r.classIndex) {
        ++score.detected[static_cast<size_t>(r.classIndex)];
        break;
      }
    }
  }
  score.backgroundHours = background_seconds / 3600.0;
  return score;
}

SweepResult sweepThresholds(const std::vector<HeardRecording> &recordings, const SweepConfig &config) {
  SweepResult result;
  result.thresholds = config.start;
  std::array<bool, 8> calibrated{};
  for (const HeardRecording &r : recordings) {
    if (r.classIndex >= 1 && r.classIndex <= 7) calibrated[static_cast<size_t>(r.classIndex)] = true;
  }
  for (int c = 1; c <= 7; ++c) {
    if (calibrated[static_cast<size_t>(c)]) result.thresholds[static_cast<size_t>(c - 1)] = 1.0f;
  }
  result.score = scoreThresholds(recordings, result.thresholds, config);
  result.budgetMet = result.score.totalFalsePerHour() <= config.maxFalsePerHour + 1e-9;
  if (!result.budgetMet) return result;
  while (true) {
    bool found = false;
    zq_events::Thresholds best_thresholds{};
    SweepScore best_score;
    float best_value = 0.0f;
    for (int c = 1; c <= 7; ++c) {
      if (!calibrated[static_cast<size_t>(c)]) continue;
      const float current = result.thresholds[static_cast<size_t>(c - 1)];
      for (float value : candidateThresholds()) {
        if (value >= current) break;
        zq_events::Thresholds trial = result.thresholds;
        trial[static_cast<size_t>(c - 1)] = value;
        const SweepScore score = scoreThresholds(recordings, trial, config);
        if (score.totalFalsePerHour() > config.maxFalsePerHour + 1e-9) continue;
        if (!found || better(score, value, best_score, best_value)) {
          found = true;
          best_thresholds = trial;
          best_score = score;
          best_value = value;
        }
      }
    }
    if (!found || best_score.meanRecall() <= result.score.meanRecall()) break;
    result.thresholds = best_thresholds;
    result.score = best_score;
  }
  return result;
}

}  // namespace zq_detect
