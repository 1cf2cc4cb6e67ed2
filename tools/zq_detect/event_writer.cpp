#include "event_writer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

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

namespace {

// Rounds to 3 decimals for printing without float noise like 0.9990000128746033.
double rounded(double value, double scale) { return static_cast<double>(static_cast<long long>(value * scale + (value < 0 ? -0.5 : 0.5))) / scale; }

class JsonLinesWriter : public EventWriter {
 public:
  JsonLinesWriter(std::FILE *p_out, bool with_levels) : m_out(p_out), m_withLevels(with_levels) {}

  void write(const FrameRecord &r) override {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.SetMaxDecimalPlaces(6);
    json.StartObject();
    json.Key("file");
    json.String(r.file.c_str(), static_cast<rapidjson::SizeType>(r.file.size()));
    json.Key("frame");
    json.Int64(r.frameIndex);
    json.Key("time");
    json.Double(rounded(r.timeSeconds, 1000.0));
    json.Key("event");
    json.String(eventKindName(r.event));
    json.Key("class");
    json.Int(r.classIndex);
    json.Key("label");
    if (r.label.empty()) {
      json.Null();
    } else {
      json.String(r.label.c_str(), static_cast<rapidjson::SizeType>(r.label.size()));
    }
    json.Key("confidence");
    json.Double(rounded(r.confidence, 1e6));
    json.Key("level");
    json.Int(r.level);
    if (m_withLevels) {
      json.Key("rms");
      json.Double(rounded(r.rms, 100.0));
      json.Key("noise_floor");
      json.Double(rounded(r.noiseFloor, 100.0));
    }
    json.EndObject();
    std::fprintf(m_out, "%s\n", buffer.GetString());
    std::fflush(m_out);
  }

 private:
  std::FILE *m_out;
  bool m_withLevels;
};

std::string csvField(const std::string &text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

class CsvWriter : public EventWriter {
 public:
  CsvWriter(std::FILE *p_out, bool with_levels) : m_out(p_out), m_withLevels(with_levels) {
    std::fprintf(m_out, "file,frame,time,event,class,label,confidence,level%s\n", m_withLevels ? ",rms,noise_floor" : "");
    std::fflush(m_out);
  }

  void write(const FrameRecord &r) override {
    std::fprintf(m_out, "%s,%lld,%.3f,%s,%d,%s,%.6f,%d", csvField(r.file).c_str(),
                 static_cast<long long>(r.frameIndex), r.timeSeconds, eventKindName(r.event), r.classIndex,
                 csvField(r.label).c_str(), static_cast<double>(r.confidence), r.level);
    if (m_withLevels) std::fprintf(m_out, ",%.2f,%.2f", static_cast<double>(r.rms), static_cast<double>(r.noiseFloor));
    std::fprintf(m_out, "\n");
    std::fflush(m_out);
  }

 private:
  std::FILE *m_out;
  bool m_withLevels;
};

class TextWriter : public EventWriter {
 public:
  TextWriter(std::FILE *p_out, bool with_levels) : m_out(p_out), m_withLevels(with_levels) {}

  void write(const FrameRecord &r) override {
    std::fprintf(m_out, "%-20s %9.3f s  %-10s", r.file.c_str(), r.timeSeconds, eventKindName(r.event));
    if (r.event == EventKind::kClassified) {
      std::string name = r.label.empty() ? "class " + std::to_string(r.classIndex) : r.label;
      std::fprintf(m_out, "  %d %-12s confidence %.4f  level %d", r.classIndex, name.c_str(),
                   static_cast<double>(r.confidence), r.level);
    } else if (r.level > 0) {
      std::fprintf(m_out, "  (analysed, no class)                   level %d", r.level);
    }
    if (m_withLevels) {
      std::fprintf(m_out, "  rms %8.1f  floor %8.1f", static_cast<double>(r.rms), static_cast<double>(r.noiseFloor));
    }
    std::fprintf(m_out, "\n");
    std::fflush(m_out);
  }

 private:
  std::FILE *m_out;
  bool m_withLevels;
};

}  // namespace

std::unique_ptr<EventWriter> makeEventWriter(OutputFormat format, std::FILE *p_out, bool with_levels) {
  switch (format) {
    case OutputFormat::kCsv:
      return std::make_unique<CsvWriter>(p_out, with_levels);
    case OutputFormat::kText:
      return std::make_unique<TextWriter>(p_out, with_levels);
    default:
      return std::make_unique<JsonLinesWriter>(p_out, with_levels);
  }
}

}  // namespace zq_detect
