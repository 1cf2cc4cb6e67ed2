/*
 * Formats zq-detect's records for standard output in one of three layouts behind RecordWriter,
 * chosen by makeRecordWriter: JSON lines (the default), CSV with one header row, and aligned text.
 * Frame and analysis records are built as ordered field lists by frameFields and analysisFields.
 * The JSON writer emits these as members and the CSV writer as columns. Incidents use the events
 * library's own fields and JSON line. Optional per-class scores follow a record's fields, and
 * summaryText gives the one-line summary used by the CSV and text writers and by the caller.
 */
#include "event_writer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <string>
#include <vector>

#include "output_text.h"
#include "zq_incident_record.h"
#include "zq_event_levels.h"

namespace zq_detect {

const char *eventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kLoud:
      return "loud";
    case EventKind::kClassified:
      return "classified";
    default:
      return "none";
  }
}

// Leaves *p_format unchanged when the text names no format.
bool parseOutputFormat(const std::string &text, OutputFormat *p_format) {
  if (text == "jsonl") {
    *p_format = OutputFormat::kJsonLines;
  } else if (text == "csv") {
    *p_format = OutputFormat::kCsv;
  } else if (text == "text") {
    *p_format = OutputFormat::kText;
  } else {
    return false;
  }
  return true;
}

std::string summaryText(const InputSummary &s) {
  char head[160];
  // Gives, for example, "12.50 s, 313 frames, 2 analyses"; exactly one analysis is written in the
  // singular.
  std::snprintf(head, sizeof head, "%.2f s, %lld frames, %lld %s", s.durationSeconds,
                static_cast<long long>(s.frames), static_cast<long long>(s.analyses),
                s.analyses == 1 ? "analysis" : "analyses");
  std::string text = printableText(s.file) + ": " + head;
  if (s.endOfInputAnalysis) text += " (the last completed with quiet frames after the end)";
  if (s.failedFrames > 0) {
    text += ", " + std::to_string(s.failedFrames) + (s.failedFrames == 1 ? " frame" : " frames") +
            " not processed (analysis failed)";
  }
  const int64_t total = s.loudIncidents + s.classifiedIncidents;
  // With no incidents the line ends here, so no labels are listed.
  if (total == 0) return text + ", no incidents";
  // Gives, for example, ", 3 incidents: 2 loud, 1 classified" followed by the per-label counts in
  // parentheses.
  text += ", " + std::to_string(total) + (total == 1 ? " incident: " : " incidents: ") +
          std::to_string(s.loudIncidents) + " loud, " + std::to_string(s.classifiedIncidents) + " classified";
  if (!s.byLabel.empty()) {
    text += " (";
    bool first = true;
    for (const auto &entry : s.byLabel) {
      text += (first ? "" : ", ") + printableText(entry.first) + " " + std::to_string(entry.second);
      first = false;
    }
    text += ")";
  }
  return text;
}

namespace {

using Json = zq_events::JsonWriter;
using zq_events::FieldType;
using zq_events::FieldValue;
using zq_events::jsonNumber;
using zq_events::jsonString;

double rounded(FieldType type, double value) { return zq_events::roundedForRecord(type, value); }

// dBFS as records carry it: to a hundredth.
double dbfs(float rms) { return rounded(FieldType::kHundredths, zq_events::rmsToDbfs(rms)); }

// The reported class of a frame or an analysis: class, label, confidence.
void addClassFields(int class_index, const std::string &label, float confidence, std::vector<FieldValue> *p_fields) {
  p_fields->push_back({"class", FieldType::kInteger, static_cast<double>(class_index), {}, {}});
  p_fields->push_back({"label", FieldType::kText, 0, label, {}});
  // The confidence is a kFraction field and is rounded the way records round fractions.
  p_fields->push_back({"confidence", FieldType::kFraction, confidence, {}, {}});
}

// The frame record's fields after "record" and "file", in record order: the
// JSON members and the CSV columns. JSON names end_of_input and failed only
// when they are set; CSV always has an end_of_input column (1/0) and none
// for failed.
std::vector<FieldValue> frameFields(const FrameRecord &r, bool noise_floor, OutputFormat format) {
  std::vector<FieldValue> fields = {
      {"frame", FieldType::kInteger, static_cast<double>(r.frameIndex), {}, {}},
      {"time", FieldType::kSeconds, r.timeSeconds, {}, {}},
      {"event", FieldType::kText, 0, eventKindName(r.event), {}},
  };
  addClassFields(r.classIndex, r.label, r.confidence, &fields);
  fields.push_back({"level", FieldType::kInteger, static_cast<double>(r.level), {}, {}});
  fields.push_back({"rms", FieldType::kHundredths, r.rms, {}, {}});
  // dBFS is derived from the RMS and rounded to hundredths before it is stored.
  fields.push_back({"dbfs", FieldType::kHundredths, dbfs(r.rms), {}, {}});
  if (noise_floor) {
    fields.push_back({"noise_floor", FieldType::kHundredths, r.noiseFloor, {}, {}});
    fields.push_back({"noise_floor_dbfs", FieldType::kHundredths, dbfs(r.noiseFloor), {}, {}});
  }
  const bool csv = format == OutputFormat::kCsv;
  if (csv || r.padding) fields.push_back({"end_of_input", FieldType::kFlag, r.padding ? 1.0 : 0.0, {}, {}});
  if (!csv && r.failed) fields.push_back({"failed", FieldType::kFlag, 1.0, {}, {}});
  return fields;
}

// The analysis record's fields after "record" and "file" (JSON lines).
std::vector<FieldValue> analysisFields(const AnalysisRecord &r) {
  std::vector<FieldValue> fields = {
      {"frame", FieldType::kInteger, static_cast<double>(r.frameIndex), {}, {}},
      {"start", FieldType::kSeconds, r.start, {}, {}},
      {"end", FieldType::kSeconds, r.end, {}, {}},
  };
  addClassFields(r.classIndex, r.label, r.confidence, &fields);
  fields.push_back({"end_of_input", FieldType::kFlag, r.endOfInput ? 1.0 : 0.0, {}, {}});
  fields.push_back({"failed", FieldType::kFlag, r.failed ? 1.0 : 0.0, {}, {}});
  return fields;
}

// A failed analysis heard nothing: its fields are null.
void jsonScores(Json &json, const AnalysisScores &s) {
  json.Key("top_class");
  if (s.failed) {
    json.Null();
  } else {
    json.Int(s.topClass);
  }
  json.Key("top_label");
  if (s.failed) {
    json.Null();
  } else {
    jsonString(json, s.topLabel);
  }
  json.Key("top_probability");
  if (s.failed) {
    json.Null();
  } else {
    jsonNumber(json, rounded(FieldType::kFraction, s.topProbability));
  }
  json.Key("scores");
  if (s.failed) {
    json.Null();
    return;
  }
  // Probabilities are written in class order, each rounded as a fraction.
  json.StartArray();
  for (float p : s.probabilities) jsonNumber(json, rounded(FieldType::kFraction, p));
  json.EndArray();
}

class JsonLinesWriter : public RecordWriter {
 public:
  JsonLinesWriter(const WriterSetup &setup, std::FILE *p_out) : m_setup(setup), m_out(p_out) {}

  void frame(const FrameRecord &r) override {
    // The Line writes the record when it goes out of scope at the end of this method, after the
    // scores have been added.
    Line line(this, "frame", r.file);
    zq_events::jsonFields(line.json, frameFields(r, m_setup.noiseFloor, OutputFormat::kJsonLines));
    if (r.scores.present) jsonScores(line.json, r.scores);
  }

  void incident(const std::string &file, const zqEventsIncident &i) override {
    // Incidents are formatted entirely by the events library.
    writeOutput(m_out, zq_events::incidentJsonLine(file, i) + "\n");
  }

  void analysis(const AnalysisRecord &r) override {
    Line line(this, "analysis", r.file);
    zq_events::jsonFields(line.json, analysisFields(r));
    if (r.scores.present) jsonScores(line.json, r.scores);
  }

  void summary(const InputSummary &s) override {
    // Copied field by field into the library's summary record, which the library then formats.
    zq_events::SummaryRecord record;
    record.file = s.file;
    record.durationSeconds = s.durationSeconds;
    record.frames = s.frames;
    record.analyses = s.analyses;
    record.endOfInputAnalysis = s.endOfInputAnalysis;
    record.failedFrames = s.failedFrames;
    record.loudIncidents = s.loudIncidents;
    record.classifiedIncidents = s.classifiedIncidents;
    record.byLabel = s.byLabel;
    writeOutput(m_out, zq_events::summaryJsonLine(record) + "\n");
  }

 private:
  // One JSON object: opened with its record type and file, printed when it
  // goes out of scope.
  struct Line {
    // buffer is declared before json, so it is built first and json can write into it; declaring
    // json first would hand it an unbuilt buffer.
    Line(JsonLinesWriter *p_owner, const char *record, const std::string &file) : owner(p_owner), json(buffer) {
      zq_events::beginRecord(json, record, file);
    }
    // Throws OutputError when the line cannot be written; the object is
    // closed first, so an exception never leaves a half record behind.
    ~Line() noexcept(false) {
      json.EndObject();
      writeOutput(owner->m_out, std::string(buffer.GetString(), buffer.GetSize()) + "\n");
    }
    JsonLinesWriter *owner;
    rapidjson::StringBuffer buffer;
    Json json;
  };

  WriterSetup m_setup;
  std::FILE *m_out;
};

// One CSV field: printable (a record is always one line, also for line-based
// readers) and quoted when it holds a separator, a quote or a '#'.
std::string csvField(const std::string &raw) {
  const std::string text = printableText(raw);
  // A field holding a,b is written as "a,b", and every quote inside a quoted field is doubled.
  if (text.find_first_of(",\"#") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A number with a fixed count of decimals; "" for NaN or infinity (an empty
// CSV field, never a bare "nan").
std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::string();
  char text[64];
  // For example, 1.23456 with 3 decimals gives 1.235.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The names of fields as CSV columns.
std::string columns(const std::vector<FieldValue> &fields) {
  std::string text;
  for (const FieldValue &field : fields) text += (text.empty() ? "" : ",") + std::string(field.name);
  return text;
}

// One field of a record as a CSV field.
std::string csvValue(const FieldValue &field) {
  switch (field.type) {
    case FieldType::kInteger:
      // Integers are printed without decimals; the double is truncated toward zero.
      return std::to_string(static_cast<long long>(field.number));
    case FieldType::kText:
      return csvField(field.text);
    case FieldType::kFlag:
      return field.number != 0 ? "1" : "0";
    default:
      // Every other numeric type uses the decimals the events library assigns to it.
      return fixed(field.number, zq_events::recordDecimals(field.type));
  }
}

class CsvWriter : public RecordWriter {
 public:
  CsvWriter(const WriterSetup &setup, std::FILE *p_out) : m_setup(setup), m_out(p_out) {
    // The header comes from a blank record passed through the same field functions as the rows, so
    // it names the same columns: frame columns in frame mode, incident columns otherwise.
    // Noise-floor columns appear only with setup.noiseFloor, as in each row.
    std::string header = "record,file," + (setup.frames ? columns(frameFields(FrameRecord{}, setup.noiseFloor,
                                                                             OutputFormat::kCsv))
                                                        : columns(zq_events::incidentFields(zqEventsIncident{})));
    if (setup.scores) {
      header += ",top_class,top_label,top_probability";
      // One p_ column per model label, in label order.
      for (const std::string &label : setup.labels) header += "," + csvField("p_" + label);
    }
    writeOutput(m_out, header + "\n");
  }

  void frame(const FrameRecord &r) override {
    emit("frame," + csvField(r.file) + values(frameFields(r, m_setup.noiseFloor, OutputFormat::kCsv)), r.scores);
  }

  void incident(const std::string &file, const zqEventsIncident &i) override {
    emit("incident," + csvField(file) + values(zq_events::incidentFields(i)), AnalysisScores{});
  }

  void analysis(const AnalysisRecord &r) override {
    // In the incident columns: the window as start/end, the reported class
    // (kind "none" when none passed, "failed" when the analysis failed),
    // its confidence as the peak.
    const char *kind = r.failed ? "failed" : r.classIndex > 0 ? "classified" : "none";
    // Written by hand in the incident column order; the empty fields are incident columns an
    // analysis has no value for.
    emit("analysis," + csvField(r.file) + ",," + fixed(r.start, 3) + "," + fixed(r.end, 3) + "," +
             fixed(r.end - r.start, 3) + "," + kind + "," +
             std::to_string(r.classIndex) + "," + csvField(r.label) + "," + fixed(r.confidence, 6) + ",,1,,," +
             (r.endOfInput ? "1" : "0"),
         r.scores);
  }

  void summary(const InputSummary &s) override { writeOutput(m_out, "# summary: " + summaryText(s) + "\n"); }

 private:
  // ",value,value,...": the fields as CSV fields.
  static std::string values(const std::vector<FieldValue> &fields) {
    std::string text;
    for (const FieldValue &field : fields) text += "," + csvValue(field);
    return text;
  }

  void emit(std::string line, const AnalysisScores &scores) {
    if (m_setup.scores) {
      if (scores.present && !scores.failed) {
        line += "," + std::to_string(scores.topClass) + "," + csvField(scores.topLabel) + "," +
                fixed(scores.topProbability, 6);
        for (float p : scores.probabilities) line += "," + fixed(p, 6);
      } else {
        // Without usable scores the score columns are left empty, one comma for each field the
        // scores would fill.
        line += std::string(3 + scores.probabilities.size(), ',');
      }
    }
    writeOutput(m_out, line + "\n");
  }

  WriterSetup m_setup;
  std::FILE *m_out;
};

class TextWriter : public RecordWriter {
 public:
  TextWriter(const WriterSetup &setup, std::FILE *p_out) : m_setup(setup), m_out(p_out) {}

  void frame(const FrameRecord &r) override {
    // Fixed widths: file 20, time 9 right-aligned, kind 10; longer values are printed whole and
    // push the rest of the line right.
    std::string line = padded(r.file, 20) + " " + padded(fixed(r.timeSeconds, 3), 9, true) + " s  " +
                       padded(eventKindName(r.event), 10);
    if (r.event == EventKind::kClassified) {
      line += "  " + std::to_string(r.classIndex) + " " + padded(r.label, 14) + " confidence " +
              fixed(r.confidence, 4) + "  level " + std::to_string(r.level);
    } else if (r.level > 0) {
      line += "  (analysed, no class)                    level " + std::to_string(r.level);
    } else if (r.failed) {
      line += "  (analysis failed)";
    }
    line += "  " + fixed(dbfs(r.rms), 1) + " dBFS";
    if (m_setup.noiseFloor) line += "  floor " + fixed(dbfs(r.noiseFloor), 1) + " dBFS";
    if (r.padding) line += "  (end of input)";
    emit(line, r.scores);
  }

  void incident(const std::string &file, const zqEventsIncident &i) override {
    std::string line = padded(file, 20);
    for (const FieldValue &field : zq_events::incidentFields(i)) line += cell(field);
    emit(line, AnalysisScores{});
  }

  void analysis(const AnalysisRecord &r) override {
    std::string line = padded(r.file, 20) + " " + padded(fixed(r.start, 3), 8, true) + " - " +
                       padded(fixed(r.end, 3), 8, true) + " s  analysis   ";
    line += r.failed           ? std::string("(failed)")
            : r.classIndex > 0 ? std::to_string(r.classIndex) + " " + padded(r.label, 14) + " confidence " +
                                     fixed(r.confidence, 4)
                               : std::string("(no class)");
    if (r.endOfInput) line += "  (end of input)";
    emit(line, r.scores);
  }

  void summary(const InputSummary &s) override { writeOutput(m_out, "summary: " + summaryText(s) + "\n"); }

 private:
  // Printable text padded to width bytes (numbers are never non-finite here:
  // fixed() gives "" for them, which pads to blanks).
  static std::string padded(const std::string &raw, size_t width, bool right = false) {
    const std::string text = printableText(raw);
    // Text already at or past the width is returned as it is, never cut.
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
  }

  // A field as its text form shows it; "" for a field not on the line.
  static std::string cell(const FieldValue &field) {
    const zq_events::TextForm &form = field.textForm;
    // A null before marks a field the text line leaves out.
    if (form.before == nullptr) return std::string();
    std::string value;
    switch (field.type) {
      case FieldType::kInteger:
        value = std::to_string(static_cast<long long>(field.number));
        break;
      case FieldType::kText:
        value = field.text;
        break;
      case FieldType::kFlag:
        break;  // said by its words
      default:
        value = fixed(field.number, form.decimals);
    }
    // A negative width left-aligns and a positive one right-aligns: width -8 pads "ab" with six
    // trailing spaces.
    const size_t width = static_cast<size_t>(form.width < 0 ? -form.width : form.width);
    return form.before + padded(form.open + value + form.close, width, form.width > 0) + form.after;
  }

  void emit(std::string line, const AnalysisScores &scores) {
    // Failed scores print "heard nothing"; absent scores add nothing to the line.
    if (scores.present && scores.failed) {
      line += "  heard nothing (analysis failed)";
    } else if (scores.present) {
      line += "  heard " + printableText(scores.topLabel) + " " + fixed(scores.topProbability, 3) + " [";
      for (size_t k = 0; k < scores.probabilities.size(); ++k) {
        line += (k ? " " : "") + fixed(scores.probabilities[k], 3);
      }
      line += "]";
    }
    writeOutput(m_out, line + "\n");
  }

  WriterSetup m_setup;
  std::FILE *m_out;
};

}  // namespace

std::unique_ptr<RecordWriter> makeRecordWriter(const WriterSetup &setup, std::FILE *p_out) {
  switch (setup.format) {
    case OutputFormat::kCsv:
      return std::make_unique<CsvWriter>(setup, p_out);
    case OutputFormat::kText:
      return std::make_unique<TextWriter>(setup, p_out);
    // kJsonLines, and any value not listed above, give JSON lines.
    default:
      return std::make_unique<JsonLinesWriter>(setup, p_out);
  }
}

}  // namespace zq_detect
