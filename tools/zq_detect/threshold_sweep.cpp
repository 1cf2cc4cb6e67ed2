/*
 * Calibrates per-class thresholds from recorded probabilities. reportedClass replays the engine's
 * class choice, and countFalseIncidents replays background analyses through the incident merger.
 * scoreThresholds combines detections on labelled recordings with false incidents on background.
 * sweepThresholds works one class at a time: it rescores every candidate value of one calibrated
 * class with the others held, keeps the best feasible one, and repeats whole passes until none
 * moves. For switched-off classes it then reports the smallest budget that would keep them on.
 */
#include "threshold_sweep.h"

#include <algorithm>
#include <cmath>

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
    // Each recorded analysis becomes an analysed result at level 1. Only a class passing its
    // threshold becomes a classified event, carrying that class's own probability as confidence.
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
    // The quiet frames between two analyses are skipped in one call rather than pushed one by one.
    if (analysis.frame > next) merger.skipTo(analysis.frame, &incidents);
    // The fourth argument is true for analyses at or beyond recording.frames, that is, on the
    // padding after the input.
    merger.push(analysis.frame, result, 0.0f, analysis.frame >= recording.frames, &incidents);
    next = analysis.frame + 1;
  }
  // Emits any incident still open after the last analysis.
  merger.flush(&incidents);
  for (const zqEventsIncident &incident : incidents) {
    // Only classified incidents count, and classIndex indexes the eight-entry array directly.
    if (incident.kind == ZQ_EVENTS_KIND_CLASSIFIED) ++(*p_counts)[static_cast<size_t>(incident.classIndex)];
  }
}

// The preferred threshold of two that find as many recordings: at or above
// 0.5 the lower, below it the higher; at or above 0.5 beats below.
bool preferredOnTie(float a, float b) {
  // Examples: a = 0.6, b = 0.9 prefers a; a = 0.3, b = 0.4 prefers b; a = 0.5, b = 0.45 prefers a,
  // because it is at or above 0.5.
  const bool a_high = a >= 0.5f, b_high = b >= 0.5f;
  if (a_high != b_high) return a_high;
  return a_high ? a < b : a > b;
}

// Absorbs rounding, so a rate that equals the budget still counts as within it.
constexpr double kBudgetSlack = 1e-9;

}  // namespace

double SweepScore::totalFalsePerHour() const {
  double total = 0;
  // Sums classes 1..7 only; index 0 never counts.
  for (int c = 1; c <= 7; ++c) total += falsePerHour(c);
  return total;
}

double SweepScore::meanRecall() const {
  double sum = 0;
  int classes = 0;
  for (int c = 1; c <= 7; ++c) {
    // Classes without labelled recordings are left out of the mean rather than counted as zero
    // recall.
    if (clips[c] == 0) continue;
    sum += recall(c);
    ++classes;
  }
  return classes > 0 ? sum / classes : 0.0;
}

int SweepScore::totalDetected() const {
  int total = 0;
  for (int c = 1; c <= 7; ++c) total += detected[c];
  return total;
}

const std::vector<float> &candidateThresholds() {
  static const std::vector<float> values = [] {
    std::vector<float> v;
    // Candidates are 0.05 to 0.95 in 19 steps of 0.05, followed by finer steps near 1 that end at
    // 1.0.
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
    // Background recordings add only hours and false incidents, never detections.
    if (r.classIndex == 0) {
      background_seconds += r.seconds;
      countFalseIncidents(r, thresholds, config, &score.falseIncidents);
      continue;
    }
    ++score.clips[static_cast<size_t>(r.classIndex)];
    // A labelled recording counts once, at its first analysis reporting its own class. Reports of
    // any other class on it count neither as detections nor as false incidents.
    for (const HeardAnalysis &analysis : r.analyses) {
      if (reportedClass(analysis, thresholds) == r.classIndex) {
        ++score.detected[static_cast<size_t>(r.classIndex)];
        break;
      }
    }
  }
  // Without background, backgroundHours stays 0 and falsePerHour returns 0 for every class.
  score.backgroundHours = background_seconds / 3600.0;
  return score;
}

SweepResult sweepThresholds(const std::vector<HeardRecording> &recordings, const SweepConfig &config) {
  SweepResult result;
  result.thresholds = config.start;
  // Only classes with at least one labelled recording are calibrated; every other class keeps
  // config.start throughout.
  std::array<bool, 8> calibrated{};
  for (const HeardRecording &r : recordings) {
    if (r.classIndex >= 1 && r.classIndex <= 7) calibrated[static_cast<size_t>(r.classIndex)] = true;
  }
  const double budget = config.maxFalsePerHour + kBudgetSlack;
  result.score = scoreThresholds(recordings, result.thresholds, config);
  // Every threshold a class can take: the candidates and its starting one.
  auto values_for = [&](int c) {
    std::vector<float> values = candidateThresholds();
    // The starting threshold stays selectable even when it is not a candidate. Sort and unique
    // drop it when it duplicates one.
    values.push_back(config.start[static_cast<size_t>(c - 1)]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  };
  // Settles each calibrated class in turn, the others held, until a whole
  // pass changes nothing (a few passes: each change finds more recordings or
  // moves a threshold the same way on a tie).
  for (int pass = 0; pass < 16; ++pass) {
    bool changed = false;
    for (int c = 1; c <= 7; ++c) {
      if (!calibrated[static_cast<size_t>(c)]) continue;
      const size_t k = static_cast<size_t>(c - 1);
      // Holds the score before class c moves, so the other classes' rates are compared with their
      // current values.
      const SweepScore current = result.score;
      bool found = false;
      float best_value = result.thresholds[k];
      SweepScore best_score;
      bool any_heard = false;
      for (float value : values_for(c)) {
        zq_events::Thresholds trial = result.thresholds;
        trial[k] = value;
        const SweepScore score = scoreThresholds(recordings, trial, config);
        // Records whether any value, feasible or not, finds a recording of class c; this separates
        // kSwitchedOff from kNeverHeard.
        any_heard = any_heard || score.detected[static_cast<size_t>(c)] > 0;
        bool feasible = score.falsePerHour(c) <= budget;
        for (int j = 1; j <= 7 && feasible; ++j) {
          if (j == c || !calibrated[static_cast<size_t>(j)]) continue;
          // Another calibrated class may stay above budget only if it already was, and this trial
          // must not raise its rate beyond its current one.
          feasible = score.falsePerHour(j) <= std::max(budget, current.falsePerHour(j) + kBudgetSlack);
        }
        // A value that finds none of class c's recordings is never chosen, even when it is
        // feasible.
        if (!feasible || score.detected[static_cast<size_t>(c)] == 0) continue;
        // Values are ranked by detections over all classes, not only c, because lowering one class
        // can take recordings from a higher index.
        if (!found || score.totalDetected() > best_score.totalDetected() ||
            (score.totalDetected() == best_score.totalDetected() && preferredOnTie(value, best_value))) {
          found = true;
          best_value = value;
          best_score = score;
        }
      }
      ClassReport &report = result.classes[static_cast<size_t>(c)];
      if (!found) {
        // Nothing of this class is found within the budget.
        report.outcome = any_heard ? ClassOutcome::kSwitchedOff : ClassOutcome::kNeverHeard;
        // A switched-off class gets 1.0, the last candidate.
        float value = 1.0f;
        if (!any_heard) {
          // Its recordings tell nothing: the model's threshold, raised only
          // as far as its false incidents need.
          for (float v : values_for(c)) {
            // Scans upward from the starting threshold; if no value keeps the budget, value stays
            // 1.0.
            if (v < config.start[k]) continue;
            zq_events::Thresholds trial = result.thresholds;
            trial[k] = v;
            if (scoreThresholds(recordings, trial, config).falsePerHour(c) <= budget) {
              value = v;
              break;
            }
          }
        }
        best_value = value;
        zq_events::Thresholds trial = result.thresholds;
        trial[k] = value;
        best_score = scoreThresholds(recordings, trial, config);
      } else {
        report.outcome = ClassOutcome::kCalibrated;
      }
      // Only a moved threshold marks the pass as changed; report.outcome is rewritten on every
      // pass either way.
      if (best_value != result.thresholds[k]) {
        changed = true;
        result.thresholds[k] = best_value;
        result.score = best_score;
      }
    }
    if (!changed) break;
  }
  for (int c = 1; c <= 7; ++c) {
    ClassReport &report = result.classes[static_cast<size_t>(c)];
    // overBudget is judged at the final thresholds, so uncalibrated classes that exceed the budget
    // are flagged too.
    report.overBudget = result.score.falsePerHour(c) > budget;
    if (report.outcome != ClassOutcome::kSwitchedOff) continue;
    // The smallest budget that keeps it on, and what it would find there.
    const size_t k = static_cast<size_t>(c - 1);
    // A value of -1 means no candidate has found a recording yet.
    double smallest = -1;
    for (float value : values_for(c)) {
      zq_events::Thresholds trial = result.thresholds;
      trial[k] = value;
      const SweepScore score = scoreThresholds(recordings, trial, config);
      if (score.detected[static_cast<size_t>(c)] == 0) continue;
      if (smallest < 0 || score.falsePerHour(c) < smallest) smallest = score.falsePerHour(c);
    }
    // Rounds up to hundredths; the 1e-6 keeps an exact hundredth. Example: 0.25 stays 0.25, while
    // 0.251 becomes 0.26.
    report.keepBudget = std::ceil(smallest * 100.0 - 1e-6) / 100.0;
    for (float value : values_for(c)) {
      zq_events::Thresholds trial = result.thresholds;
      trial[k] = value;
      const SweepScore score = scoreThresholds(recordings, trial, config);
      const int found = score.detected[static_cast<size_t>(c)];
      // Among values within the keep budget, picks the one finding the most recordings of class c,
      // with ties going to preferredOnTie. keepThreshold starts from the report's default of 1.0.
      if (found == 0 || score.falsePerHour(c) > report.keepBudget + kBudgetSlack) continue;
      if (found > report.keepDetected ||
          (found == report.keepDetected && preferredOnTie(value, report.keepThreshold))) {
        report.keepDetected = found;
        report.keepThreshold = value;
      }
    }
  }
  return result;
}

// Example: a budget of 0.5 per hour needs 6 hours of background.
double backgroundHoursNeeded(double maxFalsePerHour) { return 3.0 / maxFalsePerHour; }

}  // namespace zq_detect
