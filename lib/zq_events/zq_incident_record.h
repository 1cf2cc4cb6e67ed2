// The one incident record every host writes: its fields (one table, read by
// the JSON line, the CSV columns and the text line alike) and the JSON line
// zq-detect prints, which zq-watch's payloads and Python reuse; the per-input
// summary record. Behind zqEvents_IncidentJson and zqEvents_SummaryJson.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_RECORD_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_RECORD_H_

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zq_events.h"

namespace zq_events {

// The writer every JSON-lines record is written with.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// text as a JSON string, made valid UTF-8 (the writer escapes control characters).
void jsonString(JsonWriter &json, const std::string &text);

// A number, or null when it is NaN or infinite (JSON has neither).
void jsonNumber(JsonWriter &json, double value);

// The opening of every JSON-lines record: {"record": record, "file": file, ...
void beginRecord(JsonWriter &json, const char *record, const std::string &file);

// How a field's value is written.
enum class FieldType {
  kInteger,    // as is
  kSeconds,    // to the millisecond (3 decimals)
  kHundredths, // dBFS and RMS, to a hundredth (2 decimals)
  kFraction,   // to 1e-6 (6 decimals)
  kText,       // JSON: a string, null when empty; CSV: a quoted field when needed
  kFlag,       // JSON: true/false; CSV: 1/0
};

// How the aligned text line (zq-detect's --format text) shows a field:
// before, then open + the value + close padded to |width| bytes (numbers
// with `decimals` decimals, fewer than the record's: a line to read; right-
// aligned when width > 0), then after. A flag shows only its words. A field
// with a null `before` is not on the line.
struct TextForm {
  const char *before = nullptr;
  int decimals = 0;
  int width = 0;
  const char *open = "";
  const char *close = "";
  const char *after = "";
};

// One field of a record: its name (the JSON key and the CSV column), its
// value and how the text line shows it. Numbers that are not finite are
// written as JSON null / an empty CSV field.
struct FieldValue {
  const char *name;
  FieldType type;
  double number;     // for the numeric types and kFlag (0 or 1)
  std::string text;  // for kText
  TextForm textForm;
};

// The incident's fields in record order: id, start, end, duration, kind,
// class, label, peak_confidence, peak_dbfs, analyses, loud_frames, state,
// end_of_input. Their text forms make the line "START - END s (DURATION s)
// classified CLASS LABEL confidence C  peak DBFS dBFS  N analyses", with
// "(opened)" and "(end of input)" when they apply.
std::vector<FieldValue> incidentFields(const zqEventsIncident &incident);

// Decimals a number of this type is written with (0 for kInteger, kText
// and kFlag).
int recordDecimals(FieldType type);

// value rounded as its type is written (std::round(value * scale) / scale).
double roundedForRecord(FieldType type, double value);

// Writes fields as members of the JSON object json has open.
void jsonFields(JsonWriter &json, const std::vector<FieldValue> &fields);

// The incident as one JSON line (no newline): {"record": "incident", "file":
// file, <fields>, <extra members as strings, in their order>}.
std::string incidentJsonLine(const std::string &file, const zqEventsIncident &incident,
                             const std::vector<std::pair<std::string, std::string>> &extra = {});

// What the summary record of one input holds.
struct SummaryRecord {
  std::string file;
  double durationSeconds = 0;
  int64_t frames = 0;
  int64_t analyses = 0;
  bool endOfInputAnalysis = false;
  int64_t failedFrames = 0;
  int64_t loudIncidents = 0;
  int64_t classifiedIncidents = 0;
  std::map<std::string, int64_t> byLabel;
};

// The summary as one JSON line (no newline).
std::string summaryJsonLine(const SummaryRecord &summary);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_INCIDENT_RECORD_H_
