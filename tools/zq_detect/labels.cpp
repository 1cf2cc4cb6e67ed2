/*
 * Loads the model's class names from the "labels" stream of the container file zq_audio.bin,
 * parsed as a JSON array of strings, and answers name-by-index and index-by-name lookups.
 * forModelFolder fixes the container path first, so containerPath() is set even when loading
 * fails, and any exception while loading or reading leaves the names empty. parse also works on
 * its own and replaces the output vector only on success.
 */
#include "labels.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <boost/dll/runtime_symbol_info.hpp>

#include <exception>

#include <zq_audio_analytics.h>

#include "zq_core/zq_container.h"
#include "zq_core/zq_file_system.h"
#include "zq_core/zq_net_container.h"

namespace zq_detect {

namespace {

// The engine's default folder: "../share" relative to the library's folder.
std::string defaultModelFolder() {
  // symbol_location gives the file that defines the engine's zqAudio_GetVersionInfo, so the
  // default folder follows wherever that library is installed.
  boost::dll::fs::path library = boost::dll::symbol_location(zqAudio_GetVersionInfo);
  return joinPath(parentPath(library.string()), "..", "share", "", "");
}

}  // namespace

bool Labels::parse(const std::string &json, std::vector<std::string> *p_names, std::string *p_error) {
  rapidjson::Document document;
  // The iterative parser uses no recursion, so deeply nested input cannot exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (document.HasParseError()) {
    *p_error = std::string("labels are not valid JSON: ") + rapidjson::GetParseError_En(document.GetParseError());
    return false;
  }
  if (!document.IsArray()) {
    *p_error = "labels must be a JSON array of names";
    return false;
  }
  std::vector<std::string> names;
  for (const auto &value : document.GetArray()) {
    if (!value.IsString()) {
      *p_error = "every label must be a string";
      return false;
    }
    // The explicit length keeps names that hold embedded NUL bytes whole.
    names.emplace_back(value.GetString(), value.GetStringLength());
  }
  *p_names = std::move(names);
  return true;
}

Labels Labels::forModelFolder(const std::optional<std::string> &folder) {
  Labels labels;
  // Set before the try, so the path is reported even when loading throws.
  labels.m_containerPath = joinPath(folder ? *folder : defaultModelFolder(), "zq_audio.bin", "", "", "");
  try {
    zq::Container container;
    zq::loadContainer(labels.m_containerPath, container);
    // No labels stream means no names; classes are then shown by number.
    if (!container.hasStream("labels")) return labels;
    std::vector<char> bytes;
    zq::readStream(container, "labels", bytes);
    std::string error;
    // The result is ignored: parse assigns only on success, so bad JSON leaves m_names empty.
    parse(std::string(bytes.begin(), bytes.end()), &labels.m_names, &error);
  } catch (const std::exception &) {
    // The engine reports an unusable container itself; labels are optional.
  }
  return labels;
}

std::string Labels::name(int class_index) const {
  // Negative or past-the-end indexes give "", e.g. index 9 with 8 names.
  if (class_index < 0 || static_cast<size_t>(class_index) >= m_names.size()) return "";
  return m_names[static_cast<size_t>(class_index)];
}

int Labels::indexOf(const std::string &label) const {
  // Starts at 1 so the background name is never matched and 0 can mean "no class"; with duplicate
  // labels the lowest index wins.
  for (size_t i = 1; i < m_names.size(); ++i) {
    if (m_names[i] == label) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace zq_detect
