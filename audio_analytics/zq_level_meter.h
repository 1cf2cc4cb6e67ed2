// Loudness measures behind the noise floor: the RMS of one frame, summed in
// single precision in sample order (the trigger margins are compared with
// this exact value), and the median of a block of frame RMS values.
#ifndef ZQ_AUDIO_LEVEL_METER_H_
#define ZQ_AUDIO_LEVEL_METER_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// The engine's level rules, which its members take: the noise floor is the
// median frame RMS of each block of kNoiseFloorBlockFrames frames counted
// from the first; a frame whose RMS is above the floor by more than
// kTriggerMargin starts a countdown, and in a countdown one above it by more
// than kLoudMargin is a loud sound. Hosts that must know where the engine
// can trigger (libzq_events' trigger tracker) use the same values.
constexpr int32_t kNoiseFloorBlockFrames = 1500;
constexpr float kTriggerMargin = 750.0f;
constexpr float kLoudMargin = 7500.0f;

// RMS of count samples (count >= 1): each square is exact as a 32-bit
// integer, converted to float and added to a float sum in order; then
// sqrt(sum / count) in single precision.
float frameRms(const int16_t *p_samples, int32_t count);

// Median of an even number (>= 2) of values: the mean of the two middle
// values in single precision. Reorders the values (partial selection, no
// full sort); allocates nothing.
float evenCountMedian(float *p_values, size_t count);

}  // namespace zq

#endif  // ZQ_AUDIO_LEVEL_METER_H_
