/*
 * Converts between frame RMS in sample units and dBFS in double precision, with quiet levels
 * clamped to the silence floor.
 */
#include "zq_event_levels.h"

#include <algorithm>
#include <cmath>

namespace zq_events {

float rmsToDbfs(float rms) {
  if (!(rms > 0.0f)) return kSilenceDbfs;
  // E.g. rms 3276.8 gives 20 * log10(0.1) = -20 dBFS.
  const double db = 20.0 * std::log10(static_cast<double>(rms) / kFullScale);
  return static_cast<float>(std::max(db, static_cast<double>(kSilenceDbfs)));
}

float dbfsToRms(float dbfs) {
  if (std::isnan(dbfs)) return 0.0f;
  return static_cast<float>(kFullScale * std::pow(10.0, static_cast<double>(dbfs) / 20.0));
}

}  // namespace zq_events
