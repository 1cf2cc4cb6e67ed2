// Per-class threshold calibration from what the network heard: given the
// probabilities of every analysis of labelled recordings and of background
// recordings, finds the thresholds with the highest recall whose false
// classified incidents per hour of background stay within a budget. The
// engine's rule decides each analysis (the lowest class index above its
// threshold wins) and the events library merges false reports into the
// incidents every host reports.
#ifndef ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_
#define ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zq_events.h"
#include "zq_thresholds.h"

namespace zq_detect {

// One analysis: the frame it ran on and the probabilities of the eight outputs.
struct HeardAnalysis {
  int64_t frame = 0;
  std::array<float, 8> probabilities{};
};

// One recording as the engine heard it.
struct HeardRecording {
  std::string path;
  int classIndex = 0;   // 1..7 for a labelled recording, 0 for background
  int64_t frames = 0;   // frames of the recording (padding excluded)
  double seconds = 0;   // its length
  std::vector<HeardAnalysis> analyses;
  int64_t failedAnalyses = 0;  // analyses that failed (the network's scores not finite): not in analyses
};

struct SweepConfig {
  int sampleRate = 16000;
  int frameSamples = 640;
  double mergeGap = ZQ_EVENTS_DEFAULT_MERGE_GAP;  // seconds between intervals merged into one incident
  double maxFalsePerHour = 1.0;   // budget of false classified incidents per hour of background, per class
  zq_events::Thresholds start{};  // the model's thresholds: kept by classes without labelled recordings
};

// What a threshold set achieves.
struct SweepScore {
  std::array<int, 8> clips{};      // labelled recordings per class (index 1..7)
  std::array<int, 8> detected{};   // of which at least one analysis reported their class
  std::array<int, 8> falseIncidents{};  // classified incidents per class on the background
  double backgroundHours = 0;
  double recall(int c) const { return clips[c] > 0 ? static_cast<double>(detected[c]) / clips[c] : 0.0; }
  double falsePerHour(int c) const { return backgroundHours > 0 ? falseIncidents[c] / backgroundHours : 0.0; }
  double totalFalsePerHour() const;
  double meanRecall() const;  // over classes with labelled recordings
  int totalDetected() const;  // labelled recordings found, all classes together
};

// Scores thresholds over the recordings.
SweepScore scoreThresholds(const std::vector<HeardRecording> &recordings, const zq_events::Thresholds &thresholds,
                           const SweepConfig &config);

// How each class came out of the sweep.
enum class ClassOutcome {
  kNoRecordings,  // kept config.start (its false incidents may exceed the budget: see overBudget)
  kCalibrated,    // the threshold with the highest recall within the budget
  kSwitchedOff,   // its recordings are found only beyond the budget: threshold 1 (see keepBudget)
  kNeverHeard     // no threshold finds any of its recordings: kept config.start, or the lowest
                  // threshold above it that keeps the budget
};

struct ClassReport {
  ClassOutcome outcome = ClassOutcome::kNoRecordings;
  bool overBudget = false;  // its false incidents per hour exceed the budget at its threshold
  // kSwitchedOff: the smallest budget that keeps the class on (rounded up to
  // 1/100), and the threshold and recordings found at that budget.
  double keepBudget = 0;
  float keepThreshold = 1.0f;
  int keepDetected = 0;
};

struct SweepResult {
  zq_events::Thresholds thresholds{};
  SweepScore score;
  std::array<ClassReport, 8> classes{};  // index 1..7
};

// The thresholds. Each class's false incidents spend only its own budget.
// Classes without labelled recordings keep config.start. For each class
// with recordings, in turn until nothing changes, the threshold with the
// most labelled recordings found (all classes together: a lower index can
// take a higher one's recordings) whose own false incidents stay within the
// budget, without pushing another calibrated class over it. Ties go to the
// lowest threshold of at least 0.5 (the most margin for recordings not seen
// here); below 0.5, where several classes can pass and the lowest index
// wins, to the highest. A class whose recordings are found only beyond the
// budget is switched off (1.0) and its report says which budget would keep
// it. Needs background recordings.
SweepResult sweepThresholds(const std::vector<HeardRecording> &recordings, const SweepConfig &config);

// The hours of background needed to show that a class stays within a budget
// of false incidents per hour: with none seen in H hours the rate may still
// be up to 3/H per hour (95 % confidence, Poisson), so 3/budget hours. With
// less, the sweep takes the lowest thresholds that happened to stay quiet.
double backgroundHoursNeeded(double maxFalsePerHour);

// The candidate threshold values, ascending, ending with 1.0 (disabled).
const std::vector<float> &candidateThresholds();

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_
