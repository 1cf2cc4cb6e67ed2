/*
 * Builds the eight default names (background plus classes 1 to 7), checks a "labels" stream
 * against that shape, and joins the class names for display. labelsProblem returns an empty string
 * when the bytes are acceptable, otherwise a message for the first problem found.
 */
#include "zq_class_labels.h"

#include <rapidjson/document.h>

namespace zq_events {

ClassLabels defaultLabels() {
  ClassLabels labels;
  labels[0] = "background";
  // Index 3, for example, becomes "class_3".
  for (size_t i = 1; i < kLabelCount; ++i) labels[i] = "class_" + std::to_string(i);
  return labels;
}

std::string labelsProblem(const std::string &bytes, std::vector<std::string> *p_names) {
  rapidjson::Document document;
  // Iterative parsing: deeply nested input cannot exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), bytes.size());
  if (document.HasParseError() || !document.IsArray()) {
    return "the \"labels\" stream is not a JSON array";
  }
  std::vector<std::string> names;
  for (const auto &value : document.GetArray()) {
    if (!value.IsString()) return "the \"labels\" stream holds a value that is not a string";
    names.emplace_back(value.GetString(), value.GetStringLength());
  }
  // Names are handed out before the count and length checks, so a caller gets them even when the
  // stream is later rejected.
  if (p_names != nullptr) *p_names = names;
  if (names.size() != kLabelCount) {
    return "the \"labels\" stream has " + std::to_string(names.size()) +
           " names, not 8 (background and classes 1 to 7)";
  }
  for (const std::string &name : names) {
    if (name.size() > kMaxLabelBytes || name.find('\0') != std::string::npos) {
      return "the \"labels\" stream holds a name longer than " + std::to_string(kMaxLabelBytes) +
             " bytes or with a NUL character";
    }
  }
  return std::string();
}

// Index 0 (background) is skipped; the defaults give "class_1, class_2, ..., class_7" with no
// trailing separator.
std::string classListText(const ClassLabels &labels) {
  std::string text;
  for (size_t i = 1; i < kLabelCount; ++i) {
    if (i > 1) text += ", ";
    text += labels[i];
  }
  return text;
}

}  // namespace zq_events
