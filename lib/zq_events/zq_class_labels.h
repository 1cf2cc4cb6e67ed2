// The names of a model's scores: index 0 is the background, 1 to 7 the
// classes the engine reports. They come from the container's optional
// "labels" stream; without it, default names stand in.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_CLASS_LABELS_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_CLASS_LABELS_H_

#include <array>
#include <string>
#include <vector>

namespace zq_events {

constexpr int kClassCount = 7;
constexpr size_t kLabelCount = 8;
// Bytes a label may take, without its terminating NUL.
constexpr size_t kMaxLabelBytes = 63;

using ClassLabels = std::array<std::string, kLabelCount>;

// "background", "class_1" ... "class_7".
ClassLabels defaultLabels();

// The rule of the "labels" stream: a JSON array of eight distinct names
// (compared without regard to ASCII case), each valid UTF-8 of 1 to
// kMaxLabelBytes bytes, without control characters, '=' or ',', without a
// space at either end and not made of digits alone, so that every name can
// be written in a threshold setting ("label=value,...") and read back.
// Returns "" when bytes follow it, else a sentence naming the stream and
// saying what is wrong. *p_names (may be null) receives the strings read
// when the bytes are a JSON array of strings, also when the names break the
// rule.
std::string labelsProblem(const std::string &bytes, std::vector<std::string> *p_names);

// Whether a and b name the same class: equal without regard to ASCII case
// (other bytes compare exactly). Threshold settings find classes by it and
// the "labels" stream's names must be distinct by it, so every name a model
// gives can be typed in any case and still find its one class.
bool sameLabel(const std::string &a, const std::string &b);

// The labels of classes 1 to 7 as a readable list: "alarm, siren, ...".
std::string classListText(const ClassLabels &labels);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_CLASS_LABELS_H_
