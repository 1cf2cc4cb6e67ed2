// Loudness measures behind the noise floor: the RMS of one frame, summed in
// single precision in sample order (the trigger margins are compared with
// this exact value), and the median of a block of frame RMS values.
#ifndef ZQ_AUDIO_LEVEL_METER_H_
#define ZQ_AUDIO_LEVEL_METER_H_

#include <cstddef>
#include <cstdint>

namespace zq {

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
