// Reads zq-watch's YAML settings with messages that name the file, line and
// column of what is wrong: the one reader behind every section of the
// configuration (cameras, MQTT, the incident history).
#ifndef ZQ_TOOLS_ZQ_WATCH_CONFIG_READER_H_
#define ZQ_TOOLS_ZQ_WATCH_CONFIG_READER_H_

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "number_text.h"
#include "zq_events.h"
#include "watch_config.h"

namespace zq_watch {

class Reader {
 public:
  explicit Reader(const std::string &path) : m_path(path) {}

  std::string where(const YAML::Node &node) const { return where(node.Mark()); }
  std::string where(const YAML::Mark &mark) const {
    if (mark.is_null()) return m_path;
    return m_path + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
  }

  [[noreturn]] void fail(const YAML::Node &node, const std::string &what) const {
    throw ConfigError(where(node) + ": " + what);
  }

  // Refuses keys of map that are not in known: a misspelt key would
  // otherwise be a silently ignored setting.
  void onlyKeys(const YAML::Node &map, const std::string &context, const std::set<std::string> &known) const {
    if (!map.IsMap()) fail(map, context + ": expected a mapping of settings");
    for (const auto &entry : map) {
      const std::string key = entry.first.Scalar();
      if (known.count(key) == 0) {
        std::string list;
        for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
        fail(entry.first, context + ": unknown setting '" + key + "' (known: " + list + ")");
      }
    }
  }

  std::string text(const YAML::Node &node, const std::string &name) const {
    if (!node.IsScalar()) fail(node, name + ": expected a text value");
    return node.Scalar();
  }

  double number(const YAML::Node &node, const std::string &name, double min, double max) const {
    if (!node.IsScalar()) fail(node, name + ": expected a number");
    double value = 0;
    // Read without the locale (lib/zq_host); the range is told below.
    if (!zq_detect::parseDecimal(node.Scalar(), -std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::max(), &value)
             .empty()) {
      fail(node, name + ": expected a number, got '" + node.Scalar() + "'");
    }
    if (value < min || value > max) {
      std::ostringstream range;
      range << name << ": " << node.Scalar() << " is outside [" << min << ", " << max << "]";
      fail(node, range.str());
    }
    return value;
  }

  int integer(const YAML::Node &node, const std::string &name, int min, int max) const {
    const double value = number(node, name, min, max);
    if (value != std::floor(value)) fail(node, name + ": expected a whole number, got '" + node.Scalar() + "'");
    return static_cast<int>(value);
  }

  bool flag(const YAML::Node &node, const std::string &name) const {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      fail(node, name + ": expected true or false");
    }
    return value;
  }

  RetrySettings retry(const YAML::Node &node, const std::string &name, RetrySettings value) const {
    onlyKeys(node, name, {"initial", "max"});
    if (node["initial"]) value.initial = number(node["initial"], name + ".initial", 0.01, 3600);
    if (node["max"]) value.max = number(node["max"], name + ".max", 0.01, 86400);
    if (value.max < value.initial) fail(node, name + ": max is below initial");
    return value;
  }

  // Thresholds as one number or the text every tool takes (into *p_text),
  // or as a mapping of class label (or index) to value (into *p_entries):
  // each value is checked here, against the threshold setting's limits, and
  // each entry keeps its own place for the check of its label.
  void thresholds(const YAML::Node &node, const std::string &name, std::string *p_text,
                  std::vector<ThresholdEntry> *p_entries) const {
    p_text->clear();
    p_entries->clear();
    if (node.IsScalar()) {
      *p_text = node.Scalar();
      return;
    }
    if (!node.IsMap()) fail(node, name + ": expected a number, a text like 'dog_bark=0.8', or a mapping label: value");
    const zqEventsSetting *p_limits = zqEvents_FindSetting("threshold");
    for (const auto &entry : node) {
      if (!entry.first.IsScalar()) fail(entry.first, name + ": expected label: value");
      const std::string label = entry.first.Scalar();
      // The label goes on as C text: a NUL would cut it to another label.
      if (label.find('\0') != std::string::npos) fail(entry.first, name + ": a label cannot hold a NUL");
      // An empty value has its place after the entry: the entry's is shown.
      if (entry.second.IsNull()) fail(entry.first, name + "." + label + ": expected a number");
      const double value = number(entry.second, name + "." + label, p_limits->minimum, p_limits->maximum);
      p_entries->push_back({label, value, where(entry.first)});
    }
  }

 private:
  std::string m_path;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_CONFIG_READER_H_
