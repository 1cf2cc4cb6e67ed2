// zq-features: computes the engine's 96 x 48 log-mel network inputs for a
// batch of audio clips, so that training data goes through the same front
// end as the engine.
//
// Input file: a sequence of clip records, each
//   uint32 sample_count, float32 initial_noise_floor, int16 samples[sample_count]
// Output file: a sequence of window records, each
//   uint32 clip_index, uint32 start_sample, float32 values[96 * 48]
// All values little-endian, as written by the host (x86-64, ARM64).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "zq_window_features.h"

namespace {

const char kUsage[] =
    "usage: zq-features [--rate HZ] [--frame-ms MS] [--mode trigger|fixed] IN OUT\n"
    "  trigger: every window the engine's loudness trigger would analyse in each clip\n"
    "  fixed:   one window at the start of each clip (clips at least one window long)\n"
    "  defaults: --rate 16000 --frame-ms 40 --mode trigger\n";

// Lets File close its stream on every early return from run.
struct FileCloser {
  void operator()(FILE *p_file) const { std::fclose(p_file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Accepts only a whole decimal number from 1 to 1000000: "16k", "", "0" and "-5" fail and leave
// *p_value unchanged.
bool parseInt(const char *p_text, int *p_value) {
  char *p_end = nullptr;
  const long value = std::strtol(p_text, &p_end, 10);
  if (p_end == p_text || *p_end != '\0' || value <= 0 || value > 1000000) return false;
  *p_value = static_cast<int>(value);
  return true;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "zq-features: %s\n", message.c_str());
  return 1;
}

// One output record is an 8-byte header (clip index, then start sample cut to 32 bits) followed by
// the window's floats; any short write gives false.
bool writeWindow(FILE *p_out, uint32_t clip, const zq::FeatureWindow &window) {
  const uint32_t header[2] = {clip, static_cast<uint32_t>(window.startSample)};
  return std::fwrite(header, sizeof(header), 1, p_out) == 1 &&
         std::fwrite(window.values.data(), sizeof(float), window.values.size(), p_out) ==
             window.values.size();
}

int run(int argc, char **argv) {
  int rate = 16000;
  int frame_ms = 40;
  std::string mode = "trigger";
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // When an option is the last argument, it skips its own branch and reaches the '-' branch, so
    // usage is printed with status 2.
    const bool has_value = i + 1 < argc;
    if (arg == "--rate" && has_value) {
      if (!parseInt(argv[++i], &rate)) return fail("--rate: not a sample rate");
    } else if (arg == "--frame-ms" && has_value) {
      if (!parseInt(argv[++i], &frame_ms)) return fail("--frame-ms: not a frame length");
    } else if (arg == "--mode" && has_value) {
      mode = argv[++i];
      if (mode != "trigger" && mode != "fixed") return fail("--mode: trigger or fixed");
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  // Anything other than exactly an input and an output path is a usage error.
  if (paths.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  zq::WindowFeatureExtractor extractor(rate, frame_ms);
  File in(std::fopen(paths[0].c_str(), "rb"));
  if (!in) return fail("cannot open " + paths[0]);
  File out(std::fopen(paths[1].c_str(), "wb"));
  if (!out) return fail("cannot create " + paths[1]);

  std::vector<int16_t> samples;
  // clip is the record's index in the input, written into each output record and used in error
  // messages.
  for (uint32_t clip = 0;; ++clip) {
    uint32_t count = 0;
    float floor = 0.0f;
    const size_t header_bytes = std::fread(&count, 1, sizeof(count), in.get());
    if (header_bytes != sizeof(count)) {
      // A clean end of file falls between records; anything else is damage.
      if (header_bytes == 0 && std::feof(in.get())) break;
      return fail("clip " + std::to_string(clip) + ": truncated record header");
    }
    // The 2^30 cap bounds the resize below to 2 GiB of samples, so a damaged count cannot request
    // more.
    if (std::fread(&floor, sizeof(floor), 1, in.get()) != 1 || count > (1u << 30)) {
      return fail("clip " + std::to_string(clip) + ": truncated or oversized record");
    }
    // The buffer keeps its capacity from clip to clip, growing only for a longer clip.
    samples.resize(count);
    if (count != 0 && std::fread(samples.data(), sizeof(int16_t), count, in.get()) != count) {
      return fail("clip " + std::to_string(clip) + ": truncated samples");
    }
    // Fixed mode ignores the record's noise floor and uses only the first windowLength samples.
    if (mode == "fixed") {
      if (count < static_cast<uint32_t>(extractor.windowLength())) {
        return fail("clip " + std::to_string(clip) + ": shorter than one window");
      }
      zq::FeatureWindow window;
      window.values.resize(zq::WindowFeatureExtractor::valuesPerWindow());
      extractor.computeWindow(samples.data(), window.values.data());
      if (!writeWindow(out.get(), clip, window)) return fail("write error in " + paths[1]);
      continue;
    }
    // The record's noise floor seeds the trigger, so a clip may yield no windows or many.
    for (const zq::FeatureWindow &window :
         extractor.triggeredWindows(samples.data(), count, floor)) {
      if (!writeWindow(out.get(), clip, window)) return fail("write error in " + paths[1]);
    }
  }
  // fclose flushes buffered output, so a failed write may only show here; release stops the
  // deleter from closing the stream a second time.
  if (std::fclose(out.release()) != 0) return fail("write error in " + paths[1]);
  return 0;
}

}  // namespace

// Exceptions from the extractor or from allocation become exit status 1 with their message.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}
