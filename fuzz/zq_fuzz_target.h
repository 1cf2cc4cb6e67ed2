// The libFuzzer entry point that every fuzz target defines. The replay
// driver calls the same function for each file of a corpus, so a target is
// exercised by ctest with any compiler.
#ifndef ZQ_FUZZ_ZQ_FUZZ_TARGET_H_
#define ZQ_FUZZ_ZQ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>

// Runs one input; returns 0. Expected failures (zq::Exception) are caught
// inside; anything else (a crash, a sanitizer report, another exception)
// is a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size);

#endif  // ZQ_FUZZ_ZQ_FUZZ_TARGET_H_
