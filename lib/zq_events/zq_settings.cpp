/*
 * Holds the table of settings every host exposes, merge gap first and threshold second, and
 * answers lookups by name, by position or directly for each setting. mergeGapSetting and
 * thresholdSetting return fixed indices 0 and 1, so reordering the table must keep those two
 * entries in those places.
 */
#include "zq_settings.h"

#include <cstring>

#include "zq_thresholds.h"

namespace zq_events {
namespace {

const zqEventsSetting kSettings[] = {
    {"merge_gap", ZQ_EVENTS_DEFAULT_MERGE_GAP, 0.0, ZQ_EVENTS_MAX_MERGE_GAP, "s",
     "intervals of one kind and class at most this far apart form one incident"},
    {"threshold", static_cast<double>(kEngineDefaultThreshold), 0.0, 1.0, "",
     "probability a class must exceed to be reported (per class; the model's recommended ones come first)"},
};
// Entry count derived from the array, so adding an entry grows settingCount and the range
// settingAt accepts without further edits.
constexpr int32_t kSettingCount = static_cast<int32_t>(sizeof kSettings / sizeof kSettings[0]);

}  // namespace

// Names are compared exactly with strcmp, case included, so "Threshold" gives null just like an
// unknown or null name.
const zqEventsSetting *findSetting(const char *name) {
  if (name == nullptr) return nullptr;
  for (const zqEventsSetting &s : kSettings) {
    if (std::strcmp(s.name, name) == 0) return &s;
  }
  return nullptr;
}

const zqEventsSetting &mergeGapSetting() { return kSettings[0]; }

const zqEventsSetting &thresholdSetting() { return kSettings[1]; }

int32_t settingCount() { return kSettingCount; }

const zqEventsSetting *settingAt(int32_t index) {
  return index >= 0 && index < kSettingCount ? &kSettings[index] : nullptr;
}

}  // namespace zq_events
