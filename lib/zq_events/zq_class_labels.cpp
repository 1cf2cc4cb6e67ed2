#include "zq_class_labels.h"

#include <rapidjson/document.h>

#include <algorithm>

namespace zq_events {

ClassLabels defaultLabels() {
  ClassLabels labels;
  labels[0] = "background";
  for (size_t i = 1; i < kLabelCount; ++i) labels[i] = "class_" + std::to_string(i);
  return labels;
}

bool sameLabel(const std::string &a, const std::string &b) {
  auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lowered(x) == lowered(y); });
}

namespace {

// Why name cannot stand for a class wherever labels are written and read
// back (thresholds "label=value,...", CSV, JSON, a terminal), or "".
std::string nameProblem(const std::string &name) {
  if (name.empty()) return "is empty";
  if (name.size() > kMaxLabelBytes) return "is longer than " + std::to_string(kMaxLabelBytes) + " bytes";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F).
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return "holds a control character";
    if (c == '=' || c == ',') return "holds '=' or ','";
  }
  if (name.front() == ' ' || name.back() == ' ') return "begins or ends with a space";
  if (name.find_first_not_of("0123456789") == std::string::npos) return "is a number, which reads as a class index";
  return std::string();
}

}  // namespace

std::string labelsProblem(const std::string &bytes, std::vector<std::string> *p_names) {
  rapidjson::Document document;
  // Iterative parsing: deeply nested input cannot exhaust the stack. Names
  // must be valid UTF-8, since every host prints them.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(bytes.data(), bytes.size());
  if (document.GetParseError() == rapidjson::kParseErrorStringInvalidEncoding) {
    return "the \"labels\" stream is not valid UTF-8";
  }
  if (document.HasParseError() || !document.IsArray()) {
    return "the \"labels\" stream is not a JSON array";
  }
  std::vector<std::string> names;
  for (const auto &value : document.GetArray()) {
    if (!value.IsString()) return "the \"labels\" stream holds a value that is not a string";
    names.emplace_back(value.GetString(), value.GetStringLength());
  }
  if (p_names != nullptr) *p_names = names;
  if (names.size() != kLabelCount) {
    return "the \"labels\" stream has " + std::to_string(names.size()) +
           " names, not 8 (background and classes 1 to 7)";
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string problem = nameProblem(names[i]);
    // The name itself is quoted only once it is known to print safely.
    if (!problem.empty()) return "the \"labels\" stream's name " + std::to_string(i) + " " + problem;
    for (size_t j = 0; j < i; ++j) {
      if (sameLabel(names[j], names[i])) {
        return "the \"labels\" stream names \"" + names[i] + "\" twice (names " + std::to_string(j) + " and " +
               std::to_string(i) + ", compared without regard to case)";
      }
    }
  }
  return std::string();
}

std::string classListText(const ClassLabels &labels) {
  std::string text;
  for (size_t i = 1; i < kLabelCount; ++i) {
    if (i > 1) text += ", ";
    text += labels[i];
  }
  return text;
}

}  // namespace zq_events
