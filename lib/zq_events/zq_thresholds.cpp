/*
 * Reads per-class thresholds from a text, or from label/value entries a host takes from a mapping,
 * and writes them back as label=value text. Both readers resolve a label or an index to a class,
 * check the value against the threshold setting's limits, and work on a copy that is stored only
 * once every item has passed. Each returns the reason as text instead of failing. On success they
 * may add a note when a class they set falls below 0.5. thresholdsText writes the form the text
 * reader reads back.
 */
#include "zq_thresholds.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "zq_settings.h"

namespace zq_events {

namespace {

// ASCII only, whatever the locale: bytes of UTF-8 labels stay as they are.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Both ends are trimmed, so an all-space item becomes empty, and parseThresholds refuses an empty
// item.
std::string trimmed(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Every comma starts a new item, and empty pieces are kept: "0.5," gives ["0.5", ""] and "" gives
// [""], so the caller sees and refuses them.
std::vector<std::string> splitItems(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    items.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// A decimal number as C writes it ("0.5", ".5", "+1", "5e-1"), read the same
// whatever the process's locale: strtod would want "0,5" under de_DE.
bool parseNumber(const std::string &text, double *p_value) {
  const char *p_begin = text.data();
  const char *p_end = text.data() + text.size();
  // A lone leading '+' is skipped; "+-1" and "++1" are refused, while "-1" goes on to from_chars
  // and is later refused by the range check.
  if (p_begin != p_end && *p_begin == '+') {
    ++p_begin;  // from_chars takes no '+', and no sign after it
    if (p_begin != p_end && (*p_begin == '-' || *p_begin == '+')) return false;
  }
  const std::from_chars_result result = std::from_chars(p_begin, p_end, *p_value, std::chars_format::general);
  // The whole text must be consumed, so "0.5x" and the empty string both fail.
  return result.ec == std::errc() && result.ptr == p_end;
}

// A threshold value: a number within the threshold setting's limits ([0,
// 1], a probability; shown is how it was written). Returns "" or the reason.
std::string checkedValue(double value, const std::string &shown, const std::string &what, float *p_value) {
  // NaN compares false with both limits, so without this test it would pass the range check below.
  if (std::isnan(value)) return "the threshold of " + what + " is not a number: '" + shown + "'";
  const zqEventsSetting &setting = thresholdSetting();
  if (value < setting.minimum || value > setting.maximum) {
    char limits[64];
    std::snprintf(limits, sizeof limits, "between %g and %g", setting.minimum, setting.maximum);
    return "the threshold of " + what + " must be " + limits + " (a probability), not " + shown;
  }
  *p_value = static_cast<float>(value);
  return std::string();
}

std::string parseValue(const std::string &text, const std::string &what, float *p_value) {
  const std::string value = trimmed(text);
  double parsed = 0.0;
  // A text that does not parse becomes NaN, which checkedValue reports as not a number along with
  // the trimmed text.
  if (!parseNumber(value, &parsed)) parsed = std::nan("");
  return checkedValue(parsed, value, what, p_value);
}

// value as the shortest text that reads back to it ("0.5", "1e+30", "nan").
std::string shortestText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  // Without a format, to_chars writes the shortest text that reads back to the same double.
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string validLabelsText(const ClassLabels &labels) {
  return "valid labels: " + classListText(labels) + " (or class indices 1 to 7)";
}

// The class index named by key (a label or an index), or 0 with the reason.
int classNamed(const std::string &key, const ClassLabels &labels, std::string *p_error) {
  // Digits only; "+1" or " 1" are looked up as labels instead.
  const bool numeric = !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    // A key of more than two digits cannot name a class, so it maps to 99 rather than going
    // through atoi; "0001" gives "there is no class 0001", and "01" gives class 1.
    const int index = key.size() > 2 ? 99 : std::atoi(key.c_str());
    if (index >= 1 && index <= kClassCount) return index;
    *p_error = index == 0 ? "class 0 is the background, which is never reported and has no threshold; " +
                                validLabelsText(labels)
                          : "there is no class " + key + "; " + validLabelsText(labels);
    return 0;
  }
  // labels[0] is the background, checked before the class labels so that it gets its own reason.
  if (sameLabel(key, labels[0])) {
    *p_error = "'" + key + "' is the background, which is never reported and has no threshold; " +
               validLabelsText(labels);
    return 0;
  }
  for (int i = 1; i <= kClassCount; ++i) {
    if (sameLabel(key, labels[static_cast<size_t>(i)])) return i;
  }
  *p_error = "the model has no class labelled '" + key + "'; " + validLabelsText(labels);
  return 0;
}

std::string twiceText(int index, const ClassLabels &labels) {
  return "class " + std::to_string(index) + " (" + labels[static_cast<size_t>(index)] + ") is given two thresholds";
}

// The note of a successful setting: classes set below 0.5 make the
// tie-break matter.
std::string lowThresholdNote(const Thresholds &values, const std::array<bool, kClassCount> &set,
                             const ClassLabels &labels) {
  bool low = false;
  // Only classes set by this call count; an unnamed class that already held a low value raises no
  // note.
  for (int i = 0; i < kClassCount; ++i) low = low || (set[static_cast<size_t>(i)] && values[static_cast<size_t>(i)] < 0.5f);
  if (!low) return std::string();
  return "with thresholds below 0.5 several classes can pass one analysis; the lowest class index "
         "above its threshold wins (1 " + labels[1] + " before 2 " + labels[2] + " ... before 7 " + labels[7] + ")";
}

}  // namespace

std::string parseThresholds(const std::string &text, const ClassLabels &labels, Thresholds *p_values,
                            std::string *p_note) {
  // Whitespace-only text is refused here, before it is split into a single empty item.
  if (trimmed(text).empty()) return "no thresholds given";
  const std::vector<std::string> items = splitItems(text);
  size_t pairs = 0;
  for (const std::string &item : items) {
    if (item.empty()) return "an empty item in the thresholds '" + text + "'";
    // Counts the items that contain '=', so the mode can be chosen and a mix of forms detected.
    pairs += item.find('=') != std::string::npos;
  }
  // Changes go to a copy, so *p_values stays as it was when any item is refused.
  Thresholds values = *p_values;
  std::array<bool, kClassCount> set{};
  if (pairs == 0) {
    if (items.size() != 1 && items.size() != static_cast<size_t>(kClassCount)) {
      return "thresholds need one value for all seven classes, seven values (classes 1 to 7) or "
             "label=value pairs, not " + std::to_string(items.size()) + " values";
    }
    for (int i = 0; i < kClassCount; ++i) {
      // A single value is applied to all seven classes: "0.8" sets every entry to 0.8f.
      const size_t source = items.size() == 1 ? 0 : static_cast<size_t>(i);
      const std::string what = "class " + std::to_string(i + 1) + " (" + labels[static_cast<size_t>(i + 1)] + ")";
      std::string problem = parseValue(items[source], what, &values[static_cast<size_t>(i)]);
      if (!problem.empty()) return problem;
      set[static_cast<size_t>(i)] = true;
    }
  } else {
    if (pairs != items.size()) {
      return "thresholds mix plain values and label=value pairs: '" + text + "'";
    }
    for (const std::string &item : items) {
      const size_t eq = item.find('=');
      // Every item holds an '=' here, since pairs equals the item count; everything after the
      // first '=' is the value, so "a=1=2" fails to parse.
      const std::string key = trimmed(item.substr(0, eq));
      std::string problem;
      const int index = classNamed(key, labels, &problem);
      if (index == 0) return problem;
      const size_t slot = static_cast<size_t>(index - 1);
      // A second naming is refused even when it uses the other form, as in "1=0.5,speech=0.6" when
      // class 1 is labelled speech.
      if (set[slot]) return twiceText(index, labels);
      problem = parseValue(item.substr(eq + 1), "'" + key + "'", &values[slot]);
      if (!problem.empty()) return problem;
      set[slot] = true;
    }
  }
  *p_values = values;
  if (p_note != nullptr) *p_note = lowThresholdNote(values, set, labels);
  return std::string();
}

std::string applyThresholdEntries(const std::vector<ThresholdEntry> &entries, const ClassLabels &labels,
                                  Thresholds *p_values, std::string *p_note, size_t *p_refused) {
  Thresholds values = *p_values;
  std::array<bool, kClassCount> set{};
  for (size_t k = 0; k < entries.size(); ++k) {
    const ThresholdEntry &entry = entries[k];
    std::string problem;
    // The label is taken whole, so commas, '=' and spaces inside it are part of the name being
    // matched.
    const int index = classNamed(entry.label, labels, &problem);
    if (index != 0) {
      const size_t slot = static_cast<size_t>(index - 1);
      // A duplicate is refused before its value is checked. The value is shown with shortestText
      // because entries carry no original text.
      problem = set[slot] ? twiceText(index, labels)
                          : checkedValue(entry.value, shortestText(entry.value), "'" + entry.label + "'", &values[slot]);
      set[slot] = true;
    }
    if (!problem.empty()) {
      // k is the index of the refused entry within entries; *p_refused is left alone on success.
      if (p_refused != nullptr) *p_refused = k;
      return problem;
    }
  }
  *p_values = values;
  if (p_note != nullptr) *p_note = lowThresholdNote(values, set, labels);
  return std::string();
}

std::string thresholdsText(const Thresholds &values, const ClassLabels &labels) {
  std::string text;
  for (int i = 0; i < kClassCount; ++i) {
    // As printf's %.4g, but with a '.' whatever the locale.
    char value[32];
    // Four significant digits in general format: 0.99f, widened to double as 0.99000000953..., is
    // written as "0.99".
    const std::to_chars_result written = std::to_chars(
        value, value + sizeof value, static_cast<double>(values[static_cast<size_t>(i)]), std::chars_format::general, 4);
    if (i > 0) text += ",";
    text += labels[static_cast<size_t>(i + 1)] + "=" + std::string(value, written.ptr);
  }
  return text;
}

}  // namespace zq_events
