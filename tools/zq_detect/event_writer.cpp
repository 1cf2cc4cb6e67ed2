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
  if (total == 0) return text + ", no incidents";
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


// Rounds for printing without float noise like 0.9990000128746033.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

double dbfs(float rms) { return rounded(zq_events::rmsToDbfs(rms), 100.0); }

using Json = zq_events::JsonWriter;
using zq_events::beginRecord;
using zq_events::jsonNumber;
using zq_events::jsonString;

void jsonLabel(Json &json, const std::string &label) {
  if (label.empty()) {
    json.Null();
  } else {
    jsonString(json, label);
  }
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
    jsonNumber(json, rounded(s.topProbability, 1e6));
  }
  json.Key("scores");
  if (s.failed) {
    json.Null();
    return;
  }
  json.StartArray();
  for (float p : s.probabilities) jsonNumber(json, rounded(p, 1e6));
  json.EndArray();
}

class JsonLinesWriter : public RecordWriter {
 public:
  JsonLinesWriter(const WriterSetup &setup, std::FILE *p_out) : m_setup(setup), m_out(p_out) {}

  void frame(const FrameRecord &r) override {
    Line line(this, "frame", r.file);
    Json &json = line.json;
    json.Key("frame");
    json.Int64(r.frameIndex);
    json.Key("time");
    jsonNumber(json, rounded(r.timeSeconds, 1000.0));
    json.Key("event");
    json.String(eventKindName(r.event));
    json.Key("class");
    json.Int(r.classIndex);
    json.Key("label");
    jsonLabel(json, r.label);
    json.Key("confidence");
    jsonNumber(json, rounded(r.confidence, 1e6));
    json.Key("level");
    json.Int(r.level);
    json.Key("rms");
    jsonNumber(json, rounded(r.rms, 100.0));
    json.Key("dbfs");
    jsonNumber(json, dbfs(r.rms));
    if (m_setup.noiseFloor) {
      json.Key("noise_floor");
      jsonNumber(json, rounded(r.noiseFloor, 100.0));
      json.Key("noise_floor_dbfs");
      jsonNumber(json, dbfs(r.noiseFloor));
    }
    if (r.padding) {
      json.Key("end_of_input");
      json.Bool(true);
    }
    if (r.failed) {
      json.Key("failed");
      json.Bool(true);
    }
    if (r.scores.present) jsonScores(json, r.scores);
  }

  void incident(const std::string &file, const zqEventsIncident &i) override {
    writeOutput(m_out, zq_events::incidentJsonLine(file, i) + "\n");
  }

  void analysis(const AnalysisRecord &r) override {
    Line line(this, "analysis", r.file);
    Json &json = line.json;
    json.Key("frame");
    json.Int64(r.frameIndex);
    json.Key("start");
    jsonNumber(json, rounded(r.start, 1000.0));
    json.Key("end");
    jsonNumber(json, rounded(r.end, 1000.0));
    json.Key("class");
    json.Int(r.classIndex);
    json.Key("label");
    jsonLabel(json, r.label);
    json.Key("confidence");
    jsonNumber(json, rounded(r.confidence, 1e6));
    json.Key("end_of_input");
    json.Bool(r.endOfInput);
    json.Key("failed");
    json.Bool(r.failed);
    if (r.scores.present) jsonScores(json, r.scores);
  }

  void summary(const InputSummary &s) override {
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
    Line(JsonLinesWriter *p_owner, const char *record, const std::string &file) : owner(p_owner), json(buffer) {
      beginRecord(json, record, file);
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
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The incident record's columns, from its field table.
std::string incidentColumns() {
  std::string columns;
  for (const zq_events::FieldValue &field : zq_events::incidentFields(zqEventsIncident{})) {
    columns += (columns.empty() ? "" : ",") + std::string(field.name);
  }
  return columns;
}

// One field of the incident record as a CSV field.
std::string csvValue(const zq_events::FieldValue &field) {
  switch (field.type) {
    case zq_events::FieldType::kInteger:
      return std::to_string(static_cast<long long>(field.number));
    case zq_events::FieldType::kText:
      return csvField(field.text);
    case zq_events::FieldType::kFlag:
      return field.number != 0 ? "1" : "0";
    case zq_events::FieldType::kSeconds:
      return fixed(field.number, 3);
    case zq_events::FieldType::kDecibels:
      return fixed(field.number, 2);
    default:
      return fixed(field.number, 6);
  }
}

class CsvWriter : public RecordWriter {
 public:
  CsvWriter(const WriterSetup &setup, std::FILE *p_out) : m_setup(setup), m_out(p_out) {
    std::string header = setup.frames
                             ? "record,file,frame,time,event,class,label,confidence,level,rms,dbfs," +
                                   std::string(setup.noiseFloor ? "noise_floor,noise_floor_dbfs," : "") + "end_of_input"
                             : "record,file," + incidentColumns();
    if (setup.scores) {
      header += ",top_class,top_label,top_probability";
      for (const std::string &label : setup.labels) header += "," + csvField("p_" + label);
    }
    writeOutput(m_out, header + "\n");
  }

  void frame(const FrameRecord &r) override {
    std::string line = "frame," + csvField(r.file) + "," + std::to_string(r.frameIndex) + "," +
                       fixed(r.timeSeconds, 3) + "," + eventKindName(r.event) + "," + std::to_string(r.classIndex) +
                       "," + csvField(r.label) + "," + fixed(r.confidence, 6) + "," + std::to_string(r.level) + "," +
                       fixed(r.rms, 2) + "," + fixed(dbfs(r.rms), 2) + ",";
    if (m_setup.noiseFloor) line += fixed(r.noiseFloor, 2) + "," + fixed(dbfs(r.noiseFloor), 2) + ",";
    line += r.padding ? "1" : "0";
    emit(line, r.scores);
  }

  void incident(const std::string &file, const zqEventsIncident &i) override {
    std::string line = "incident," + csvField(file);
    for (const zq_events::FieldValue &field : zq_events::incidentFields(i)) line += "," + csvValue(field);
    emit(line, AnalysisScores{});
  }

  void analysis(const AnalysisRecord &r) override {
    // In the incident columns: the window as start/end, the reported class
    // (kind "none" when none passed, "failed" when the analysis failed),
    // its confidence as the peak.
    const char *kind = r.failed ? "failed" : r.classIndex > 0 ? "classified" : "none";
    emit("analysis," + csvField(r.file) + ",," + fixed(r.start, 3) + "," + fixed(r.end, 3) + "," +
             fixed(r.end - r.start, 3) + "," + kind + "," +
             std::to_string(r.classIndex) + "," + csvField(r.label) + "," + fixed(r.confidence, 6) + ",,1,,," +
             (r.endOfInput ? "1" : "0"),
         r.scores);
  }

  void summary(const InputSummary &s) override { writeOutput(m_out, "# summary: " + summaryText(s) + "\n"); }

 private:
  void emit(std::string line, const AnalysisScores &scores) {
    if (m_setup.scores) {
      if (scores.present && !scores.failed) {
        line += "," + std::to_string(scores.topClass) + "," + csvField(scores.topLabel) + "," +
                fixed(scores.topProbability, 6);
        for (float p : scores.probabilities) line += "," + fixed(p, 6);
      } else {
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
    std::string line = padded(file, 20) + " " + padded(fixed(i.start, 3), 8, true) + " - " +
                       padded(fixed(i.end, 3), 8, true) + " s " + padded("(" + fixed(i.duration, 2) + " s)", 10, true) +
                       "  ";
    if (i.kind == ZQ_EVENTS_KIND_CLASSIFIED) {
      line += "classified " + std::to_string(i.classIndex) + " " + padded(i.label, 14) + " confidence " +
              fixed(i.peakConfidence, 4);
    } else {
      line += padded("loud", 44);
    }
    line += "  peak " + padded(fixed(i.peakDbfs, 1), 6, true) + " dBFS  " + std::to_string(i.analyses) +
            (i.analyses == 1 ? " analysis" : " analyses");
    if (i.state == ZQ_EVENTS_STATE_OPENED) line += "  (opened)";
    if ((i.flags & ZQ_EVENTS_FLAG_END_OF_INPUT) != 0) line += "  (end of input)";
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
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
  }

  void emit(std::string line, const AnalysisScores &scores) {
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
    default:
      return std::make_unique<JsonLinesWriter>(setup, p_out);
  }
}

}  // namespace zq_detect
