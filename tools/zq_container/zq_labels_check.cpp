/*
 * Parses the labels stream as a JSON array of strings and returns a problem sentence, or an empty
 * string when it holds exactly eight names.
 */
#include "zq_labels_check.h"

#include <rapidjson/document.h>

namespace zq {
namespace cli {

namespace {
constexpr size_t kLabelCount = 8;  // background and classes 1 to 7
}  // namespace

std::string labelsProblem(const std::string &bytes, std::vector<std::string> *p_names) {
  rapidjson::Document document;
  // Iterative parsing keeps deeply nested input from growing the call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), bytes.size());
  if (document.HasParseError() || !document.IsArray()) {
    return "the \"labels\" stream is not a JSON array";
  }
  std::vector<std::string> names;
  for (const auto &value : document.GetArray()) {
    if (!value.IsString()) return "the \"labels\" stream holds a value that is not a string";
    names.emplace_back(value.GetString(), value.GetStringLength());
  }
  // Names are handed out before the count check, so a wrong count still lists them.
  if (p_names != nullptr) *p_names = names;
  if (names.size() != kLabelCount) {
    return "the \"labels\" stream has " + std::to_string(names.size()) +
           " names, not 8 (background and classes 1 to 7)";
  }
  return std::string();
}

}  // namespace cli
}  // namespace zq
