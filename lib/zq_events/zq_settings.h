// The settings a person gives every host (the CLI options, the element's
// properties, zq-watch's YAML, Python's arguments), declared once: name,
// default, range, unit and help. Behind zqEvents_Setting*.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_SETTINGS_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_SETTINGS_H_

#include "zq_events.h"

namespace zq_events {

// The table's entry called name ("merge_gap", "threshold"); null for a name
// the table does not hold.
const zqEventsSetting *findSetting(const char *name);

// The merge gap's entry (never null).
const zqEventsSetting &mergeGapSetting();

// The threshold's entry (never null): the limits every class's threshold
// is read within.
const zqEventsSetting &thresholdSetting();

// The table's size and its entry index (null outside 0 to settingCount() - 1).
int32_t settingCount();
const zqEventsSetting *settingAt(int32_t index);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_SETTINGS_H_
