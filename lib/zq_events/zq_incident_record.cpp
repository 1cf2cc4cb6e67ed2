/*
 * Writes incidents and per-input summaries as single JSON-line records with a rapidjson writer.
 * incidentFields builds the field table that the incident line is written from. jsonField writes
 * each value by its type: integers as int64, text as a UTF-8-cleaned string or null when empty,
 * flags as booleans, and other numbers rounded to their record decimals, with null for NaN or
 * infinity. beginRecord opens each record here: it sets the decimal limit and writes the leading
 * record and file members, which the callers then extend before closing the object.
 */
#include "zq_incident_record.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>

#include "zq_text.h"

namespace zq_events {
namespace {

using Json = JsonWriter;

void jsonField(Json &json, const FieldValue &field) {
  json.Key(field.name);
  switch (field.type) {
    case FieldType::kInteger:
      // Integers travel as doubles in FieldValue; the cast drops any fraction.
      json.Int64(static_cast<int64_t>(field.number));
      break;
    case FieldType::kText:
      // An empty text becomes null, as a loud incident's empty label does in the tests.
      if (field.text.empty()) {
        json.Null();
      } else {
        jsonString(json, field.text);
      }
      break;
    case FieldType::kFlag:
      json.Bool(field.number != 0);
      break;
    default:
      // Seconds, hundredths and fractions are rounded first; jsonNumber then turns a non-finite
      // result into null.
      jsonNumber(json, roundedForRecord(field.type, field.number));
  }
}

}  // namespace

void jsonString(JsonWriter &json, const std::string &text) {
  // The test shows an invalid 0xFF byte coming out as U+FFFD. The explicit length passed to the
  // writer keeps the string from being cut at an embedded zero byte.
  const std::string valid = validUtf8(text);
  json.String(valid.c_str(), static_cast<rapidjson::SizeType>(valid.size()));
}

// The writer refuses NaN and infinity (after having written the separator).
void jsonNumber(JsonWriter &json, double value) {
  // The check comes before writing anything, since the writer would already have written the
  // separator before refusing the value.
  if (std::isfinite(value)) {
    json.Double(value);
  } else {
    json.Null();
  }
}

void beginRecord(JsonWriter &json, const char *record, const std::string &file) {
  // Caps every double at six decimals, the same as kFraction; seconds and hundredths are already
  // rounded to fewer.
  json.SetMaxDecimalPlaces(6);
  json.StartObject();
  json.Key("record");
  json.String(record);
  json.Key("file");
  jsonString(json, file);
}

int recordDecimals(FieldType type) {
  switch (type) {
    case FieldType::kSeconds:
      return 3;
    case FieldType::kHundredths:
      return 2;
    case FieldType::kFraction:
      return 6;
    default:
      return 0;
  }
}

double roundedForRecord(FieldType type, double value) {
  // Indexed by recordDecimals, which returns 0, 2, 3 or 6; e.g. kSeconds rounds 1.2000000001 *
  // 1000 to 1200, giving 1.2.
  static const double kScales[] = {1.0, 10.0, 100.0, 1000.0, 1e4, 1e5, 1e6};
  const double scale = kScales[recordDecimals(type)];
  return std::round(value * scale) / scale;
}

void jsonFields(JsonWriter &json, const std::vector<FieldValue> &fields) {
  for (const FieldValue &field : fields) jsonField(json, field);
}

// The label is measured with strnlen, bounded by the array, so a label that fills the whole array
// without a terminator still stops at its end.
std::vector<FieldValue> incidentFields(const zqEventsIncident &i) {
  const bool classified = i.kind == ZQ_EVENTS_KIND_CLASSIFIED;
  const bool opened = i.state == ZQ_EVENTS_STATE_OPENED;
  const bool end_of_input = (i.flags & ZQ_EVENTS_FLAG_END_OF_INPUT) != 0;
  // A single space marks fields shown on the text line only for classified incidents; nullptr
  // leaves them off the line.
  const char *const classified_only = classified ? " " : nullptr;
  // The kind, and a classified incident's class, label and confidence, take
  // at least 44 bytes of the text line, so the levels stand in one column.
  return {
      {"id", FieldType::kInteger, static_cast<double>(i.id), {}, {}},
      {"start", FieldType::kSeconds, i.start, {}, {" ", 3, 8}},
      {"end", FieldType::kSeconds, i.end, {}, {" - ", 3, 8, "", "", " s"}},
      {"duration", FieldType::kSeconds, i.duration, {}, {" ", 2, 10, "(", " s)"}},
      {"kind", FieldType::kText, 0, classified ? "classified" : "loud", {"  ", 0, classified ? 0 : -44}},
      {"class", FieldType::kInteger, static_cast<double>(i.classIndex), {}, {classified_only}},
      {"label", FieldType::kText, 0, std::string(i.label, strnlen(i.label, sizeof i.label)), {classified_only, 0, -14}},
      {"peak_confidence", FieldType::kFraction, i.peakConfidence, {}, {classified ? " confidence " : nullptr, 4}},
      {"peak_dbfs", FieldType::kHundredths, i.peakDbfs, {}, {"  peak ", 1, 6, "", "", " dBFS"}},
      {"analyses", FieldType::kInteger, static_cast<double>(i.analyses), {},
       {"  ", 0, 0, "", "", i.analyses == 1 ? " analysis" : " analyses"}},
      {"loud_frames", FieldType::kInteger, static_cast<double>(i.loudFrames), {}, {}},
      {"state", FieldType::kText, 0, opened ? "opened" : "ended", {opened ? "  (" : nullptr, 0, 0, "", ")"}},
      {"end_of_input", FieldType::kFlag, end_of_input ? 1.0 : 0.0, {}, {end_of_input ? "  (end of input)" : nullptr}},
  };
}

// Extra members follow the incident fields in the given order; keys are written with their
// explicit length, values through jsonString.
std::string incidentJsonLine(const std::string &file, const zqEventsIncident &incident,
                             const std::vector<std::pair<std::string, std::string>> &extra) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  beginRecord(json, "incident", file);
  for (const FieldValue &field : incidentFields(incident)) jsonField(json, field);
  for (const auto &member : extra) {
    json.Key(member.first.c_str(), static_cast<rapidjson::SizeType>(member.first.size()));
    jsonString(json, member.second);
  }
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string summaryJsonLine(const SummaryRecord &s) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  beginRecord(json, "summary", s.file);
  json.Key("duration");
  jsonNumber(json, roundedForRecord(FieldType::kSeconds, s.durationSeconds));
  json.Key("frames");
  json.Int64(s.frames);
  json.Key("analyses");
  json.Int64(s.analyses);
  json.Key("end_of_input_analysis");
  json.Bool(s.endOfInputAnalysis);
  json.Key("failed_frames");
  json.Int64(s.failedFrames);
  json.Key("incidents");
  // incidents is the sum of the loud and classified counts.
  json.Int64(s.loudIncidents + s.classifiedIncidents);
  json.Key("loud");
  json.Int64(s.loudIncidents);
  json.Key("classified");
  json.Int64(s.classifiedIncidents);
  json.Key("by_label");
  json.StartObject();
  // byLabel is a std::map, so labels come out sorted by name whatever order they were counted in.
  for (const auto &entry : s.byLabel) {
    jsonString(json, entry.first);
    json.Int64(entry.second);
  }
  json.EndObject();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace zq_events
