// What a model container says about itself beyond the network: its class
// labels ("labels"), the configuration it was trained for ("model_info") and
// recommended per-class thresholds ("thresholds"). All three streams are
// optional; the engine ignores them. A stream that is there but breaks its
// rule is an error, never a silent fall-back to the default: every host
// (zq-detect, the GStreamer element, Python) refuses such a model with the
// reason, which names the stream.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_MODEL_STREAMS_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_MODEL_STREAMS_H_

#include <string>

#include "zq_class_labels.h"
#include "zq_thresholds.h"

namespace zq_events {

// The configuration a network was trained for.
struct ModelInfo {
  int sampleRate = 16000;  // Hz
  int frameMs = 40;
};

enum class StreamStatus {
  kRead,    // the stream is there and follows its rule
  kAbsent,  // the container has no such stream
  kError    // the container cannot be read, or the stream breaks its rule
};

// A stream's value with how it was obtained; value holds the default unless
// status is kRead, and problem says why when it is kError.
template <typename T>
struct StreamValue {
  T value;
  StreamStatus status = StreamStatus::kAbsent;
  std::string problem;
};

struct ModelDescription {
  std::string containerPath;
  StreamValue<ClassLabels> labels;
  StreamValue<ModelInfo> info;
  StreamValue<Thresholds> thresholds;
};

// The folder "../share" beside the file (executable or library) that holds
// this code. Throws std::runtime_error when the system cannot tell.
std::string defaultModelFolder();

// <folder>/zq_audio.bin, joined as the engine joins it.
std::string containerPathIn(const std::string &folder);

// Reads the three streams of the container at container_path. Never throws
// for an unreadable or hostile file: every part then reports kError with
// the reason and keeps its default (defaultLabels, 16000 Hz / 40 ms, 0.99).
ModelDescription describeModel(const std::string &container_path);

// The rule every host applies to a description: "" when each optional
// stream was read or is absent (absent ones give their defaults), else the
// problem of the first broken one (labels, model_info, thresholds), which
// names the stream or the container; the host then refuses the model with
// it rather than go on with defaults.
std::string modelProblem(const ModelDescription &model);

// The rules of the streams, on their bytes. Each returns "" and fills *p_out
// when the bytes follow the rule, else the reason (and leaves *p_out).
std::string parseLabelsStream(const std::string &bytes, ClassLabels *p_out);
std::string parseModelInfoStream(const std::string &bytes, ModelInfo *p_out);
std::string parseThresholdsStream(const std::string &bytes, Thresholds *p_out);

// The rule of the optional stream stored under key, applied to its bytes:
// "" when key is not one of "labels", "model_info" and "thresholds" or the
// bytes follow its rule, else the reason (which names the stream). Lets
// zq-container refuse at pack, and flag at verify, what every host would
// refuse at load.
std::string optionalStreamProblem(const std::string &key, const std::string &bytes);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_MODEL_STREAMS_H_
