// Level units for people: frame RMS in sample units (what the engine
// compares with its margins) to dBFS and back.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_EVENT_LEVELS_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_EVENT_LEVELS_H_

namespace zq_events {

// Full scale of 16-bit samples for dBFS: a square wave at -32768/32767 is 0 dBFS.
constexpr double kFullScale = 32768.0;
// Floor given to digital silence and anything quieter.
constexpr float kSilenceDbfs = -150.0f;

// 20 log10(rms / 32768), never below kSilenceDbfs; 0, negative and NaN give
// kSilenceDbfs.
float rmsToDbfs(float rms);

// The RMS in sample units of a level in dBFS (NaN gives 0).
float dbfsToRms(float dbfs);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_EVENT_LEVELS_H_
