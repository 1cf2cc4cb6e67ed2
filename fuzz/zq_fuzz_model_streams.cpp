// Fuzz target: the rules of a model container's optional streams and the
// threshold settings people type, as libzq_events applies them for every
// host. The first byte picks what the rest is: 0 a "labels" stream, 1 a
// "model_info" stream, 2 a "thresholds" stream, 3 a threshold setting read
// with the default labels, 4 a threshold setting read with the labels of a
// fixed model. A parse that succeeds must give values that follow the rule.
#include <cmath>
#include <cstdlib>
#include <string>

#include "zq_class_labels.h"
#include "zq_fuzz_target.h"
#include "zq_model_streams.h"
#include "zq_thresholds.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkThresholds(const zq_events::Thresholds &values) {
  for (float value : values) require(value >= 0.0f && value <= 1.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char *>(p_data) + 1, size - 1);
  switch (p_data[0] % 5) {
    case 0: {
      zq_events::ClassLabels labels = zq_events::defaultLabels();
      if (zq_events::parseLabelsStream(bytes, &labels).empty()) {
        // Names that pass can be used in a threshold setting and read back.
        zq_events::Thresholds values;
        values.fill(0.5f);
        const std::string text = zq_events::thresholdsText(values, labels);
        zq_events::Thresholds back;
        back.fill(0.0f);
        require(zq_events::parseThresholds(text, labels, &back, nullptr).empty());
        require(back == values);
      }
      break;
    }
    case 1: {
      zq_events::ModelInfo info;
      if (zq_events::parseModelInfoStream(bytes, &info).empty()) require(info.sampleRate > 0 && info.frameMs > 0);
      break;
    }
    case 2: {
      zq_events::Thresholds values{};
      if (zq_events::parseThresholdsStream(bytes, &values).empty()) checkThresholds(values);
      break;
    }
    default: {
      const zq_events::ClassLabels labels =
          p_data[0] % 5 == 3 ? zq_events::defaultLabels()
                             : zq_events::ClassLabels{"background", "alarm", "siren", "glass_breaking", "bang",
                                                      "dog_bark", "scream_shout", "speech"};
      zq_events::Thresholds values;
      values.fill(0.99f);
      std::string note;
      if (zq_events::parseThresholds(bytes, labels, &values, &note).empty()) checkThresholds(values);
      break;
    }
  }
  return 0;
}
