// Per-class threshold calibration from what the network heard: given the
// probabilities of every analysis of labelled recordings and of background
// recordings, finds the thresholds with the highest recall whose false
// classified incidents per hour of background stay within a budget. The
// engine's rule decides each analysis (the lowest class index above its
// threshold wins) and the events library merges false reports into incidents
// as zq-detect prints them.
#ifndef ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_
#define ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
};

struct SweepConfig {
  int sampleRate = 16000;
  int frameSamples = 640;
  double mergeGap = 1.0;          // seconds, as zq-detect merges incidents
  double maxFalsePerHour = 1.0;   // budget of false classified incidents per hour of background
  zq_events::Thresholds start{};  // thresholds of classes without labelled recordings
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
};

// Scores thresholds over the recordings.
SweepScore scoreThresholds(const std::vector<HeardRecording> &recordings, const zq_events::Thresholds &thresholds,
                           const SweepConfig &config);

struct SweepResult {
  zq_events::Thresholds thresholds{};
  SweepScore score;
  bool budgetMet = false;  // false when even the starting thresholds exceed the budget
};

// The thresholds: classes with labelled recordings start disabled (1.0) and
// are lowered greedily, one class at a time to one of the candidate values,
// taking each time the change that raises the mean recall most while the
// total false incidents per hour stay within the budget (ties: fewer false
// incidents, then the higher threshold). Classes without labelled
// recordings keep config.start. Needs background recordings.
SweepResult sweepThresholds(const std::vector<HeardRecording> &recordings, const SweepConfig &config);

// The candidate threshold values, ascending, ending with 1.0 (disabled).
const std::vector<float> &candidateThresholds();

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_THRESHOLD_SWEEP_H_
