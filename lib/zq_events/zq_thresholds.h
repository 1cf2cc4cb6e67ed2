// Per-class probability thresholds as people write them on a command line or
// in a property, and back to that form.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_THRESHOLDS_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_THRESHOLDS_H_

#include <array>
#include <string>
#include <vector>

#include "zq_class_labels.h"

namespace zq_events {

// Entry i is the threshold of class index i + 1.
using Thresholds = std::array<float, kClassCount>;

// The engine's default threshold of every class.
constexpr float kEngineDefaultThreshold = 0.99f;

// Parses text: one value for all seven classes, seven comma-separated
// values, or comma-separated label=value / index=value pairs; spaces around
// items are allowed and labels match without regard to case. *p_values is
// updated in place (pairs leave unnamed classes alone) only on success.
// Returns "" on success, else the reason (values outside [0, 1], background,
// unknown labels with the list of valid ones, a class named twice, ...).
// On success *p_note (may be null) is a sentence about the tie-break when a
// value below 0.5 was set, else "".
std::string parseThresholds(const std::string &text, const ClassLabels &labels, Thresholds *p_values,
                            std::string *p_note);

// One class's threshold as a host reads it from a mapping of label to value.
struct ThresholdEntry {
  std::string label;  // a class's whole label (without regard to case) or its index "1" to "7"
  double value = 0.0;
};

// Applies entries over *p_values in their order, as parseThresholds applies
// label=value pairs, but each label taken whole: ',', '=' and spaces are
// part of it. Returns "" on success (*p_note as parseThresholds), else the
// reason for the first entry refused (unknown label or index, the
// background, a class named twice, a value outside [0, 1] or NaN), whose
// position goes to *p_refused (may be null); *p_values is then unchanged.
std::string applyThresholdEntries(const std::vector<ThresholdEntry> &entries, const ClassLabels &labels,
                                  Thresholds *p_values, std::string *p_note, size_t *p_refused);

// "label=value,..." for classes 1 to 7, which parseThresholds reads back
// into the same values (to four decimals).
std::string thresholdsText(const Thresholds &values, const ClassLabels &labels);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_THRESHOLDS_H_
